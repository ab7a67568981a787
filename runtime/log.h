// One unbuffered line per call on the log descriptor (standard error).
#pragma once

namespace zel {

// Level below which nothing is written. Every call in the service uses 0.
inline constexpr int LOG_THRESHOLD = 0;

// "  func(): file: line: message\n"; the format may use "%m". errno is preserved.
int log_msg(int level, const char* func, const char* file, int line, const char* fmt, ...)
    __attribute__((format(gnu_printf, 5, 6)));
// "  SYSERROR: func(): file: line: strerror(errno)\n"; errno is preserved.
int log_syserror(int level, const char* func, const char* file, int line);
// "  FAILED: func(): file: line\n"; errno is preserved.
int log_failed(int level, const char* func, const char* file, int line);
// Flushes the log descriptor to storage.
void log_sync();

// Descriptor the lines go to; tests point it at a pipe or file.
void log_set_fd(int fd);
int log_get_fd();

} // namespace zel

// Call-site macros: the line names the calling function, file and line.
#define ZEL_LOG(...) ::zel::log_msg(0, __func__, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define ZEL_SYSERR() ::zel::log_syserror(0, __func__, __FILE_NAME__, __LINE__)
#define ZEL_FAILED() ::zel::log_failed(0, __func__, __FILE_NAME__, __LINE__)
// For lines that name a function other than the one writing them.
#define ZEL_LOG_AS(func, ...) ::zel::log_msg(0, func, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define ZEL_SYSERR_AS(func) ::zel::log_syserror(0, func, __FILE_NAME__, __LINE__)
