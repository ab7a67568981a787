// The logger: every diagnostic of the programs, one unbuffered line per call
// on the log descriptor (standard error).
//
// Use: write through the macros at the end of this file, never through the
// functions: ZEL_LOG("fmt", ...) for a message, ZEL_SYSERR() after a failed
// system call (the line carries strerror(errno)), ZEL_FAILED() for a failed
// step. Each line names the calling function, file and line, so a function
// that logs keeps its name; ZEL_LOG_AS/ZEL_SYSERR_AS write a line in the name
// of another function. log_sync() flushes the descriptor to storage as the
// process exits.
// Nothing is buffered or allocated; errno is preserved across every call.
#pragma once

namespace zel {

// "  func(): file: line: message\n"; the format may use "%m". errno is preserved.
int log_msg(const char* func, const char* file, int line, const char* fmt, ...)
    __attribute__((format(gnu_printf, 4, 5)));
// "  SYSERROR: func(): file: line: strerror(errno)\n"; errno is preserved.
int log_syserror(const char* func, const char* file, int line);
// "  FAILED: func(): file: line\n"; errno is preserved.
int log_failed(const char* func, const char* file, int line);
// Flushes the log descriptor to storage.
void log_sync();

// Test seams: the descriptor the lines go to. Tests point it at a pipe or
// file to read what was logged; the programs always log to standard error.
void log_set_fd(int fd);
int log_get_fd();

} // namespace zel

// Call-site macros: the line names the calling function, file and line.
#define ZEL_LOG(...) ::zel::log_msg(__func__, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define ZEL_SYSERR() ::zel::log_syserror(__func__, __FILE_NAME__, __LINE__)
#define ZEL_FAILED() ::zel::log_failed(__func__, __FILE_NAME__, __LINE__)
// For lines that name a function other than the one writing them.
#define ZEL_LOG_AS(func, ...) ::zel::log_msg(func, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define ZEL_SYSERR_AS(func) ::zel::log_syserror(func, __FILE_NAME__, __LINE__)
