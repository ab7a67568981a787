// The event loop one turn at a time: the watch registry and its compaction,
// dispatch walks that callbacks change under them, the events handed to
// callbacks, signals brought into the loop, and the exit hook.
#include "runtime/app.h"
#include "runtime/log.h"
#include "runtime/timer.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using zel::test::log_capture;

// What the callbacks saw, in order: "name:events".
std::vector<std::string> g_calls;

struct watcher {
    std::string name;
    std::function<void(watcher&, int fd)> action;
};

// Distinct callbacks, so that one descriptor can be watched under several.
template <int K> void on_ready(void* user, int events, int fd) {
    auto* w = static_cast<watcher*>(user);
    g_calls.push_back(w->name + ":" + std::to_string(events));
    if (w->action)
        w->action(*w, fd);
}

void drain(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

void put_byte(int fd) {
    ASSERT_EQ(::write(fd, "x", 1), 1);
}

struct timespec g_now {
    500, 0
};
void frozen_clock(struct timespec* now) {
    *now = g_now;
}

void timer_mark(void* /*user*/) {
    g_calls.push_back("timers");
}
void nothing(void* /*user*/) {}

class Loop : public ::testing::Test {
  protected:
    void SetUp() override {
        g_calls.clear();
        zel::app_reset_for_tests();
        zel::timer_set_clock(frozen_clock);
        // Keeps the waiting poll of every turn down to 1 ms: the clock stands
        // still, so this timer never fires.
        guard_ = zel::timer_create(1, nullptr, nothing, "nothing");
        zel::timer_start(guard_, -1);
    }
    void TearDown() override {
        zel::timer_destroy(guard_);
        zel::timer_set_clock(nullptr);
        zel::app_reset_for_tests();
        for (int fd : fds_)
            ::close(fd);
    }
    int keep(int fd) {
        fds_.push_back(fd);
        return fd;
    }
    void close_fd(int fd) {
        ::close(fd);
        fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
    }
    // A non-blocking pipe: {read end, write end}.
    std::pair<int, int> make_pipe() {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
        return {keep(p[0]), keep(p[1])};
    }
    std::pair<int, int> make_socketpair() {
        int s[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s), 0);
        return {keep(s[0]), keep(s[1])};
    }
    // A connected TCP pair on loopback: {accepted end, connecting end}.
    std::pair<int, int> make_tcp_pair() {
        const int ls = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(ls, 1), 0);
        EXPECT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);
        const int c = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const int s = keep(::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC));
        close_fd(ls);
        return {s, c};
    }

    zel::timer* guard_ = nullptr;
    std::vector<int> fds_;
};

TEST_F(Loop, UnwatchDuringTheWalk) {
    auto [r1, w1] = make_pipe();
    auto [r2, w2] = make_pipe();
    put_byte(w1);
    put_byte(w2);
    int self_result = 99, other_result = 99, again_result = 99;
    watcher two{"two", {}};
    watcher one{"one", [&](watcher& self, int fd) {
                    self_result = zel::app_unwatch_fd(fd, &self, on_ready<0>);
                    other_result = zel::app_unwatch_fd(r2, &two, on_ready<0>);
                    again_result = zel::app_unwatch_fd(fd, &self, on_ready<0>);
                }};
    EXPECT_EQ(zel::app_watch_fd(r1, POLLIN, &one, on_ready<0>), 0);
    EXPECT_EQ(zel::app_watch_fd(r2, POLLIN, &two, on_ready<0>), 1);

    // Both pipes stay readable; neither callback runs again.
    zel::app_run_once();
    zel::app_run_once();
    EXPECT_EQ(g_calls, std::vector<std::string>{"one:1"});
    EXPECT_EQ(self_result, 0);
    EXPECT_EQ(other_result, 1);
    EXPECT_EQ(again_result, -1);
    EXPECT_EQ(zel::app_watch_count(), 0);
    EXPECT_EQ(zel::app_removed_count(), 0);
    EXPECT_EQ(zel::app_unwatch_fd(r1, &one, on_ready<0>), -1);
}

TEST_F(Loop, WatchAddedDuringTheWalkWaitsForTheNextPoll) {
    auto [ra, wa] = make_pipe();
    auto [rb, wb] = make_pipe();
    auto [rc, wc] = make_pipe();
    for (int w : {wa, wb, wc})
        put_byte(w);
    watcher b{"b", [](watcher&, int fd) { drain(fd); }};
    watcher c{"c", {}};
    // a removes c (so the walk still has a report to find) and adds b, which is ready.
    watcher a{"a", [&](watcher&, int fd) {
                  drain(fd);
                  zel::app_unwatch_fd(rc, &c, on_ready<0>);
                  zel::app_watch_fd(rb, POLLIN, &b, on_ready<0>);
              }};
    zel::app_watch_fd(ra, POLLIN, &a, on_ready<0>);
    zel::app_watch_fd(rc, POLLIN, &c, on_ready<0>);
    zel::timer* mark = zel::timer_create(0, nullptr, timer_mark, "timer_mark");
    zel::timer_start(mark, 1);

    zel::app_run_once();
    // b is served by the poll after the timers, not by the walk that added it.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a:1", "timers", "b:1"}));
    EXPECT_EQ(zel::app_watch_count(), 2);
    zel::timer_destroy(mark);
}

TEST_F(Loop, RegisteringTheSameTripleAgainReplacesItsEvents) {
    auto [s0, s1] = make_socketpair();
    watcher w{"w", [](watcher&, int fd) { drain(fd); }};
    EXPECT_EQ(zel::app_watch_fd(s0, POLLOUT, &w, on_ready<0>), 0);
    EXPECT_EQ(zel::app_watch_fd(s0, POLLIN, &w, on_ready<0>), 0);
    EXPECT_EQ(zel::app_watch_count(), 1);
    zel::app_run_once(); // writable, but only reading is asked for now
    EXPECT_TRUE(g_calls.empty());
    put_byte(s1);
    zel::app_run_once();
    EXPECT_EQ(g_calls, std::vector<std::string>{"w:1"});
}

TEST_F(Loop, OneDescriptorUnderTwoCallbacks) {
    auto [r, w] = make_pipe();
    put_byte(w);
    watcher first{"first", {}};
    watcher second{"second", [](watcher&, int fd) { drain(fd); }};
    zel::app_watch_fd(r, POLLIN, &first, on_ready<0>);
    zel::app_watch_fd(r, POLLIN, &first, on_ready<1>);
    // Same callback and descriptor under another user pointer: a third entry.
    zel::app_watch_fd(r, POLLIN, &second, on_ready<1>);
    EXPECT_EQ(zel::app_watch_count(), 3);
    zel::app_run_once();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first:1", "first:1", "second:1"}));
}

TEST_F(Loop, EventsHandedToCallbacks) {
    enum class kind { hangup, in_hangup, out, priority };
    struct {
        const char* name;
        kind k;
        int events;
    } cases[] = {
        {"POLLHUP alone", kind::hangup, POLLERR},
        {"POLLIN|POLLHUP", kind::in_hangup, POLLIN | POLLERR},
        {"POLLOUT", kind::out, POLLOUT},
        {"POLLPRI alone", kind::priority, POLLIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        int fd = -1;
        short asked = POLLIN;
        if (c.k == kind::hangup || c.k == kind::in_hangup) {
            auto [r, w] = make_pipe();
            if (c.k == kind::in_hangup)
                put_byte(w);
            close_fd(w);
            fd = r;
        } else if (c.k == kind::out) {
            fd = make_socketpair().first;
            asked = POLLOUT;
        } else {
            auto [s, client] = make_tcp_pair();
            ASSERT_EQ(::send(client, "u", 1, MSG_OOB), 1);
            pollfd p{s, POLLPRI, 0};
            ASSERT_EQ(::poll(&p, 1, 2000), 1);
            ASSERT_EQ(p.revents, POLLPRI);
            fd = s;
            asked = POLLPRI; // poll reports only what is asked for, errors aside
        }
        log_capture cap;
        watcher w{"w", {}};
        zel::app_watch_fd(fd, asked, &w, on_ready<0>);
        // Nothing is consumed: reported by both polls of the turn, logged each time.
        zel::app_run_once();
        const std::string expect = "w:" + std::to_string(c.events);
        EXPECT_EQ(g_calls, (std::vector<std::string>{expect, expect}));
        const int lines = (c.events & POLLERR) != 0 ? 2 : 0;
        EXPECT_EQ(cap.count("  dispatch_sock_events(): app.cpp: "), lines) << cap.text();
        EXPECT_EQ(cap.count(": error: " + std::to_string(fd)), lines) << cap.text();
        zel::app_unwatch_fd(fd, &w, on_ready<0>);
        close_fd(fd);
    }
}

TEST_F(Loop, CompactionKeepsOrderAndCapacityNeverShrinks) {
    auto [r, w] = make_pipe();
    put_byte(w);
    std::vector<watcher> ws(20);
    for (int i = 0; i < 20; ++i) {
        ws[static_cast<std::size_t>(i)].name = std::to_string(i);
        EXPECT_EQ(zel::app_watch_fd(r, POLLIN, &ws[static_cast<std::size_t>(i)], on_ready<0>), i);
        EXPECT_EQ(zel::app_watch_capacity(), i < 16 ? 16 : 32);
    }
    std::vector<std::string> kept;
    for (int i = 0; i < 20; ++i) {
        if (i % 3 == 0)
            EXPECT_EQ(zel::app_unwatch_fd(r, &ws[static_cast<std::size_t>(i)], on_ready<0>), i);
        else
            kept.push_back(std::to_string(i) + ":1");
    }
    EXPECT_EQ(zel::app_removed_count(), 7);
    EXPECT_EQ(zel::app_watch_count(), 20);

    zel::app_run_once();
    std::vector<std::string> twice = kept;
    twice.insert(twice.end(), kept.begin(), kept.end());
    EXPECT_EQ(g_calls, twice);
    EXPECT_EQ(zel::app_watch_count(), 13);
    EXPECT_EQ(zel::app_removed_count(), 0);

    for (auto& x : ws)
        zel::app_unwatch_fd(r, &x, on_ready<0>);
    zel::app_run_once();
    EXPECT_EQ(zel::app_watch_count(), 0);
    EXPECT_EQ(zel::app_watch_capacity(), 32);
}

TEST_F(Loop, FailingPollIsLoggedAndTheTurnGoesOn) {
    auto [r, w] = make_pipe();
    std::vector<watcher> ws(5);
    for (auto& x : ws)
        zel::app_watch_fd(r, POLLIN, &x, on_ready<0>);
    zel::timer* mark = zel::timer_create(0, nullptr, timer_mark, "timer_mark");
    zel::timer_start(mark, 1);
    log_capture cap;
    // More entries than the descriptor limit: poll refuses them.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    zel::app_run_once();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    const std::string line = std::string(": ") + std::strerror(EINVAL) + "\n";
    EXPECT_EQ(cap.count("  SYSERROR: app_run(): app.cpp: "), 2) << cap.text();
    EXPECT_NE(cap.text().find(line), std::string::npos) << cap.text();
    EXPECT_EQ(g_calls, std::vector<std::string>{"timers"});
    zel::timer_destroy(mark);
}

int g_usr_calls = 0;
int g_usr_signo = 0;
void on_usr(int signo) {
    ++g_usr_calls;
    g_usr_signo = signo;
}

TEST_F(Loop, SignalsAreHandledFromTheLoop) {
    g_usr_calls = 0;
    log_capture cap;
    ASSERT_EQ(zel::app_signal(SIGPIPE, zel::sigio_handler), 0);
    ASSERT_EQ(zel::app_signal(SIGUSR1, on_usr), 0);
    EXPECT_EQ(zel::app_signal(0, on_usr), -1);
    EXPECT_EQ(zel::app_signal(SIGUSR2, nullptr), -1);
    EXPECT_EQ(zel::app_watch_count(), 1); // the one self-pipe

    // A write to a broken connection fails in the writer, and the process lives.
    auto [s0, s1] = make_socketpair();
    close_fd(s1);
    errno = 0;
    EXPECT_EQ(::send(s0, "x", 1, 0), -1);
    EXPECT_EQ(errno, EPIPE);
    ASSERT_EQ(::raise(SIGUSR1), 0);
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_EQ(cap.text(), ""); // nothing done in signal context
    EXPECT_EQ(g_usr_calls, 0);

    zel::app_run_once();
    EXPECT_EQ(cap.count("  sigio_handler(): app.cpp: "), 1) << cap.text();
    EXPECT_EQ(cap.count(": SIGPIPE!"), 1) << cap.text();
    EXPECT_EQ(g_usr_calls, 1); // two raises before the loop looked: one call
    EXPECT_EQ(g_usr_signo, SIGUSR1);

    zel::app_run_once();
    EXPECT_EQ(cap.count("SIGPIPE!"), 1);
    EXPECT_EQ(g_usr_calls, 1);
}

std::vector<std::string> g_fired;
void note_fired(void* user) {
    g_fired.push_back(static_cast<const char*>(user));
}

// The loop sleeps to its 100 us grid, except that a timer due less than
// 50 us after a grid point (a wake-up is that late as a rule) is woken for at
// that point; when that point has passed, or a wake-up at it comes before the
// due time, the loop waits exactly to the due time. A pass never fires a
// timer before it is due.
TEST_F(Loop, TimerWaitOnTheGridWithAnAllowanceAfterEachPoint) {
    zel::timer_stop(guard_);
    EXPECT_EQ(zel::app_timer_wait_us(), -1);
    zel::timer t{};
    zel::timer_setup(&t, 1, nullptr, nothing, "t"); // due 1 ms after arming
    struct {
        long arm_usec; // the clock's microseconds (of second 500) at arming
        long now_usec; // and when the wait is measured
        std::int64_t wait;
    } const cases[] = {
        {0, 0, 1000},     // due on a grid point
        {40, 40, 960},    // 40 us after the point 1000: woken there
        {49, 0, 1000},    //
        {50, 50, 1050},   // 50 us after it: the next point
        {51, 51, 1049},   //
        {99, 99, 1001},   // due 1099: 1100
        {140, 140, 960},  // due 1140: the point 1100
        {300, 300, 1000}, // due 1300, on a point
        {40, 1000, 40},   // due 1040 and the point 1000 reached: exactly
        {40, 1010, 30},   // past it: exactly
        {40, 1040, 0},    // due now
        {40, 700, 300},   // before the point: to it
    };
    for (const auto& c : cases) {
        g_now = {500, c.arm_usec * 1000};
        zel::timer_start(&t, 1);
        g_now = {500, c.now_usec * 1000};
        EXPECT_EQ(zel::app_timer_wait_us(), c.wait) << c.arm_usec << " " << c.now_usec;
        zel::timer_stop(&t);
    }

    // A pass at the point before the due time fires nothing; the next wait is
    // exact, and a pass then fires the timer, together with every other timer
    // due by then, in due order.
    g_fired.clear();
    zel::timer a{};
    zel::timer b{};
    zel::timer_setup(&a, 2, const_cast<char*>("a"), note_fired, "a");
    zel::timer_setup(&b, 2, const_cast<char*>("b"), note_fired, "b");
    g_now = {500, 30 * 1000};
    zel::timer_start(&a, 1); // due 2030
    g_now = {500, 60 * 1000};
    zel::timer_start(&b, 1);                   // due 2060
    EXPECT_EQ(zel::app_timer_wait_us(), 1940); // to the point 2000
    g_now = {500, 2020 * 1000};                // the wake-up came 20 us late
    zel::timers_run();
    EXPECT_TRUE(g_fired.empty());
    EXPECT_EQ(zel::app_timer_wait_us(), 10);
    g_now = {500, 2070 * 1000};
    zel::timers_run();
    EXPECT_EQ(g_fired, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(zel::app_timer_wait_us(), -1);
    zel::timer_teardown(&a);
    zel::timer_teardown(&b);
    zel::timer_teardown(&t);
}

// A stop signal arriving while the loop sleeps ends the wait with EINTR: that
// is no failure and writes nothing; the handler runs from the loop.
TEST_F(Loop, ASignalEndingTheWaitIsNotLogged) {
    g_usr_calls = 0;
    zel::timer_stop(guard_); // nothing armed: the wait is bounded only by the cap
    ASSERT_EQ(zel::app_signal(SIGUSR1, on_usr), 0);
    log_capture cap;
    const pthread_t loop = ::pthread_self();
    std::thread sender([loop] {
        ::usleep(100000);
        ::pthread_kill(loop, SIGUSR1);
    });
    zel::app_run_once(5000);
    sender.join();
    zel::app_run_once(0);
    EXPECT_EQ(g_usr_calls, 1);
    EXPECT_EQ(cap.text(), "");
}

// Descriptors of streams read in batches (the SIM ports): one stream alone
// wakes the loop as it comes; once a turn finds input on two or more of them
// the loop looks at them only when it is awake anyway, and at the latest
// 1.5 ms after its last look, so even with nothing else to wait for it turns
// again within a few milliseconds. Input keeps being served on every turn;
// 1.5 ms without any turns the loop back, and input wakes it again at once.
TEST_F(Loop, CoalescedDescriptorsAreReadOnTheLoopsOwnWakeUps) {
    zel::timer_stop(guard_);
    auto [a, wa] = make_pipe();
    auto [b, wb] = make_pipe();
    auto [p, wp] = make_pipe();
    watcher stream_a{"a", [](watcher&, int fd) { drain(fd); }};
    watcher stream_b{"b", [](watcher&, int fd) { drain(fd); }};
    watcher plain{"p", [](watcher&, int fd) { drain(fd); }};
    zel::app_watch_fd_coalesced(a, POLLIN, &stream_a, on_ready<0>);
    zel::app_watch_fd(p, POLLIN, &plain, on_ready<1>);
    zel::app_watch_fd_coalesced(b, POLLIN, &stream_b, on_ready<2>);
    const auto ms_since = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
            .count();
    };

    // One stream: served at once, the loop stays as it is.
    for (int i = 0; i < 3; ++i) {
        put_byte(wa);
        zel::app_run_once(0);
        g_now.tv_nsec += 1000000; // input 1 ms apart
    }
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a:1", "a:1", "a:1"}));
    EXPECT_FALSE(zel::app_coalescing());

    // Two at once: the loop turns busy. Input is still served on every turn,
    // together with the plain descriptor's, in registry order.
    g_calls.clear();
    put_byte(wa);
    put_byte(wb);
    zel::app_run_once(0);
    EXPECT_TRUE(zel::app_coalescing());
    put_byte(wb);
    put_byte(wp);
    zel::app_run_once(0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a:1", "b:1", "p:1", "b:1"}));
    auto t0 = std::chrono::steady_clock::now();
    zel::app_run_once(3000); // nothing to wait for but the next look
    EXPECT_LT(ms_since(t0), 2000);
    EXPECT_TRUE(zel::app_coalescing());

    // 1.5 ms without input: back to waking on input.
    g_now.tv_nsec += 1500000;
    zel::app_run_once(0);
    EXPECT_FALSE(zel::app_coalescing());
    g_calls.clear();
    std::thread writer([fd = wb] {
        ::usleep(20000);
        if (::write(fd, "x", 1) != 1) {
        }
    });
    t0 = std::chrono::steady_clock::now();
    zel::app_run_once(3000); // woken by b
    writer.join();
    EXPECT_LT(ms_since(t0), 2000);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"b:1"}));
}

// A descriptor watched by edges is reported when input comes, not again for
// input left unread; what it holds when it (re)joins the kernel's set is
// reported once as such. Without epoll its reports are levels.
TEST_F(Loop, EdgeWatchedInputIsReportedOncePerArrival) {
    auto [r, w] = make_pipe();
    std::vector<zel::input_report> kinds;
    watcher edges{"e", [&](watcher&, int) { kinds.push_back(zel::app_input_report()); }};
    zel::app_watch_fd_edges(r, POLLIN, &edges, on_ready<0>);
    zel::app_run_once(0); // the set is built; nothing waits
    using k = zel::input_report;
    const auto turns = [](int n) {
        for (int i = 0; i < n; ++i)
            zel::app_run_once(0);
    };
    put_byte(w);
    turns(3); // nothing is read
    EXPECT_EQ(kinds, (std::vector<k>{k::edge}));
    put_byte(w);
    turns(3);
    EXPECT_EQ(kinds, (std::vector<k>{k::edge, k::edge}));
    EXPECT_EQ(zel::app_input_report(), k::level); // outside a callback

    // The registry changes: the set is built again, and the unread input
    // reported once as what the descriptor holds.
    auto [other, other_w] = make_pipe();
    watcher plain{"p", {}};
    zel::app_watch_fd(other, POLLIN, &plain, on_ready<1>);
    turns(3);
    EXPECT_EQ(kinds, (std::vector<k>{k::edge, k::edge, k::joined}));

    // Watched under a second callback that did not ask for edges: levels
    // for both, in both polls of every turn.
    watcher plain_r{"q", {}};
    zel::app_watch_fd(r, POLLIN, &plain_r, on_ready<2>);
    kinds.clear();
    turns(1);
    EXPECT_EQ(kinds, (std::vector<k>{k::level, k::level}));
    zel::app_unwatch_fd(r, &plain_r, on_ready<2>);
    turns(1); // joined afresh, by edges again
    EXPECT_EQ(kinds, (std::vector<k>{k::level, k::level, k::joined}));

    // A regular file, which epoll refuses: every descriptor is polled, and
    // the unread input reported on every turn.
    kinds.clear();
    const int file = keep(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file, 0);
    zel::app_watch_fd(file, POLLIN, &plain, on_ready<1>);
    turns(2);
    EXPECT_EQ(kinds, (std::vector<k>{k::level, k::level, k::level, k::level}));
}

// A busy loop whose coalesced callback stopped with input still waiting (a
// flood on the server link) looks again without sleeping until its next
// look: the flood is read as fast as from a descriptor that wakes the loop.
TEST_F(Loop, InputLeftWaitingIsTakenWithoutWaitingForTheNextLook) {
    zel::timer_stop(guard_);
    auto [a, wa] = make_pipe();
    auto [b, wb] = make_pipe();
    // a takes one byte a turn and says when more is waiting.
    watcher batch{"a", [](watcher&, int fd) {
                      char c = 0;
                      int left = 0;
                      if (::read(fd, &c, 1) == 1 && ::ioctl(fd, FIONREAD, &left) == 0 && left > 0)
                          zel::app_input_left();
                  }};
    watcher stream{"b", [](watcher&, int fd) { drain(fd); }};
    zel::app_watch_fd_coalesced(a, POLLIN, &batch, on_ready<0>);
    zel::app_watch_fd_coalesced(b, POLLIN, &stream, on_ready<1>);
    for (int i = 0; i < 4; ++i)
        put_byte(wa);
    put_byte(wb);
    zel::app_run_once(0); // turns busy; a's second byte is taken at once
    ASSERT_TRUE(zel::app_coalescing());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a:1", "b:1", "a:1"}));
    // The clock steps back a second: the next look is that far away, and
    // only input left waiting makes the loop turn before it.
    g_now.tv_sec -= 1;
    const auto t0 = std::chrono::steady_clock::now();
    zel::app_run_once(3000);
    zel::app_run_once(3000);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::milliseconds(500));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a:1", "b:1", "a:1", "a:1", "a:1"}));
    EXPECT_TRUE(zel::app_coalescing());
}

// Kernels before 5.11, and the emulator the armhf build is tested under, have
// no epoll_pwait2: the loop learns that from its first wait and sleeps in
// ppoll on the set from then on, nothing logged. A child process whose
// epoll_pwait2 answers ENOSYS shows it.
TEST_F(Loop, WithoutEpollPwait2TheLoopFallsBack) {
#ifndef __NR_epoll_pwait2
    GTEST_SKIP() << "no epoll_pwait2 on this platform";
#else
    auto [r, w] = make_pipe();
    auto [cr, cw] = make_pipe();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_pwait2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            ::_exit(77);
        log_capture cap;
        int seen = 0;
        watcher wr{"r", [&](watcher&, int fd) {
                       drain(fd);
                       ++seen;
                   }};
        zel::app_watch_fd(r, POLLIN, &wr, on_ready<0>);
        // A coalesced descriptor wakes the fallback too, through its own set.
        zel::app_watch_fd_coalesced(cr, POLLIN, &wr, on_ready<1>);
        zel::timer_stop(guard_);
        zel::app_run_once(20); // nothing ready: the wait runs out
        for (int fd : {w, cw}) {
            std::thread writer([fd] {
                ::usleep(50000);
                if (::write(fd, "x", 1) != 1) {
                }
            });
            zel::app_run_once(5000); // woken by the pipe
            writer.join();
        }
        ::_exit(seen == 2 && cap.text().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no seccomp filters here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST_F(Loop, ExitHookInAChild) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(p[1], 2);
        zel::log_set_fd(2);
        zel::app_install_handlers();
        std::exit(0);
    }
    ::close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out.rfind("  app_atexit(): app.cpp: ", 0), 0u) << out;
    EXPECT_NE(out.find(": exiting ...\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

} // namespace
