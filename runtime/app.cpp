#include "runtime/app.h"

#include "runtime/log.h"
#include "runtime/timer.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zel {
namespace {

// Callbacks get the system's own bit values.
static_assert(POLLIN == 1 && POLLOUT == 4 && POLLERR == 8);

// The handler of poll_fds entry i.
struct watch_entry {
    void* user;
    watch_cb callback;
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

watch_registry g_reg{};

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

void poll_and_dispatch(int timeout_ms) {
    const int n = ::poll(g_reg.poll_fds, static_cast<nfds_t>(g_reg.watch_count), timeout_ms);
    if (n > 0)
        dispatch_sock_events(n);
    else if (n < 0)
        ZEL_SYSERR_AS("app_run");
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

void wake_readable(void* /*user*/, int /*events*/, int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    for (std::size_t s = 1; s < g_signalled.size(); ++s) {
        if (g_signalled[s] == 0)
            continue;
        g_signalled[s] = 0;
        if (g_handlers[s] != nullptr)
            g_handlers[s](static_cast<int>(s));
    }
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

int app_watch_fd(int fd, short events, void* user, watch_cb cb) {
    const int i = find_watch(fd, user, cb);
    if (i >= 0) {
        g_reg.poll_fds[i].events = events;
        return i;
    }
    if (g_reg.watch_count + 1 > g_reg.watch_capacity && grow_registry() < 0)
        return -1;
    const std::int32_t n = g_reg.watch_count++;
    // revents starts at 0, so an entry added during a dispatch walk is not
    // dispatched by that walk even if the slot held a stale entry.
    g_reg.poll_fds[n] = pollfd{fd, events, 0};
    g_reg.watches[n] = watch_entry{user, cb};
    return n;
}

int app_unwatch_fd(int fd, void* user, watch_cb cb) {
    const int i = find_watch(fd, user, cb);
    if (i < 0)
        return -1;
    g_reg.poll_fds[i].fd = -1;
    g_reg.poll_fds[i].events = 0;
    ++g_reg.removed_count;
    return i;
}

void dispatch_sock_events(int n) {
    // watch_count is read afresh at each step and the arrays are looked up
    // again after every callback: callbacks may add entries and so move them.
    for (std::int32_t i = 0; n != 0 && i < g_reg.watch_count; ++i) {
        const pollfd p = g_reg.poll_fds[i];
        if (p.revents == 0 || p.fd < 0)
            continue;
        int events = 0;
        if ((p.revents & (POLLIN | POLLPRI)) != 0)
            events |= POLLIN;
        if ((p.revents & POLLOUT) != 0)
            events |= POLLOUT;
        if ((p.revents & ~(POLLIN | POLLPRI | POLLOUT)) != 0) {
            ZEL_LOG("error: %d", p.fd);
            events |= POLLERR;
        }
        const watch_entry w = g_reg.watches[i];
        w.callback(w.user, events, p.fd);
        g_reg.poll_fds[i].revents = 0;
        --n;
    }
}

void app_run_once(int max_wait_ms) {
    if (g_reg.removed_count != 0)
        compact();
    poll_and_dispatch(0);
    int t = timers_run();
    if (max_wait_ms >= 0 && (t < 0 || t > max_wait_ms))
        t = max_wait_ms;
    if (g_reg.removed_count != 0)
        compact();
    poll_and_dispatch(t);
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

// Runs from the loop, so the handler stays installed; nothing to re-install.
void sigio_handler(int /*signo*/) {
    ZEL_LOG("SIGPIPE!");
}

void app_atexit() {
    ZEL_LOG("exiting ...");
    log_sync();
    for (int fd = 0; fd < 256; ++fd) {
        ::fsync(fd);
        ::close(fd);
    }
}

void app_install_handlers() {
    app_signal(SIGPIPE, sigio_handler);
    std::atexit(app_atexit);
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
}

} // namespace zel
