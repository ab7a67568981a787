// The command pipe: reading it, cutting the text into lines, and the DEBUG,
// SOFF, SON and STATUS commands.
#include "service/callback.h"

#include "runtime/app.h"
#include "runtime/fixed_path.h"
#include "runtime/log.h"
#include "runtime/log_limit.h"
#include "runtime/timer.h"
#include "service/channel_power.h"
#include "service/cli.h"
#include "service/status.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace {

// The reading end the loop watches, and the service's own writer end, never
// written: while it is open the pipe never reports end-of-file when outside
// writers close theirs. -1: none.
int g_reader = -1;
int g_own_writer = -1;

// The line collected so far. It stays across reads and turns until its line
// feed comes, so a command written in pieces is carried out as one line.
std::array<char, IPIN_LINE_MAX + 2> g_line{};
std::size_t g_line_len = 0;

// Overlong lines are what garbage written without end produces: their
// failure line is written at most once a second.
log_limit g_overlong{};

// Retries a reader that could not be reopened (no writer end of its own).
timer g_reopen_timer{};
bool g_reopen_timer_made = false;
bool g_reopen_failing = false; // its failure is logged once, not every retry

// "DEBUG" + one separator + the level.
constexpr std::size_t DEBUG_VALUE_AT = 6;

bool starts_with(const char* line, const char* prefix) {
    return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

// The decimal number at text, read as atoi reads it (blanks and a sign
// allowed, no digits gives 0), bounded to the int range so that an absurd
// value reads the same on 32- and 64-bit builds.
int decimal_level(const char* text) {
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// The channel named by the number at text (automatic base, blanks allowed
// before it), or none when it is not 1 to 128 or the slot holds no channel.
cli* channel_named(const char* text, unsigned long& n) {
    n = std::strtoul(text, nullptr, 0);
    if (n < 1 || n > static_cast<unsigned long>(MAX_CHANNELS))
        return nullptr;
    return channel_by_index(static_cast<int>(n));
}

// The pipe's path (under ZEL_SIM_ROOT when set); false with errno set when
// it does not fit.
bool pipe_path(char (&path)[FIXED_PATH_MAX]) {
    if (fixed_path(PATH_IPIN, path, sizeof path) >= 0)
        return true;
    errno = ENAMETOOLONG;
    return false;
}

void watch_reader(int fd) {
    g_reader = fd;
    // The loop's table cannot grow only when memory is exhausted: say so
    // rather than read no command without a word.
    if (app_watch_fd(fd, POLLIN, nullptr, ipin_info_callback) < 0)
        ZEL_FAILED();
}

void carry_out_line() {
    g_line[g_line_len] = '\0';
    g_line_len = 0;
    process_ipin_info(g_line.data());
}

void reopen_reader();

void reopen_cb(void* /*unused*/) {
    reopen_reader();
}

// Without a writer end of its own, the reader reads end of file once every
// outside writer has closed the pipe, and the loop reports it on every turn.
// A fresh reader is reported only once a writer has written, or has come
// and gone, so the old one is replaced. The fresh one is opened first (for
// reading without blocking, which a named pipe allows with no writer): the
// pipe keeps a reader throughout, and text written meanwhile stays in it.
void reopen_reader() {
    char path[FIXED_PATH_MAX];
    const int fresh = pipe_path(path) ? ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    const int err = errno;
    if (g_reader >= 0) {
        app_unwatch_fd(g_reader, nullptr, ipin_info_callback);
        ::close(g_reader);
        g_reader = -1;
    }
    if (fresh >= 0) {
        g_reopen_failing = false;
        watch_reader(fresh);
        return;
    }
    if (!g_reopen_failing) {
        errno = err;
        ZEL_SYSERR();
        g_reopen_failing = true;
    }
    if (!g_reopen_timer_made) {
        timer_setup(&g_reopen_timer, IPIN_REOPEN_MS, nullptr, reopen_cb, "reopen_reader");
        g_reopen_timer_made = true;
    }
    timer_start(&g_reopen_timer, 1);
}

} // namespace

int ipin_callback_init() {
    char path[FIXED_PATH_MAX];
    if (!pipe_path(path)) {
        ZEL_SYSERR();
        return -1;
    }
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ZEL_SYSERR();
        return -1;
    }
    // A regular file or a directory reads end of file (or fails) at once, on
    // every turn of the loop: only a named pipe is watched.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        ZEL_LOG("%s is not a named pipe: running without power commands", path);
        ::close(fd);
        return -1;
    }
    // A reader holds the pipe now, so this open does not block. Without this
    // writer the pipe would read end of file on every turn once the outside
    // writers are gone.
    g_own_writer = ::open(path, O_WRONLY | O_CLOEXEC);
    if (g_own_writer < 0) {
        // A pipe the service may read but not write (its mode, or no
        // descriptor left) still carries commands: its reader is replaced
        // whenever the last outside writer has closed.
        ZEL_LOG("%s cannot be opened for writing: %m: read all the same, reopened after its "
                "writers",
                path);
    }
    watch_reader(fd);
    return 0;
}

void ipin_info_callback(void* /*user*/, int events, int fd) {
    // Without a writer end of its own, the reader hears of the last outside
    // writer's close as a hang-up, with or without text left to read.
    const bool ends_with_writers = fd == g_reader && g_own_writer < 0;
    if ((events & POLLIN) == 0 && !(ends_with_writers && (events & POLLERR) != 0))
        return;
    // A bounded number of reads: text left in the pipe keeps it readable, and
    // the loop calls again in its next turn.
    std::array<char, IPIN_READ_SIZE> buf;
    for (int r = 0; r < IPIN_READS_PER_TURN; ++r) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Nothing to read after a read: it emptied the pipe, the normal end.
        // Nothing at the first read of a hang-up: a writer came back since.
        if (n < 0 && (r > 0 || ends_with_writers) && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n == 0 && ends_with_writers) {
            // Every writer is gone, so the text has ended: an unfinished
            // line is carried out as it stands.
            if (g_line_len > 0)
                carry_out_line();
            reopen_reader();
            return;
        }
        if (n <= 0) {
            ZEL_SYSERR();
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char b = buf[static_cast<std::size_t>(i)];
            if (b == '\n') {
                carry_out_line();
                continue;
            }
            g_line[g_line_len++] = b;
            if (g_line_len > IPIN_LINE_MAX) {
                // Too long for a command: drop what was collected and start afresh.
                ZEL_FAILED_LIMITED(g_overlong);
                g_line_len = 0;
            }
        }
        if (static_cast<std::size_t>(n) < buf.size())
            return; // the pipe is empty
    }
}

void process_ipin_info(const char* line) {
    if (starts_with(line, "DEBUG")) {
        // A bare "DEBUG" has nothing after its separator position.
        g_settings.debug_level = line[5] != '\0' ? decimal_level(line + DEBUG_VALUE_AT) : 0;
        return;
    }
    unsigned long n = 0;
    if (starts_with(line, "SOFF")) {
        cli* c = channel_named(line + 4, n);
        if (c == nullptr)
            return;
        ZEL_LOG("id:%d POWER_OFF", static_cast<int>(n));
        channel_off(c, power_origin::pipe);
        return;
    }
    if (starts_with(line, "STATUS")) {
        status_write_now(); // the status file, rewritten at once
        return;
    }
    if (starts_with(line, "SON")) {
        cli* c = channel_named(line + 3, n);
        if (c == nullptr)
            return;
        ZEL_LOG("id:%d POWER_ON", c->id);
        channel_on(c, power_origin::pipe);
    }
}

void ipin_reset_for_tests() {
    g_reader = -1;
    g_own_writer = -1;
    g_line_len = 0;
    log_limit_reset_for_tests();
    g_overlong = {};
    if (g_reopen_timer_made)
        timer_stop(&g_reopen_timer);
    g_reopen_failing = false;
}

} // namespace zel
