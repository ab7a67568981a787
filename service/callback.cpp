// The command pipe: reading it, cutting the text into lines, and the DEBUG,
// SOFF and SON commands.
#include "service/callback.h"

#include "runtime/app.h"
#include "runtime/fixed_path.h"
#include "runtime/log.h"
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

// The service's own writer end, never written: while it is open the pipe
// never reports end-of-file when outside writers close theirs.
int g_own_writer = -1;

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

} // namespace

int ipin_callback_init() {
    char path[FIXED_PATH_MAX];
    if (fixed_path(PATH_IPIN, path, sizeof path) < 0) {
        errno = ENAMETOOLONG;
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
        ZEL_SYSERR();
        ::close(fd);
        return -1;
    }
    app_watch_fd(fd, POLLIN, nullptr, ipin_info_callback);
    return 0;
}

void ipin_info_callback(void* /*user*/, int events, int fd) {
    if ((events & POLLIN) == 0)
        return;
    // Reads until the pipe is empty, collecting lines across reads: a write
    // larger than one read still gives the lines exactly as they were written.
    std::array<char, IPIN_READ_SIZE> buf{};
    std::array<char, IPIN_LINE_MAX + 2> line{};
    std::size_t len = 0;
    bool got_data = false;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && got_data && (errno == EAGAIN || errno == EWOULDBLOCK))
            break; // the pipe is empty: the normal end
        if (n <= 0) {
            ZEL_SYSERR();
            break;
        }
        got_data = true;
        for (ssize_t i = 0; i < n; ++i) {
            const char b = buf[static_cast<std::size_t>(i)];
            if (b == '\n') {
                line[len] = '\0';
                len = 0;
                process_ipin_info(line.data());
                continue;
            }
            line[len++] = b;
            if (len > IPIN_LINE_MAX) {
                // Too long for a command: drop what was collected and start afresh.
                ZEL_FAILED();
                len = 0;
            }
        }
    }
    // A last line without line feed is carried out at once.
    if (len > 0) {
        line[len] = '\0';
        process_ipin_info(line.data());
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

} // namespace zel
