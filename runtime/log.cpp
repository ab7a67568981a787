#include "runtime/log.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace zel {
namespace {

int g_log_fd = 2;

// Writes the formatted part of buf (snprintf's result, clamped to what the
// buffer holds) with one write call. A log that leads into a closed pipe must
// not raise SIGPIPE: the service logs every SIGPIPE, and that line would raise
// the next one for ever. The signal is held back during the write and a
// SIGPIPE the write raised is taken away again.
int write_line(const char* buf, int formatted, int limit) {
    if (formatted <= 0)
        return 0;
    const int len = formatted < limit ? formatted : limit - 1;
    sigset_t pipe_only;
    sigset_t old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const auto n = static_cast<int>(::write(g_log_fd, buf, static_cast<size_t>(len)));
    if (n < 0 && errno == EPIPE && sigismember(&old, SIGPIPE) == 0) {
        const timespec now{};
        sigtimedwait(&pipe_only, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return n;
}

int log_plain(const char* prefix, const char* func, const char* file, int line, bool with_error) {
    const int saved = errno;
    char buf[260];
    constexpr int limit = 255;
    const int n = with_error
                      ? std::snprintf(buf, limit, "  %s%s(): %s: %d: %s\n", prefix, func, file,
                                      line, std::strerror(saved))
                      : std::snprintf(buf, limit, "  %s%s(): %s: %d\n", prefix, func, file, line);
    const int r = write_line(buf, n, limit);
    errno = saved;
    return r;
}

} // namespace

void log_set_fd(int fd) {
    g_log_fd = fd;
}
int log_get_fd() {
    return g_log_fd;
}

int log_msg(const char* func, const char* file, int line, const char* fmt, ...) {
    const int saved = errno;
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    // "%m" is expanded by the C library from errno, which still holds the caller's value.
    std::vsnprintf(msg, 255, fmt, ap);
    va_end(ap);
    char out[300];
    constexpr int limit = 299;
    const int n = std::snprintf(out, limit, "  %s(): %s: %d: %s\n", func, file, line, msg);
    const int r = write_line(out, n, limit);
    errno = saved;
    return r;
}

int log_syserror(const char* func, const char* file, int line) {
    return log_plain("SYSERROR: ", func, file, line, true);
}

int log_failed(const char* func, const char* file, int line) {
    return log_plain("FAILED: ", func, file, line, false);
}

void log_sync() {
    ::fsync(g_log_fd);
}

} // namespace zel
