// Log lines that outside input can repeat at its own speed (a flood of
// packets, a noisy SIM port, an endless writer on the command pipe): each
// place, and each channel at that place, writes at most one line a second.
// The lines held back meanwhile are counted, and once the second is over one
// line says how many were left out, in the name of the same function, file
// and line, quoting the start of the last line written.
//
// Use: a log_limit record per place (an array of them for a per-channel
// place, zero-initialised, with static storage: the record stays linked
// while its count waits to be written), then ZEL_LOG_LIMITED(lim, fmt, ...)
// or ZEL_FAILED_LIMITED(lim) or ZEL_SYSERR_LIMITED(lim) in place of ZEL_LOG,
// ZEL_FAILED or ZEL_SYSERR. The counts
// are written by a relaxed one-second timer of the loop ("log_left_out"), or
// before the place's next line, whichever comes first.
#pragma once

#include <cstdint>

namespace zel {

// Lines of one place written at most this often.
inline constexpr int LOG_LIMIT_INTERVAL_MS = 1000;

struct log_limit {
    std::int64_t last_ms;   // when the last line was written; 0: never
    std::uint32_t left_out; // lines held back since then
    const char* func;       // the place, for the line that gives the count
    const char* file;
    int line;
    log_limit* next;        // in the list of records whose count waits to be written
    bool queued;
    std::uint32_t epoch;    // log_limit_reset_for_tests() calls before its last use
    char what[40];          // start of the last line written, quoted by the count
};

// log_msg under the limit: writes the line, or counts it.
int log_limited_msg(log_limit& lim, const char* func, const char* file, int line,
                    const char* fmt, ...) __attribute__((format(gnu_printf, 5, 6)));
// log_failed under the limit.
int log_limited_failed(log_limit& lim, const char* func, const char* file, int line);
// log_syserror under the limit.
int log_limited_syserror(log_limit& lim, const char* func, const char* file, int line);

// Writes every count that is due (the timer's work; tests call it after
// moving the clock). Returns how many count lines were written.
int log_limit_flush();
// Test seam: forgets every waiting count, disarms the timer, and lets every
// place write its next line at once (the places' records are static: a test
// whose clock starts again must not find the last test's lines).
void log_limit_reset_for_tests();

} // namespace zel

#define ZEL_LOG_LIMITED(lim, ...) \
    ::zel::log_limited_msg(lim, __func__, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define ZEL_FAILED_LIMITED(lim) ::zel::log_limited_failed(lim, __func__, __FILE_NAME__, __LINE__)
#define ZEL_SYSERR_LIMITED(lim) ::zel::log_limited_syserror(lim, __func__, __FILE_NAME__, __LINE__)
// In the name of another function, as ZEL_LOG_AS and ZEL_SYSERR_AS.
#define ZEL_LOG_LIMITED_AS(lim, func, ...) \
    ::zel::log_limited_msg(lim, func, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define ZEL_SYSERR_LIMITED_AS(lim, func) \
    ::zel::log_limited_syserror(lim, func, __FILE_NAME__, __LINE__)
