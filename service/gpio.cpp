// GPIO access through the appliance's driver, and each channel's line numbers
// and LED line.
#include "service/gpio.h"

#include "runtime/fixed_path.h"
#include "runtime/log.h"
#include "runtime/syscfg.h"
#include "runtime/timer.h"
#include "service/cli.h"
#include "service/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace zel {
namespace {

// Driver request numbers, passed as they are (no direction or size encoding).
constexpr unsigned long REQ_READ = 0;
constexpr unsigned long REQ_WRITE = 1;

// The argument of both driver requests.
struct gpio_request {
    std::uint32_t line; // group bit + line number
    std::uint8_t value; // read: filled in by the driver (0xFF before); write: the level
    std::uint8_t reserved[3];
};
static_assert(sizeof(gpio_request) == 8, "the driver's request record is 8 bytes");

// Off the appliance the driver is a Unix socket: a request is the request
// number and the record, a reply the driver's result and the record.
constexpr std::size_t SOCK_REQUEST_SIZE = 12;
constexpr std::size_t SOCK_REPLY_SIZE = 12;
// Longest wait for the driver's reply: a hung driver must not hang the service.
constexpr int REPLY_WAIT_MS = 500;

int g_fd = -1;
bool g_socket = false; // g_fd is a connection to a socket driver, not a device
// The socket's receive timeout is REPLY_WAIT_MS, so a plain recv can wait for
// the reply by itself.
bool g_recv_waits = false;
// A request gave up before its reply came: replies may now come late.
bool g_replies_late = false;

// A driver that goes away (a simulator or driver reload, a restarted socket
// driver) is reopened by its path, at most once a second: by the next
// request that finds it gone, and by the reopen timer while it stays gone.
inline constexpr std::uint32_t REOPEN_EVERY_MS = 1000;
timer* g_reopen_timer = nullptr; // made at the first reopen attempt
bool g_reopen_held = false;      // an attempt was made less than a second ago
bool g_lost = false;             // the driver is gone: g_fd is closed

void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Connects to a socket driver; the descriptor, or -1 with errno set.
int socket_connect(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(addr.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    const timeval limit{REPLY_WAIT_MS / 1000, (REPLY_WAIT_MS % 1000) * 1000};
    g_recv_waits = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
    return fd;
}

// Replies that came after their request gave up waiting; they must not be
// taken for the answer to the next request. Until a request has given up,
// every reply was taken by its own request and there is nothing to drop.
void drop_late_replies() {
    if (!g_replies_late)
        return;
    std::uint8_t buf[SOCK_REPLY_SIZE];
    while (::recv(g_fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// The request's wait ends without its reply.
int give_up(int err) {
    g_replies_late = true;
    errno = err;
    return -1;
}

// One request/reply exchange with a socket driver. A reply for another line
// is a late reply to an earlier request and is skipped.
int socket_request(unsigned long request, gpio_request& rec) {
    drop_late_replies();
    std::uint8_t out[SOCK_REQUEST_SIZE]{};
    put_u32(out, static_cast<std::uint32_t>(request));
    put_u32(out + 4, rec.line);
    out[8] = rec.value;
    std::memcpy(out + 9, rec.reserved, sizeof rec.reserved);
    const ssize_t sent = ::send(g_fd, out, sizeof out, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(sizeof out)) {
        if (sent >= 0)
            errno = EIO;
        return -1;
    }
    const std::int64_t deadline = timer_now_ms() + REPLY_WAIT_MS;
    for (bool first = true;; first = false) {
        std::uint8_t in[SOCK_REPLY_SIZE + 1];
        ssize_t n;
        if (first && g_recv_waits) {
            // The reply is normally the next message: recv waits for it itself
            // (at most REPLY_WAIT_MS), one call where poll and recv would be two.
            n = ::recv(g_fd, in, sizeof in, 0);
        } else {
            const std::int64_t left = deadline - timer_now_ms();
            if (left <= 0)
                return give_up(ETIMEDOUT);
            pollfd p{g_fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return give_up(errno);
            if (r == 0)
                return give_up(ETIMEDOUT);
            n = ::recv(g_fd, in, sizeof in, MSG_DONTWAIT);
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n < 0)
            return give_up(errno);
        if (n == 0) {
            errno = ECONNRESET; // the driver went away
            return -1;
        }
        if (n != static_cast<ssize_t>(SOCK_REPLY_SIZE)) {
            errno = EIO;
            return -1;
        }
        if (get_u32(in + 4) != rec.line)
            continue;
        const auto result = static_cast<std::int32_t>(get_u32(in));
        if (result < 0) {
            errno = EIO;
            return -1;
        }
        rec.value = in[8];
        return result;
    }
}

// Most read requests a batch sends before it takes their replies.
constexpr int BATCH_MAX = 16;

// Read requests for lines[0..n) sent together to a socket driver, then their
// replies taken as they come (the driver answers in order; a reply for a line
// not asked for is a late reply to an earlier request and is skipped). levels
// gets each answered line's level, or -1 with errs[i] set for a line the
// driver refused (negative result or short reply) or that got no reply in
// time. Lines left at -2 were not settled: a request could not be sent or the
// driver went away; the caller asks for them one at a time.
// Sends read requests for lines[0..n) without waiting; how many went out.
int send_read_requests(const std::uint32_t* lines, int n) {
    int sent = 0;
    for (; sent < n; ++sent) {
        std::uint8_t out[SOCK_REQUEST_SIZE]{};
        put_u32(out, static_cast<std::uint32_t>(REQ_READ));
        put_u32(out + 4, lines[sent]);
        out[8] = 0xFF;
        if (::send(g_fd, out, sizeof out, MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof out))
            break;
    }
    return sent;
}

// Waits until a reply may be there, at most until deadline: 0, or the error
// that ends the batch (ETIMEDOUT when the driver kept silent).
int wait_for_reply(std::int64_t deadline) {
    const std::int64_t left = deadline - timer_now_ms();
    pollfd p{g_fd, POLLIN, 0};
    const int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (r == 0)
        return ETIMEDOUT;
    return r < 0 && errno != EINTR ? errno : 0;
}

// Files a reply of got bytes under the request it answers: the first waiting
// one of its line, or for a short reply, which names none, the first waiting
// one. False when it answers none of them (a late reply to an earlier batch).
bool file_reply(const std::uint8_t* in, ssize_t got, const std::uint32_t* lines, int* levels,
                int* errs, int sent) {
    const bool whole = got == static_cast<ssize_t>(SOCK_REPLY_SIZE);
    const std::uint32_t line = get_u32(in + 4);
    int i = 0;
    while (i < sent && (levels[i] != -2 || (whole && lines[i] != line)))
        ++i;
    if (i == sent)
        return false;
    if (!whole || static_cast<std::int32_t>(get_u32(in)) < 0) {
        levels[i] = -1;
        errs[i] = EIO;
    } else {
        levels[i] = in[8];
    }
    return true;
}

void socket_read_batch(const std::uint32_t* lines, int* levels, int* errs, int n) {
    drop_late_replies();
    const int sent = send_read_requests(lines, n);
    int waiting = sent;
    // A driver process on this CPU would otherwise be cut short by every
    // reply: each one wakes this process, which takes it and waits again, a
    // sleep and a wake-up per line. Giving the CPU up once lets the driver
    // answer them all first; with nothing else to run it returns at once.
    if (sent > 1)
        ::sched_yield();
    const std::int64_t deadline = timer_now_ms() + REPLY_WAIT_MS;
    int err = 0;
    while (waiting > 0 && err == 0) {
        std::uint8_t in[SOCK_REPLY_SIZE + 1];
        const ssize_t got = ::recv(g_fd, in, sizeof in, MSG_DONTWAIT);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                err = errno;
            else
                err = wait_for_reply(deadline);
            continue;
        }
        if (got == 0)
            return; // the driver went away: the rest are asked for one by one
        if (file_reply(in, got, lines, levels, errs, sent))
            --waiting;
    }
    if (err == 0)
        return;
    // The driver stopped answering: the requests still waiting fail with err,
    // and their replies may yet come.
    g_replies_late = true;
    for (int i = 0; i < sent; ++i)
        if (levels[i] == -2) {
            levels[i] = -1;
            errs[i] = err;
        }
}

// The one place that knows whether the driver is a device or a socket.
int raw_request(unsigned long request, gpio_request& rec) {
    if (g_lost) {
        errno = ENODEV;
        return -1;
    }
    if (g_socket)
        return socket_request(request, rec);
    return ::ioctl(g_fd, request, &rec);
}

// A device whose path no longer names it: removed, or made anew by a driver
// reload.
bool device_replaced() {
    char path[FIXED_PATH_MAX];
    struct stat held {};
    struct stat named {};
    if (::fstat(g_fd, &held) < 0 || fixed_path(PATH_GPIO, path, sizeof path) < 0 ||
        ::stat(path, &named) < 0)
        return true;
    return named.st_dev != held.st_dev || named.st_ino != held.st_ino ||
           named.st_rdev != held.st_rdev;
}

// Whether a failed request says the driver itself is gone, rather than that
// it refused or did not answer this request. A socket driver is gone when the
// connection is; a device only when its path names it no more, since a driver
// may answer one line with the same error that a removed device gives.
bool driver_missing(int err) {
    bool gone = false;
    if (g_socket)
        gone = err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ESHUTDOWN ||
               err == ECONNREFUSED;
    else
        gone = (err == ENODEV || err == ENXIO || err == EIO) && device_replaced();
    errno = err;
    return gone;
}

// Opens the driver's path: a socket driver is connected to, a device opened.
// The descriptor, or -1 with errno set; g_socket tells which it is.
int open_driver() {
    char path[FIXED_PATH_MAX];
    if (fixed_path(PATH_GPIO, path, sizeof path) < 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st {};
    if (::stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        g_fd = socket_connect(path);
        g_socket = g_fd >= 0;
    } else {
        g_fd = ::open(path, O_RDWR | O_CLOEXEC);
    }
    return g_fd;
}

void close_driver() {
    if (g_fd >= 0)
        ::close(g_fd);
    g_fd = -1;
    g_socket = false;
    g_recv_waits = false;
    g_replies_late = false;
}

void reopen_due(void* user);

// Holds further attempts back for a second.
void hold_reopen() {
    if (g_reopen_timer == nullptr)
        g_reopen_timer = timer_create(REOPEN_EVERY_MS, nullptr, reopen_due, "gpio_reopen");
    g_reopen_held = g_reopen_timer != nullptr;
    timer_start(g_reopen_timer, -1);
}

// The driver answered a request with "gone": closed, reopened from now on.
void driver_lost() {
    close_driver();
    g_lost = true;
    char path[FIXED_PATH_MAX] = "";
    fixed_path(PATH_GPIO, path, sizeof path);
    ZEL_LOG("%s lost, reopening it at most once a second", path);
}

// One reopen attempt; true when the driver is back.
bool driver_back() {
    const int err = errno;
    hold_reopen();
    if (open_driver() < 0) {
        errno = err;
        return false;
    }
    g_lost = false;
    char path[FIXED_PATH_MAX] = "";
    fixed_path(PATH_GPIO, path, sizeof path);
    ZEL_LOG("%s reopened", path);
    return true;
}

// A second after an attempt: the next may be made, and is made at once
// while the driver is still gone.
void reopen_due(void* /*user*/) {
    timer_stop(g_reopen_timer);
    g_reopen_held = false;
    if (g_lost)
        driver_back();
}

// A request that finds the driver gone reopens it (at most once a second)
// and is then made once more.
int driver_request(unsigned long request, gpio_request& rec) {
    const int r = raw_request(request, rec);
    if (r >= 0 || (!g_lost && !driver_missing(errno)))
        return r;
    if (!g_lost)
        driver_lost();
    if (g_reopen_held || !driver_back())
        return -1;
    return raw_request(request, rec);
}

void forget_driver() {
    close_driver();
    if (g_reopen_timer != nullptr)
        timer_stop(g_reopen_timer);
    g_reopen_held = false;
    g_lost = false;
}

} // namespace

int gpio_init() {
    forget_driver();
    if (open_driver() < 0) {
        ZEL_SYSERR();
        // A driver that is not there yet is opened once it is.
        g_lost = true;
        hold_reopen();
        return -1;
    }
    return g_fd;
}

int read_gpio(std::uint32_t line) {
    gpio_request rec{};
    rec.line = line;
    rec.value = 0xFF;
    if (driver_request(REQ_READ, rec) < 0) {
        ZEL_SYSERR();
        return -1;
    }
    return rec.value;
}

void read_gpio_lines(const std::uint32_t* lines, int* levels, int n) {
    for (int first = 0; first < n; first += BATCH_MAX) {
        const int count = n - first < BATCH_MAX ? n - first : BATCH_MAX;
        int* lv = levels + first;
        int errs[BATCH_MAX]{};
        for (int i = 0; i < count; ++i)
            lv[i] = -2;
        if (g_socket && !g_lost)
            socket_read_batch(lines + first, lv, errs, count);
        // In line order, as reading them one by one would: the lines the
        // driver failed are logged, the ones it did not settle read alone.
        for (int i = 0; i < count; ++i) {
            if (lv[i] == -2) {
                lv[i] = read_gpio(lines[first + i]);
            } else if (lv[i] == -1) {
                errno = errs[i];
                ZEL_SYSERR_AS("read_gpio");
            }
        }
    }
}

int write_gpio(std::uint32_t line, int level) {
    gpio_request rec{};
    rec.line = line;
    rec.value = static_cast<std::uint8_t>(level);
    if (driver_request(REQ_WRITE, rec) < 0) {
        ZEL_SYSERR();
        return -1;
    }
    return 0;
}

void gpio_pin_init(cli* c) {
    const slot_lines lines = settings_read_slot_lines(c->index);
    c->pwd_pin = lines.pwd;
    c->rst_pin = lines.rst;
    c->led_pin = lines.led;
    ZEL_LOG("cli%d pwd_pin=0x%x rst_pin=0x%x led_pin=0x%x", c->index, c->pwd_pin, c->rst_pin,
            c->led_pin);
}

int set_led(cli* c, int level) {
    return write_gpio(c->led_pin, level);
}

void gpio_reset_for_tests() {
    forget_driver();
}

} // namespace zel
