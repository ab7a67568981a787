#include "runtime/app.h"

#include "runtime/log.h"
#include "runtime/timer.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace zel {
namespace {

void dispatch_sock_events(int n);

// Callbacks get the system's own bit values.
static_assert(POLLIN == 1 && POLLOUT == 4 && POLLERR == 8);

// The handler of poll_fds entry i.
struct watch_entry {
    void* user;
    watch_cb callback;
    bool coalesced; // registered with app_watch_fd_coalesced or app_watch_fd_edges
    bool edges;     // registered with app_watch_fd_edges
    bool by_edges;  // the kernel set reports the descriptor by edges: every
                    // registration of it asked for them
};

// poll_fds and watches are parallel arrays; poll_fds goes to poll as it stands.
// An entry with descriptor -1 was removed and waits for compaction.
struct watch_registry {
    pollfd* poll_fds;
    watch_entry* watches;
    std::int32_t watch_count;    // entries in use, removed ones included
    std::int32_t watch_capacity; // entries allocated; grows by 16, never shrinks
    std::int32_t removed_count;  // entries removed since the last compaction
};

inline constexpr std::int32_t WATCH_GROWTH = 16;
// The step of the grid the loop wakes on, in microseconds: timers of
// different channels due within one step share a wake-up. Every timer of the
// chain of an exchange (write step, read quiet, send quiet) may be served up
// to a step late. Measured under the benchmark load (128 channels, the SIM
// ports and the server link coalesced): 100 us against 250 us took 0.3 to
// 0.5 ms off the median added delay for about 0.1 wake-ups per card exchange
// more; 50 us was no better than 100 within the noise. Without coalescing,
// steps of 500 us and 1 ms had saved the same share of wake-ups, 2 ms
// nothing more.
inline constexpr std::int64_t LOOP_GRID_US = 100;
// A wake-up comes after the moment asked for: the kernel's timer slack
// (50 us by default) and the scheduling delay made 90 % of the loop's timed
// wake-ups 50 to 200 us late under the benchmark load (half of them 100 us
// or more). A timer due less than this after a grid point is served by a
// wake-up at that point rather than nearly a step later: the common case of a
// timer armed by a callback of the pass just after a point. Timers still fire
// only once due: should the wake-up come before the due time, the loop waits
// again to the microsecond, one wake-up more.
inline constexpr std::int64_t WAKE_ALLOWANCE_US = 50;

// How late a relaxed timer (timer_relax: record expiry, UDP repeats, the key
// scan) may fire: until then it waits for a wake-up the loop makes anyway.
inline constexpr std::int64_t RELAXED_SLACK_US = 2000;

// How long a coalesced descriptor's input may wait while the loop is busy
// (see app_watch_fd_coalesced). Under the benchmark load a look every 2 ms
// made 3.1 to 3.3 wake-ups per card exchange and a median added delay of
// 1.2 to 1.9 ms, every 1.5 ms 3.5 to 3.9 and 0.8 to 1.4 ms, every 1.2 ms
// 4.1 to 4.3 and 1.0 to 1.3 ms, every 1 ms 5.0 and 1.0 ms: a card's last
// byte is read up to this late, and its read quiet counts from that read.
inline constexpr std::int64_t COALESCE_US = 1500;

watch_registry g_reg{};

// Turns of the loop since the process started.
std::uint64_t g_loop_turns = 0;

int grow_registry() {
    const auto cap = static_cast<std::size_t>(g_reg.watch_capacity + WATCH_GROWTH);
    auto* fds = static_cast<pollfd*>(std::realloc(g_reg.poll_fds, cap * sizeof(pollfd)));
    if (fds == nullptr)
        return -1;
    g_reg.poll_fds = fds;
    auto* w = static_cast<watch_entry*>(std::realloc(g_reg.watches, cap * sizeof(watch_entry)));
    if (w == nullptr)
        return -1; // the larger poll_fds block is kept; the capacity stays as it was
    g_reg.watches = w;
    g_reg.watch_capacity += WATCH_GROWTH;
    return 0;
}

int find_watch(int fd, void* user, watch_cb cb) {
    for (std::int32_t i = 0; i < g_reg.watch_count; ++i)
        if (g_reg.poll_fds[i].fd == fd && g_reg.watches[i].user == user &&
            g_reg.watches[i].callback == cb)
            return i;
    return -1;
}

// Drops removed entries; the others move down together, keeping their order.
void compact() {
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < g_reg.watch_count; ++i) {
        if (g_reg.poll_fds[i].fd == -1)
            continue;
        if (kept != i) {
            g_reg.poll_fds[kept] = g_reg.poll_fds[i];
            g_reg.watches[kept] = g_reg.watches[i];
        }
        ++kept;
    }
    g_reg.watch_count = kept;
    g_reg.removed_count = 0;
}

// The registry's descriptors as the kernel holds them for the polls of each
// turn: an epoll set with every watched descriptor once, asking for
// the events of all its entries. A poll over the ~130 descriptors of a full
// system hooks a wait entry onto each of them every time it sleeps and takes
// them all off again when it wakes; the set keeps them hooked, so the loop
// sleeps on the set alone and hears which descriptors are ready. It is built
// afresh after the registry changed. Should a descriptor refuse to join (a
// regular file), the loop waits in poll over the arrays instead.
struct kernel_set {
    int fd = -1;                  // the epoll set; -1 until built
    bool stale = true;            // the registry changed since the set was built
    bool usable = false;          // every watched descriptor is in the set
    epoll_event* ready = nullptr; // room for an event of each descriptor in both sets
    int size = 0;                 // descriptors in the set
    // The coalesced descriptors sit in a set of their own, itself a member of
    // the main set while their input wakes the loop, out of it while the loop
    // only looks at them on the wake-ups it makes anyway.
    int lazy_fd = -1;     // their set; -1 when there are none
    int lazy_size = 0;    // descriptors in it
    bool lazy_in = false; // it is in the main set: their input wakes the loop
    // The set was built since its last look. Joining the set reports a
    // descriptor that is ready then, new input or not: that first look
    // reports the state as it is, not edges.
    bool lazy_fresh = false;
};

// The main set's mark for "the coalesced set has input".
inline constexpr std::uint64_t LAZY_MARK = ~std::uint64_t{0};

// Coalescing of the lazy set's input. The loop turns busy when one look
// finds input on two or more of its descriptors at once (several streams
// coming in together): the lazy set leaves the main set, and its descriptors
// are looked at on every wake-up the loop makes anyway and at the latest
// COALESCE_US after the last look. It turns idle again, the lazy set back in
// the main set, when a look finds nothing COALESCE_US after the last input.
// A lone stream (one card answering) thus still wakes the loop byte by byte.
struct coalescing {
    bool busy = false;
    bool found = false;             // looks since the last decision found input
    bool found_many = false;        // one of them on two or more descriptors
    std::int64_t last_input_us = 0; // when a decision last saw input
    std::int64_t last_look_us = 0;  // when the lazy set was last looked at
    bool input_left = false;        // a callback left input waiting (app_input_left)
};

coalescing g_co;

// How the last look at the lazy set reported its edge-watched descriptors,
// and how the callback running now had its events reported
// (app_input_report): level outside the callbacks of those descriptors.
input_report g_look = input_report::level;
input_report g_report = input_report::level;

kernel_set g_kset;

void drop_kernel_set() {
    if (g_kset.lazy_fd >= 0)
        ::close(g_kset.lazy_fd);
    if (g_kset.fd >= 0)
        ::close(g_kset.fd);
    std::free(g_kset.ready);
    g_kset = kernel_set{};
}

// Puts the lazy set into the main set (their input wakes the loop) or takes
// it out; false when the kernel refused.
bool lazy_wakes(bool on) {
    if (g_kset.lazy_fd < 0 || g_kset.lazy_in == on)
        return true;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = LAZY_MARK;
    if (::epoll_ctl(g_kset.fd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, g_kset.lazy_fd, &ev) != 0)
        return false;
    g_kset.lazy_in = on;
    return true;
}

void build_kernel_set() {
    drop_kernel_set();
    g_kset.stale = false;
    g_kset.fd = ::epoll_create1(EPOLL_CLOEXEC);
    const auto room = static_cast<std::size_t>(g_reg.watch_count + 1);
    g_kset.ready = static_cast<epoll_event*>(std::malloc(room * sizeof(epoll_event)));
    if (g_kset.fd < 0 || g_kset.ready == nullptr)
        return;
    for (std::int32_t i = 0; i < g_reg.watch_count; ++i) {
        const int fd = g_reg.poll_fds[i].fd;
        bool seen = fd < 0;
        for (std::int32_t j = 0; j < i && !seen; ++j)
            seen = g_reg.poll_fds[j].fd == fd;
        if (seen)
            continue;
        // The poll and epoll event bits are the same numbers.
        epoll_event ev{};
        bool edges = true;
        for (std::int32_t j = i; j < g_reg.watch_count; ++j) {
            if (g_reg.poll_fds[j].fd == fd) {
                ev.events |= static_cast<std::uint16_t>(g_reg.poll_fds[j].events);
                edges = edges && g_reg.watches[j].edges;
            }
        }
        for (std::int32_t j = i; j < g_reg.watch_count; ++j)
            if (g_reg.poll_fds[j].fd == fd)
                g_reg.watches[j].by_edges = edges;
        if (edges)
            ev.events |= EPOLLET;
        ev.data.u64 = static_cast<std::uint64_t>(i) << 32 | static_cast<std::uint32_t>(fd);
        const bool lazy = g_reg.watches[i].coalesced;
        // The lazy set is made with its first descriptor.
        if (lazy && g_kset.lazy_fd < 0 && (g_kset.lazy_fd = ::epoll_create1(EPOLL_CLOEXEC)) < 0)
            return;
        if (::epoll_ctl(lazy ? g_kset.lazy_fd : g_kset.fd, EPOLL_CTL_ADD, fd, &ev) != 0)
            return;
        ++(lazy ? g_kset.lazy_size : g_kset.size);
    }
    g_kset.usable = lazy_wakes(!g_co.busy);
    g_kset.lazy_fresh = true;
}

// Whether the kernel takes epoll_pwait2 (Linux 5.11 and later): learnt from
// the first call. Older kernels, and the emulator the armhf build is tested
// under, answer ENOSYS; the loop then sleeps in ppoll on the set and collects
// the set's events with a second call.
bool g_no_pwait2 = false;

// Waits on the set and collects its events into g_kset.ready: their number,
// 0 when the time ran out, -1 on failure.
int wait_kernel_set(const timespec* timeout) {
    const int room = g_kset.size + 1;
    if (timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_nsec == 0)
        return ::epoll_wait(g_kset.fd, g_kset.ready, room, 0);
    if (!g_no_pwait2) {
        // One call sleeps to the nanosecond and returns the events.
        const int n = ::epoll_pwait2(g_kset.fd, g_kset.ready, room, timeout, nullptr);
        if (n >= 0 || errno != ENOSYS)
            return n;
        g_no_pwait2 = true;
    }
    // The set is readable while a descriptor in it is ready. ppoll takes the
    // timeout to the nanosecond, where epoll_wait takes whole milliseconds.
    pollfd set{g_kset.fd, POLLIN, 0};
    const int r = ::ppoll(&set, 1, timeout, nullptr);
    if (r <= 0)
        return r;
    return ::epoll_wait(g_kset.fd, g_kset.ready, room, 0);
}

// Polls the registry with this timeout (null: without limit) and leaves the
// returned events in poll_fds: the number of entries with events, 0 when the
// time ran out, -1 on failure. While the loop is busy with coalesced input,
// their set is looked at too when look_lazy is set (the poll that ends the
// turn's wait); the poll at the start of a turn comes microseconds after
// that look and leaves it out.
int poll_registry(const timespec* timeout, bool look_lazy) {
    if (g_kset.stale)
        build_kernel_set();
    g_look = input_report::level;
    if (!g_kset.usable)
        return ::ppoll(g_reg.poll_fds, static_cast<nfds_t>(g_reg.watch_count), timeout, nullptr);
    int n = wait_kernel_set(timeout);
    if (n < 0)
        return n;
    if (g_kset.lazy_fd >= 0) {
        // The lazy set is looked at whenever the loop wakes anyway, when the
        // main set says it has input, and by the first poll after it was
        // built, so that what its descriptors held when they joined is
        // reported as such, never as an edge.
        bool look = (!g_kset.lazy_in && look_lazy) || g_kset.lazy_fresh;
        for (int k = 0; k < n && !look; ++k)
            look = g_kset.ready[k].data.u64 == LAZY_MARK;
        if (look) {
            const int m = ::epoll_wait(g_kset.lazy_fd, g_kset.ready + n, g_kset.lazy_size, 0);
            g_co.last_look_us = timer_now_us();
            g_look = g_kset.lazy_fresh ? input_report::joined : input_report::edge;
            g_kset.lazy_fresh = false;
            if (m > 0) {
                n += m;
                g_co.found = true;
                g_co.found_many = g_co.found_many || m > 1;
            }
        }
    }
    if (n == 0)
        return 0;
    for (std::int32_t i = 0; i < g_reg.watch_count; ++i)
        g_reg.poll_fds[i].revents = 0;
    int entries = 0;
    for (int k = 0; k < n; ++k) {
        // The set was built from the registry as it stands (any change marks
        // it stale, compaction included), so the first entry of the
        // descriptor is where the set was told it is.
        const std::uint64_t data = g_kset.ready[k].data.u64;
        if (data == LAZY_MARK)
            continue;
        const int fd = static_cast<int>(static_cast<std::uint32_t>(data));
        for (auto i = static_cast<std::int32_t>(data >> 32); i < g_reg.watch_count; ++i) {
            pollfd& p = g_reg.poll_fds[i];
            if (p.fd != fd)
                continue;
            // Only what this entry asked for; errors and hang-ups always.
            const auto asked = static_cast<std::uint16_t>(p.events) | POLLERR | POLLHUP;
            p.revents = static_cast<short>(g_kset.ready[k].events & asked);
            if (p.revents != 0)
                ++entries;
        }
    }
    return entries;
}

// How long the loop sleeps for its timers: to the grid point at or after the
// next due time, or to the point before it when the due time lies within
// WAKE_ALLOWANCE_US after that point and it is still ahead; -1 with no timer.
std::int64_t timer_wait_us() {
    return timers_wake_us(LOOP_GRID_US, WAKE_ALLOWANCE_US, RELAXED_SLACK_US);
}

void dispatch_result(int n) {
    if (n > 0)
        dispatch_sock_events(n);
    else if (n < 0 && errno != EINTR)
        ZEL_SYSERR_AS("app_run"); // a signal ending the wait is no failure
}

// Signals: the handler only notes the signal and wakes the loop through a
// non-blocking self-pipe; the loop drains the pipe and runs the handlers.
volatile std::sig_atomic_t g_wake_write = -1;
int g_wake_read = -1;
std::array<volatile std::sig_atomic_t, NSIG> g_signalled{};
std::array<void (*)(int), NSIG> g_handlers{};

void note_signal(int signo) {
    const int saved = errno;
    if (signo > 0 && signo < NSIG)
        g_signalled[static_cast<std::size_t>(signo)] = 1;
    const char byte = 0;
    const int fd = g_wake_write;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    if (fd >= 0 && ::write(fd, &byte, 1) < 0) {
    }
    errno = saved;
}

// Empties the self-pipe and runs the handlers of the signals noted.
void run_noted_signals() {
    char buf[64];
    if (g_wake_read >= 0) {
        while (::read(g_wake_read, buf, sizeof buf) > 0) {
        }
    }
    for (std::size_t s = 1; s < g_signalled.size(); ++s) {
        if (g_signalled[s] == 0)
            continue;
        g_signalled[s] = 0;
        if (g_handlers[s] != nullptr)
            g_handlers[s](static_cast<int>(s));
    }
}

void wake_readable(void* /*user*/, int /*events*/, int /*fd*/) {
    run_noted_signals();
}

int open_wake_pipe() {
    if (g_wake_read >= 0)
        return 0;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        ZEL_SYSERR();
        return -1;
    }
    if (app_watch_fd(fds[0], POLLIN, nullptr, wake_readable) < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    g_wake_read = fds[0];
    g_wake_write = fds[1];
    return 0;
}

} // namespace

namespace {

int watch(int fd, short events, void* user, watch_cb cb, bool coalesced, bool edges) {
    const int i = find_watch(fd, user, cb);
    if (i >= 0) {
        g_reg.poll_fds[i].events = events;
        g_reg.watches[i].coalesced = coalesced;
        g_reg.watches[i].edges = edges;
        g_kset.stale = true;
        return i;
    }
    if (g_reg.watch_count + 1 > g_reg.watch_capacity && grow_registry() < 0)
        return -1;
    g_kset.stale = true;
    const std::int32_t n = g_reg.watch_count++;
    // revents starts at 0, so an entry added during a dispatch walk is not
    // dispatched by that walk even if the slot held a stale entry.
    g_reg.poll_fds[n] = pollfd{fd, events, 0};
    g_reg.watches[n] = watch_entry{user, cb, coalesced, edges, false};
    return n;
}

} // namespace

int app_watch_fd(int fd, short events, void* user, watch_cb cb) {
    return watch(fd, events, user, cb, false, false);
}

int app_watch_fd_coalesced(int fd, short events, void* user, watch_cb cb) {
    return watch(fd, events, user, cb, true, false);
}

int app_watch_fd_edges(int fd, short events, void* user, watch_cb cb) {
    return watch(fd, events, user, cb, true, true);
}

int app_poll_events(short revents) {
    int events = 0;
    if ((revents & (POLLIN | POLLPRI)) != 0)
        events |= POLLIN;
    if ((revents & POLLOUT) != 0)
        events |= POLLOUT;
    if ((revents & ~(POLLIN | POLLPRI | POLLOUT)) != 0)
        events |= POLLERR;
    return events;
}

int app_unwatch_fd(int fd, void* user, watch_cb cb) {
    const int i = find_watch(fd, user, cb);
    if (i < 0)
        return -1;
    g_reg.poll_fds[i].fd = -1;
    g_reg.poll_fds[i].events = 0;
    ++g_reg.removed_count;
    g_kset.stale = true;
    return i;
}

namespace {

// Calls the callbacks of the n entries a poll reported ready.
void dispatch_sock_events(int n) {
    // watch_count is read afresh at each step and the arrays are looked up
    // again after every callback: callbacks may add entries and so move them.
    for (std::int32_t i = 0; n != 0 && i < g_reg.watch_count; ++i) {
        const pollfd p = g_reg.poll_fds[i];
        if (p.revents == 0 || p.fd < 0)
            continue;
        const int events = app_poll_events(p.revents);
        if ((events & POLLERR) != 0)
            ZEL_LOG("error: %d", p.fd);
        const watch_entry w = g_reg.watches[i];
        g_report = w.by_edges ? g_look : input_report::level;
        w.callback(w.user, events, p.fd);
        g_report = input_report::level;
        g_reg.poll_fds[i].revents = 0;
        --n;
    }
}

} // namespace

namespace {

// Turns the loop busy or idle from what the looks at the lazy set found since
// the last call, and gives the wait of this turn: wait_us (-1: none), shortened
// while busy to the next look, which is on a grid point, where timers wake the
// loop too.
std::int64_t coalesce(std::int64_t wait_us) {
    const bool again = g_co.input_left;
    g_co.input_left = false;
    if (g_kset.lazy_fd < 0 || !g_kset.usable)
        return wait_us;
    const std::int64_t now = timer_now_us();
    if (g_co.found)
        g_co.last_input_us = now;
    if (!g_co.busy && g_co.found_many)
        g_co.busy = lazy_wakes(false);
    else if (g_co.busy && !g_co.found && now - g_co.last_input_us >= COALESCE_US)
        g_co.busy = !lazy_wakes(true);
    g_co.found = false;
    g_co.found_many = false;
    if (!g_co.busy)
        return wait_us;
    // Input left waiting (a flood on the link) is taken in the next turn, as
    // it would be with its descriptor in the main set.
    if (again)
        return 0;
    const std::int64_t look = (g_co.last_look_us + COALESCE_US) / LOOP_GRID_US * LOOP_GRID_US;
    const std::int64_t until = look > now ? look - now : 0;
    return wait_us < 0 || until < wait_us ? until : wait_us;
}

} // namespace

void app_run_once(int max_wait_ms) {
    ++g_loop_turns;
    if (g_reg.removed_count != 0)
        compact();
    const timespec no_wait{};
    dispatch_result(poll_registry(&no_wait, false));
    // The loop wakes on a grid of the timer clock, at the first grid point at
    // or after the next due time (timer_wait_us): timers due at scattered
    // microseconds of one step share one wake-up, none fires early (a pass
    // fires only what is due) and none more than a step late. The wait is
    // given to the microsecond and measured from a fresh reading, after this
    // turn's callbacks.
    const bool armed = timers_run() >= 0;
    std::int64_t wait_us = -1;
    if (max_wait_ms == 0)
        wait_us = 0;
    else if (armed)
        wait_us = timer_wait_us();
    wait_us = coalesce(wait_us);
    if (max_wait_ms > 0 && (wait_us < 0 || wait_us > max_wait_ms * std::int64_t{1000}))
        wait_us = max_wait_ms * std::int64_t{1000};
    if (g_reg.removed_count != 0)
        compact();
    const timespec wait{static_cast<time_t>(wait_us / 1000000),
                        static_cast<long>(wait_us % 1000000) * 1000};
    dispatch_result(poll_registry(wait_us < 0 ? nullptr : &wait, true));
}

void app_run() {
    for (;;)
        app_run_once();
}

int app_signal(int signo, void (*handler)(int signo)) {
    if (signo <= 0 || signo >= NSIG || handler == nullptr)
        return -1;
    if (open_wake_pipe() < 0)
        return -1;
    g_handlers[static_cast<std::size_t>(signo)] = handler;
    struct sigaction sa {};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    // Blocking calls elsewhere resume after the signal; poll never resumes, so
    // a signal still ends the loop's wait.
    sa.sa_flags = SA_RESTART;
    if (::sigaction(signo, &sa, nullptr) != 0) {
        ZEL_SYSERR();
        return -1;
    }
    return 0;
}

void app_run_signal_handlers() {
    run_noted_signals();
}

int app_wait_input(int fd, int timeout_ms) {
    // A negative descriptor (no self-pipe yet) is left out by poll.
    pollfd p[2] = {{fd, POLLIN, 0}, {g_wake_read, POLLIN, 0}};
    const int r = ::poll(p, 2, timeout_ms);
    const int err = errno;
    // A signal either ended the poll (EINTR) or left its byte in the pipe.
    run_noted_signals();
    if (r < 0) {
        errno = err;
        return err == EINTR ? 0 : -1;
    }
    return r > 0 && p[0].revents != 0 ? 1 : 0;
}

// Runs from the loop, so the handler stays installed; nothing to re-install.
void sigio_handler(int /*signo*/) {
    ZEL_LOG("SIGPIPE!");
}

namespace {

// Exit hook: logs, syncs the log and closes every descriptor below 256.
void app_atexit() {
    ZEL_LOG("exiting ...");
    log_sync();
    for (int fd = 0; fd < 256; ++fd) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

void app_install_handlers() {
    app_signal(SIGPIPE, sigio_handler);
    std::atexit(app_atexit);
}

std::int64_t app_timer_wait_us() {
    return timer_wait_us();
}

std::uint64_t app_loop_turns() {
    return g_loop_turns;
}

int app_watched_fds() {
    return g_reg.watch_count - g_reg.removed_count;
}

int app_watch_count() {
    return g_reg.watch_count;
}
int app_removed_count() {
    return g_reg.removed_count;
}
int app_watch_capacity() {
    return g_reg.watch_capacity;
}

void app_reset_for_tests() {
    for (std::size_t s = 1; s < g_handlers.size(); ++s) {
        if (g_handlers[s] != nullptr) {
            std::signal(static_cast<int>(s), SIG_DFL);
            g_handlers[s] = nullptr;
        }
        g_signalled[s] = 0;
    }
    if (g_wake_read >= 0) {
        ::close(g_wake_read);
        ::close(g_wake_write);
        g_wake_read = -1;
        g_wake_write = -1;
    }
    std::free(g_reg.poll_fds);
    std::free(g_reg.watches);
    g_reg = watch_registry{};
    drop_kernel_set();
    g_co = coalescing{};
}

bool app_coalescing() {
    return g_co.busy;
}

void app_input_left() {
    g_co.input_left = true;
}

input_report app_input_report() {
    return g_report;
}

} // namespace zel
