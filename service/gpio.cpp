// GPIO access through the appliance's driver, and each channel's line numbers
// and LED line.
#include "service/gpio.h"

#include "runtime/app.h"
#include "runtime/fixed_path.h"
#include "runtime/log.h"
#include "runtime/log_limit.h"
#include "runtime/syscfg.h"
#include "runtime/timer.h"
#include "service/cli.h"
#include "service/settings.h"
#include "service/timings.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
// A socket driver's request that failed because the driver does not answer
// (gpio_driver_late): no line of its own, the driver's silence is logged once.
constexpr int LATE = -3;
// A line of a batch not settled: its request could not be made, or the driver
// went away; it is asked for alone.
constexpr int UNSETTLED = -2;

int g_fd = -1;
bool g_socket = false;  // g_fd is a connection to a socket driver, not a device
bool g_watched = false; // the loop takes the socket driver's replies as they come

// A driver that goes away (a simulator or driver reload, a restarted socket
// driver) is reopened by its path, at most once a second: by the next
// request that finds it gone, and by the reopen timer while it stays gone.
timer* g_reopen_timer = nullptr; // made at the first reopen attempt
bool g_reopen_held = false;      // an attempt was made less than a second ago
bool g_lost = false;             // the driver is gone: g_fd is closed

// ---- A socket driver's unanswered requests ----
//
// The driver answers every request, in order. Each request sent is noted here
// until its reply comes; a reply is filed under the oldest unanswered request
// of its line (a short reply, which names no line, under the oldest one), and
// requests before that one were passed over by the driver and are forgotten.
// A reply that matches none is dropped. So a reply that comes after its read
// stopped waiting is never taken for the answer to a later request.
struct unanswered {
    std::uint32_t line;
    std::uint8_t request; // REQ_READ or REQ_WRITE
    std::int8_t waiter;   // the read's place in the batch waiting for it; -1: nobody waits
};
std::array<unanswered, GPIO_UNANSWERED_MAX> g_sent{};
int g_first = 0; // the oldest
int g_count = 0;

// The batch of reads waiting for its replies (one at a time: nothing else
// runs while it waits): where the levels go, and how many are still owed.
int* g_wait_levels = nullptr;
int* g_wait_errs = nullptr;
int g_waiting = 0;

bool g_late = false;              // the driver does not answer (gpio_driver_late)
std::int64_t g_late_since_ms = 0; // loop clock
std::int64_t g_probe_ms = 0;      // when a read last went out while late
int g_read_wait_ms = GPIO_READ_WAIT_MS;
log_limit g_late_log{};
log_limit g_answers_log{};
log_limit g_full_log{};

// The upward hook, called from its timer once the driver is back.
gpio_hooks g_hooks{};
timer* g_back_timer = nullptr;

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

// The clock of a read's wait, in microseconds: the real one that poll waits
// by, not the loop's, which tests set by hand; the bound is on how long the
// process waits.
std::int64_t wait_clock_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The end of a wait that starts now.
std::int64_t wait_deadline() {
    return wait_clock_us() + std::int64_t{g_read_wait_ms} * 1000;
}

void back_due(void* /*user*/) {
    if (g_hooks.driver_back != nullptr)
        g_hooks.driver_back();
}

// The driver is back: its hook runs from the loop, outside any request.
void announce_back() {
    if (g_back_timer == nullptr)
        g_back_timer = timer_create(0, nullptr, back_due, "gpio_driver_back");
    if (g_back_timer != nullptr)
        timer_start(g_back_timer, 1);
}

// A read missed its wait, or no room is left for requests: until the driver
// has caught up, reads fail at once.
void driver_late() {
    if (g_late)
        return;
    g_late = true;
    g_late_since_ms = timer_now_ms();
    g_probe_ms = g_late_since_ms;
    char path[FIXED_PATH_MAX] = "";
    fixed_path(PATH_GPIO, path, sizeof path);
    ZEL_LOG_LIMITED(g_late_log, "%s does not answer in %d ms, reads fail at once until it does",
                    path, g_read_wait_ms);
}

// A driver that did not answer has answered every request.
void driver_answers() {
    g_late = false;
    char path[FIXED_PATH_MAX] = "";
    fixed_path(PATH_GPIO, path, sizeof path);
    ZEL_LOG_LIMITED(g_answers_log, "%s answers again after %lld ms", path,
                    static_cast<long long>(timer_now_ms() - g_late_since_ms));
    announce_back();
}

unanswered& sent_at(int k) {
    return g_sent[static_cast<std::size_t>((g_first + k) % GPIO_UNANSWERED_MAX)];
}

unanswered take_oldest() {
    const unanswered u = sent_at(0);
    g_first = (g_first + 1) % GPIO_UNANSWERED_MAX;
    --g_count;
    return u;
}

// A read the waiting batch is owed: its level, or -1 with err.
void settle_read(const unanswered& u, int level, int err) {
    if (u.request != REQ_READ || u.waiter < 0 || g_wait_levels == nullptr)
        return;
    g_wait_levels[u.waiter] = level;
    if (level < 0)
        g_wait_errs[u.waiter] = err;
    --g_waiting;
}

// Files a reply of got bytes under the request it answers.
void file_reply(const std::uint8_t* in, ssize_t got) {
    const bool whole = got == static_cast<ssize_t>(SOCK_REPLY_SIZE);
    int k = 0;
    if (whole) {
        const std::uint32_t line = get_u32(in + 4);
        while (k < g_count && sent_at(k).line != line)
            ++k;
        if (k == g_count)
            return;
    } else if (g_count == 0) {
        return;
    }
    for (; k > 0; --k)
        settle_read(take_oldest(), -1, EIO);
    const unanswered u = take_oldest();
    const bool refused = !whole || static_cast<std::int32_t>(get_u32(in)) < 0;
    if (u.request == REQ_WRITE) {
        if (refused) {
            errno = EIO;
            ZEL_SYSERR_AS("write_gpio");
        }
        return;
    }
    settle_read(u, refused ? -1 : in[8], EIO);
}

// Takes every reply that has come, without waiting: 0, or the error that
// ends the connection (ECONNRESET when the driver closed it).
int take_replies() {
    int filed = 0;
    int err = 0;
    for (;;) {
        std::uint8_t in[SOCK_REPLY_SIZE + 1];
        const ssize_t got = ::recv(g_fd, in, sizeof in, MSG_DONTWAIT);
        if (got > 0) {
            file_reply(in, got);
            ++filed;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            err = ECONNRESET;
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            err = errno;
        break;
    }
    // A late driver answers again once it has caught up: every request it
    // was sent is answered. (One that stays behind is asked again by the
    // next read, at most once a second.)
    if (filed > 0 && g_late && g_count == 0)
        driver_answers();
    return err;
}

// Takes replies as they come until done() holds, waiting at most until
// deadline (wait clock, wait_deadline): 0, ETIMEDOUT when the time ran out,
// or the error that ends the connection.
template <class Done> int wait_replies(std::int64_t deadline, Done done) {
    for (;;) {
        const int err = take_replies();
        if (err != 0)
            return err;
        if (done())
            return 0;
        const std::int64_t left_us = deadline - wait_clock_us();
        if (left_us <= 0)
            return ETIMEDOUT;
        pollfd p{g_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>((left_us + 999) / 1000)) < 0 && errno != EINTR)
            return errno;
    }
}

// Sends one request without waiting: 0, or -1 with errno (EAGAIN: no room,
// GPIO_UNANSWERED_MAX requests are unanswered or the socket is full).
int send_request(unsigned long request, std::uint32_t line, std::uint8_t value, int waiter) {
    if (g_count == GPIO_UNANSWERED_MAX) {
        errno = EAGAIN;
        return -1;
    }
    std::uint8_t out[SOCK_REQUEST_SIZE]{};
    put_u32(out, static_cast<std::uint32_t>(request));
    put_u32(out + 4, line);
    out[8] = value;
    const ssize_t sent = ::send(g_fd, out, sizeof out, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(sizeof out)) {
        if (sent >= 0)
            errno = EIO;
        return -1;
    }
    sent_at(g_count) = {line, static_cast<std::uint8_t>(request), static_cast<std::int8_t>(waiter)};
    ++g_count;
    return 0;
}

bool no_room(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// A write to a socket driver: sent, its reply not waited for. Without room
// the driver is far behind; unless it already counts as late, it gets the
// read wait to take some requests in. 0, LATE, or -1 with errno.
int socket_write(const gpio_request& rec) {
    if (const int err = take_replies(); err != 0) {
        errno = err;
        return -1;
    }
    if (send_request(REQ_WRITE, rec.line, rec.value, -1) == 0)
        return 0;
    if (!no_room(errno))
        return -1;
    if (!g_late) {
        const int before = g_count;
        const int err = wait_replies(wait_deadline(), [before] { return g_count < before; });
        if (err != 0 && err != ETIMEDOUT) {
            errno = err;
            return -1;
        }
        if (send_request(REQ_WRITE, rec.line, rec.value, -1) == 0)
            return 0;
        if (!no_room(errno))
            return -1;
    }
    driver_late();
    return LATE;
}

// Most read requests a batch sends before it takes their replies.
constexpr int BATCH_MAX = 16;

// The batch stops waiting: replies still owed to it are dropped when they come.
void end_wait() {
    for (int k = 0; k < g_count; ++k)
        sent_at(k).waiter = -1;
    g_wait_levels = nullptr;
    g_wait_errs = nullptr;
    g_waiting = 0;
}

// Read requests for lines[0..n) (n at most BATCH_MAX) sent together to a
// socket driver, then their replies taken as they come, for at most the read
// wait. levels (UNSETTLED on entry) gets each answered line's level, -1 with
// errs[i] set for a line the driver refused (negative result or short reply),
// or LATE for every line when the driver does not answer: it missed the wait
// now, or missed it before and has not answered since (then nothing is sent,
// unless a second has passed since the last read went out). Lines left
// UNSETTLED could not be asked (the driver went away); the result is then
// the error that says why, else 0.
int socket_read_batch(const std::uint32_t* lines, int* levels, int* errs, int n) {
    if (const int err = take_replies(); err != 0)
        return err;
    if (g_late) {
        if (timer_now_ms() - g_probe_ms < GPIO_PROBE_MS) {
            for (int i = 0; i < n; ++i)
                levels[i] = LATE;
            return 0;
        }
        g_probe_ms = timer_now_ms();
    }
    g_wait_levels = levels;
    g_wait_errs = errs;
    int sent = 0;
    for (; sent < n && send_request(REQ_READ, lines[sent], 0xFF, sent) == 0; ++sent)
        ++g_waiting;
    int err = sent < n ? errno : 0;
    const bool full = sent < n && no_room(err);
    // A driver process on this CPU would otherwise be cut short by every
    // reply: each one wakes this process, which takes it and waits again, a
    // sleep and a wake-up per line. Giving the CPU up once lets the driver
    // answer them all first; with nothing else to run it returns at once.
    if (sent > 1)
        ::sched_yield();
    const int waited = wait_replies(wait_deadline(), [] { return g_waiting == 0; });
    const bool missed = waited == ETIMEDOUT;
    end_wait();
    if (waited != 0 && !missed)
        return waited; // gone: the lines still unsettled are asked for alone
    if (!missed && !full)
        return err;
    for (int i = 0; i < n; ++i)
        if (levels[i] == UNSETTLED)
            levels[i] = LATE;
    driver_late();
    return 0;
}

// One read from a socket driver: the batch of one line.
int socket_read(gpio_request& rec) {
    int level = UNSETTLED;
    int err = 0;
    const int why = socket_read_batch(&rec.line, &level, &err, 1);
    if (level >= 0) {
        rec.value = static_cast<std::uint8_t>(level);
        return 0;
    }
    if (level == LATE) {
        errno = ETIMEDOUT;
        return LATE;
    }
    errno = level == -1 ? err : why;
    return -1;
}

void replies_come(void* user, int events, int fd);

// Connects to a socket driver; the descriptor, or -1 with errno set. The
// socket does not block: a driver whose queue of connections is full refuses
// at once (EAGAIN), and the next attempt comes a second later. The loop
// takes the replies as they come.
int socket_connect(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(addr.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    g_watched = app_watch_fd(fd, POLLIN, nullptr, replies_come) >= 0;
    return fd;
}

// The one place that knows whether the driver is a device or a socket.
int raw_request(unsigned long request, gpio_request& rec) {
    if (g_lost) {
        errno = ENODEV;
        return -1;
    }
    if (g_socket)
        return request == REQ_WRITE ? socket_write(rec) : socket_read(rec);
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
    if (g_watched)
        app_unwatch_fd(g_fd, nullptr, replies_come);
    g_watched = false;
    if (g_fd >= 0)
        ::close(g_fd);
    g_fd = -1;
    g_socket = false;
    end_wait();
    g_first = 0;
    g_count = 0;
    g_late = false;
}

void reopen_due(void* user);

// Holds further attempts back for a second.
void hold_reopen() {
    if (g_reopen_timer == nullptr)
        g_reopen_timer = timer_create(timing_ms(T_GPIO_REOPEN), nullptr, reopen_due, "gpio_reopen");
    g_reopen_held = g_reopen_timer != nullptr;
    timer_start(g_reopen_timer);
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
    announce_back();
    return true;
}

// A second after an attempt: the next may be made, and is made at once
// while the driver is still gone.
void reopen_due(void* /*user*/) {
    g_reopen_held = false;
    if (g_lost)
        driver_back();
}

// The socket driver's replies, taken by the loop as they come; a connection
// that ended is a driver gone, reopened as a request would reopen it.
void replies_come(void* /*user*/, int /*events*/, int /*fd*/) {
    if (!g_socket || g_fd < 0 || take_replies() == 0)
        return;
    driver_lost();
    // The driver at the other end may still be on its way out (a process
    // that ends closes its listening socket after its connections): the
    // first attempt to reopen it comes a second later.
    if (!g_reopen_held)
        hold_reopen();
}

// A request that finds the driver gone reopens it (at most once a second)
// and is then made once more.
int driver_request(unsigned long request, gpio_request& rec) {
    const int r = raw_request(request, rec);
    if (r >= 0 || r == LATE || (!g_lost && !driver_missing(errno)))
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
    if (g_back_timer != nullptr)
        timer_stop(g_back_timer);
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
    const int r = driver_request(REQ_READ, rec);
    if (r == LATE)
        return -1;
    if (r < 0) {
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
            lv[i] = UNSETTLED;
        if (g_socket && !g_lost)
            socket_read_batch(lines + first, lv, errs, count);
        // In line order, as reading them one by one would: the lines the
        // driver failed are logged, the ones it did not settle read alone;
        // lines of a driver that does not answer fail without a line each.
        for (int i = 0; i < count; ++i) {
            if (lv[i] == UNSETTLED) {
                lv[i] = read_gpio(lines[first + i]);
            } else if (lv[i] == LATE) {
                lv[i] = -1;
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
    const int r = driver_request(REQ_WRITE, rec);
    if (r == LATE) {
        ZEL_LOG_LIMITED(g_full_log, "line 0x%x not written: %d requests are unanswered", line,
                        g_count);
        return -1;
    }
    if (r < 0) {
        ZEL_SYSERR();
        return -1;
    }
    return 0;
}

bool gpio_driver_late() {
    return g_late;
}

bool gpio_driver_away() {
    return g_lost || g_late;
}

void gpio_set_hooks(const gpio_hooks& hooks) {
    g_hooks = hooks;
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
    g_read_wait_ms = GPIO_READ_WAIT_MS;
    // Each test starts its clock afresh: the lines of the last one hold none
    // back, and what they left out is not counted into its log.
    for (log_limit* lim : {&g_late_log, &g_answers_log, &g_full_log}) {
        lim->last_ms = 0;
        lim->left_out = 0;
    }
}

void gpio_set_read_wait_for_tests(int ms) {
    g_read_wait_ms = ms;
}

} // namespace zel
