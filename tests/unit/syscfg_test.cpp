// The configuration store client against the real store on a thread and against
// scripted fake stores that record the raw request datagrams: start-up, which
// waits for every reply, and the running loop, which waits for none.
#include "runtime/app.h"
#include "runtime/log.h"
#include "runtime/log_limit.h"
#include "runtime/syscfg.h"
#include "runtime/timer.h"
#include "sim/cfgstore.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

sockaddr_un unix_addr(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    return a;
}

int bound_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un a = unix_addr(path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << path;
    return fd;
}

long long ms_since(clock_type::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

// The real store, serving on its own thread.
class running_store {
  public:
    explicit running_store(const std::string& root) {
        EXPECT_EQ(store_.open(root, zel::cfgstore_default_file(root)), 0) << store_.error();
        thread_ = std::thread([this] {
            while (!stop_)
                store_.serve_once(20);
        });
    }
    ~running_store() {
        stop_ = true;
        thread_.join();
    }

  private:
    zel::cfgstore store_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What a fake store does with one request.
struct step {
    std::optional<std::string> reply; // nothing: never answer
    int delay_ms = 0;                 // wait before answering
    int stray_after_ms = -1;          // first another socket writes to the client (-1: no)
};

// A store socket that answers the requests it gets by a script and records them.
class fake_store {
  public:
    fake_store(const std::string& root, std::vector<step> steps)
        : root_(root), fd_(bound_socket(root + "/tmp/.syscfg-server")) {
        thread_ = std::thread([this, s = std::move(steps)] { run(s); });
    }
    ~fake_store() {
        join();
        ::close(fd_);
        ::unlink((root_ + "/tmp/.syscfg-server").c_str());
    }
    // Waits up to 5 s until n replies have been sent.
    bool wait_answered(int n) const {
        for (int i = 0; i < 500 && answered_ < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return answered_ >= n;
    }
    // The raw request datagrams, in order; waits until the script has run.
    const std::vector<std::string>& requests() {
        join();
        return requests_;
    }

  private:
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    void run(const std::vector<step>& steps) {
        for (const step& s : steps) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 3000) != 1)
                return;
            char buf[2048];
            sockaddr_un from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                return;
            requests_.emplace_back(buf, static_cast<std::size_t>(n));
            if (s.stray_after_ms >= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(s.stray_after_ms));
                const int other = bound_socket(root_ + "/tmp/other");
                ::sendto(other, ">stray", 6, 0, reinterpret_cast<const sockaddr*>(&from), len);
                ::close(other);
                ::unlink((root_ + "/tmp/other").c_str());
            }
            if (s.delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
            if (s.reply) {
                ::sendto(fd_, s.reply->data(), s.reply->size(), 0,
                         reinterpret_cast<const sockaddr*>(&from), len);
                ++answered_;
            }
        }
    }

    std::string root_;
    int fd_;
    std::thread thread_;
    std::vector<std::string> requests_;
    std::atomic<int> answered_{0};
};

// The hand-set clock the store client reads, for the deadline of each request
// once the loop runs and for its once-a-second probes: a reply is late when
// the test has moved the clock past its deadline before it came.
std::int64_t g_hand_ms = 0;
void hand_clock(timespec* now) {
    now->tv_sec = static_cast<time_t>(g_hand_ms / 1000);
    now->tv_nsec = static_cast<long>(g_hand_ms % 1000) * 1000000;
}

class Syscfg : public ::testing::Test {
  protected:
    // Each case starts in start-up (the loop not running yet); cases of the
    // running service call syscfg_loop_started first.
    void SetUp() override {
        ::setenv("ZEL_SIM_ROOT", dir_.path().c_str(), 1);
        ::mkdir((dir_.path() + "/tmp").c_str(), 0755);
        g_hand_ms = 100000;
        zel::timer_set_clock(hand_clock);
        zel::syscfg_reset_for_tests();
    }
    void TearDown() override {
        zel::syscfg_reset_for_tests();
        zel::app_reset_for_tests();
        zel::log_limit_reset_for_tests();
        zel::timer_reset_for_tests();
        zel::timer_set_clock(nullptr);
        ::unsetenv("ZEL_SIM_ROOT");
    }
    const std::string& root() const { return dir_.path(); }
    std::string store_path() const { return root() + "/tmp/.syscfg-server"; }
    // Moves the hand-set clock on and runs the timers that are due.
    void advance(std::int64_t ms) {
        g_hand_ms += ms;
        zel::timers_run();
    }
    // Turns the loop (which takes the store's replies) until done() holds,
    // for at most 5 s of real time.
    template <class F> bool run_until(F done) {
        for (int i = 0; i < 1000; ++i) {
            zel::app_run_once(0);
            if (done())
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    bool run_until_written() {
        return run_until([] { return zel::syscfg_held_writes() == 0; });
    }
    // The value of key in the real store's key file ("" when none).
    std::string stored(const std::string& key) const {
        std::ifstream in(zel::cfgstore_default_file(root()));
        std::string value;
        for (std::string line; std::getline(in, line);)
            if (line.rfind(key + "=", 0) == 0)
                value = line.substr(key.size() + 1);
        return value;
    }
    // Once the loop runs: a write to a store socket that never reads goes
    // unanswered past its deadline, and the store counts as down. Returns the
    // socket (the caller closes it).
    int go_down_with(const char* key, const char* value) {
        const int silent = bound_socket(store_path());
        EXPECT_EQ(zel::syscfg_set(key, value), 0);
        advance(zel::SYSCFG_WAIT_MS);
        EXPECT_TRUE(zel::syscfg_store_down());
        return silent;
    }
    void remove_store_socket(int fd) {
        ::close(fd);
        ::unlink(store_path().c_str());
    }

  private:
    zel::test::temp_dir dir_;
};

// ---- Start-up: every request waits for its reply ----

TEST_F(Syscfg, RoundTripThroughTheStore) {
    running_store store(root());
    EXPECT_EQ(zel::syscfg_set("ZEL_SVR", "10.0.0.1:9000"), 0);
    EXPECT_EQ(zel::syscfg_set("PWD3", "0x10000003"), 0);
    EXPECT_EQ(zel::syscfg_set("URL", "a=b=c"), 0);
    EXPECT_EQ(zel::syscfg_set("EMPTY", ""), 0);
    EXPECT_STREQ(zel::syscfg_get("ZEL_SVR"), "10.0.0.1:9000");
    EXPECT_STREQ(zel::syscfg_getf("PWD%d", 3), "0x10000003");
    EXPECT_STREQ(zel::syscfg_get("URL"), "a=b=c");
    EXPECT_STREQ(zel::syscfg_get("EMPTY"), "");
    EXPECT_EQ(zel::syscfg_get("MISSING"), nullptr);
    // A value just read can be written back under another key.
    EXPECT_EQ(zel::syscfg_set("COPY", zel::syscfg_get("ZEL_SVR")), 0);
    EXPECT_STREQ(zel::syscfg_get("COPY"), "10.0.0.1:9000");
}

TEST_F(Syscfg, ReadReplies) {
    const std::string v510(510, 'v');
    struct {
        std::string reply;
        const char* want; // nullptr: no value
    } cases[] = {
        {">", ""},
        {">abc", "abc"},
        {">" + v510, v510.c_str()},
        {">" + v510 + "overflow", v510.c_str()}, // only 511 bytes are taken in
        {"!", nullptr},
        {"", nullptr},
        {"x>abc", nullptr},
        {"!OK", nullptr},
    };
    std::vector<step> steps;
    for (const auto& c : cases)
        steps.push_back({c.reply});
    fake_store fake(root(), steps);
    for (const auto& c : cases) {
        const char* got = zel::syscfg_get("K");
        if (c.want == nullptr)
            EXPECT_EQ(got, nullptr) << "reply " << c.reply;
        else
            EXPECT_STREQ(got, c.want) << "reply " << c.reply;
    }
}

TEST_F(Syscfg, WriteReplies) {
    struct {
        std::string reply;
        int want;
    } cases[] = {
        {"!OK", 0}, {"!OKxyz", 0}, {"!NO", -1}, {"!O", -1}, {"", -1}, {">OK", -1}, {"!ok", -1},
    };
    std::vector<step> steps;
    for (const auto& c : cases)
        steps.push_back({c.reply});
    fake_store fake(root(), steps);
    for (const auto& c : cases)
        EXPECT_EQ(zel::syscfg_set("S1_P", "1"), c.want) << "reply " << c.reply;
}

TEST_F(Syscfg, RequestBytes) {
    const std::string key40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
    const std::string long_value(600, 'x');
    fake_store fake(root(), {{"!"}, {"!"}, {"!OK"}, {"!OK"}, {"!OK"}});
    zel::syscfg_get(key40.c_str());
    zel::syscfg_getf("LED%d", 12);
    zel::syscfg_set("S7_OL", "1");
    zel::syscfg_set("K", "v=1");
    zel::syscfg_set("K", long_value.c_str());
    const auto& req = fake.requests();
    ASSERT_EQ(req.size(), 5u);
    EXPECT_EQ(req[0], "?ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    EXPECT_EQ(req[1], "?LED12");
    EXPECT_EQ(req[2], "S7_OL=1");
    EXPECT_EQ(req[3], "K=v=1");
    EXPECT_EQ(req[4], std::string("K=").append(509, 'x'));
}

TEST_F(Syscfg, ConsecutiveReadsShareTheBuffer) {
    fake_store fake(root(), {{">first"}, {">second"}});
    const char* a = zel::syscfg_get("A");
    const char* b = zel::syscfg_get("B");
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "second");
}

TEST_F(Syscfg, OtherSendersAreIgnored) {
    // A stray datagram in the wait is neither the reply nor the end of the wait.
    fake_store fake(root(), {{">real", 0, 0}, {"!OK", 100, 50}});
    EXPECT_STREQ(zel::syscfg_get("K"), "real");
    EXPECT_EQ(zel::syscfg_set("K", "v"), 0);
}

TEST_F(Syscfg, StartUpWaitsForASilentStoreUntilItAnswers) {
    // The wait's once-a-second line is counted on the real clock.
    zel::timer_set_clock(nullptr);
    zel::test::log_capture log;
    fake_store fake(root(), {{">3", 1300}, {"!OK", 700}});
    const auto t0 = clock_type::now();
    EXPECT_STREQ(zel::syscfg_get("ZEL_ID"), "3"); // not a setting made up after a timeout
    EXPECT_GE(ms_since(t0), 1250);
    EXPECT_EQ(zel::syscfg_set("S1_P", "1"), 0); // a slow write is waited for as well
    EXPECT_EQ(
        log.count(": start-up waits for the configuration store, which does not answer (1 s)"), 1)
        << log.text();
    EXPECT_EQ(log.count(": configuration store answers: start-up goes on after "), 1);
    EXPECT_EQ(log.count("configuration store does not answer: requests stop waiting"), 0);
    EXPECT_EQ(fake.requests(), (std::vector<std::string>{"?ZEL_ID", "S1_P=1"}));
}

TEST_F(Syscfg, StartUpWaitEndsWhenTheStoreGoesAway) {
    zel::timer_set_clock(nullptr);
    ::setenv("ZEL_TEST_SYSCFG_G", "env", 1);
    const int silent = bound_socket(store_path());
    std::thread killer([&] {
        std::this_thread::sleep_for(200ms);
        remove_store_socket(silent);
    });
    const auto t0 = clock_type::now();
    // Nobody is there to answer any more: the environment, as without a store.
    EXPECT_STREQ(zel::syscfg_get("ZEL_TEST_SYSCFG_G"), "env");
    EXPECT_LT(ms_since(t0), 3000);
    killer.join();
    ::unsetenv("ZEL_TEST_SYSCFG_G");
}

// The start-up's stop: a signal routed through app_signal, whose handler runs
// inside the wait for the store.
clock_type::time_point g_wait_began;
void stop_handler(int /*signo*/) {
    const long long ms = ms_since(g_wait_began);
    ZEL_LOG("stopped after %lld ms", ms);
    std::exit(ms < 1000 ? 7 : 8);
}

TEST_F(Syscfg, StartUpWaitRunsTheStopHandler) {
    EXPECT_EXIT(
        {
            zel::timer_set_clock(nullptr);
            const int silent = bound_socket(store_path());
            zel::app_signal(SIGTERM, stop_handler);
            g_wait_began = clock_type::now();
            std::thread([] {
                std::this_thread::sleep_for(200ms);
                ::kill(::getpid(), SIGTERM);
            }).detach();
            zel::syscfg_get("K");
            ::close(silent);
            std::exit(9); // the wait ended without running the handler
        },
        ::testing::ExitedWithCode(7), "stop_handler\\(\\): .*: stopped after");
}

// Moves two seconds on at every reading: each of start-up's waits is over
// the moment it begins, and the start-up bound after some 30 of them.
std::int64_t g_leap_ms = 0;
void leaping_clock(timespec* now) {
    g_leap_ms += 2000;
    now->tv_sec = static_cast<time_t>(g_leap_ms / 1000);
    now->tv_nsec = static_cast<long>(g_leap_ms % 1000) * 1000000;
}

TEST_F(Syscfg, StartUpEndsTheProcessWhenTheStoreNeverAnswers) {
    // A store that is there but never answers: start-up does not go on with
    // settings it made up; the process ends for the service manager to
    // start it again. The bound is measured on the process clock.
    EXPECT_EXIT(
        {
            zel::timer_set_clock(leaping_clock);
            bound_socket(store_path());
            zel::syscfg_get("LC_PORT");
            std::exit(9);
        },
        ::testing::ExitedWithCode(zel::SYSCFG_START_EXIT_STATUS),
        "startup_wait\\(\\): syscfg.cpp: [0-9]+: configuration store did not answer for 60 s: "
        "start-up ends");
}

TEST_F(Syscfg, WithoutStoreUsesTheEnvironment) {
    ::setenv("ZEL_TEST_SYSCFG_A", "from-env", 1);
    ::unsetenv("ZEL_TEST_SYSCFG_B");
    EXPECT_STREQ(zel::syscfg_get("ZEL_TEST_SYSCFG_A"), "from-env");
    EXPECT_EQ(zel::syscfg_get("ZEL_TEST_SYSCFG_B"), nullptr);
    EXPECT_EQ(zel::syscfg_set("ZEL_TEST_SYSCFG_B", "new"), 0);
    EXPECT_STREQ(zel::syscfg_get("ZEL_TEST_SYSCFG_B"), "new");
    EXPECT_EQ(zel::syscfg_set("ZEL_TEST_SYSCFG_B", "newer"), 0);
    EXPECT_STREQ(std::getenv("ZEL_TEST_SYSCFG_B"), "newer");
    {
        // Every request tries the store again; the write kept meanwhile goes
        // out ahead of the read.
        running_store store(root());
        EXPECT_EQ(zel::syscfg_get("ZEL_TEST_SYSCFG_A"), nullptr);
        EXPECT_EQ(zel::syscfg_held_writes(), 0u);
        EXPECT_STREQ(zel::syscfg_get("ZEL_TEST_SYSCFG_B"), "newer");
    }
    ::unsetenv("ZEL_TEST_SYSCFG_A");
    ::unsetenv("ZEL_TEST_SYSCFG_B");
}

TEST_F(Syscfg, SocketCreationFailureIsReportedAndFallsBack) {
    ::setenv("ZEL_TEST_SYSCFG_D", "env", 1);
    char name[] = "/tmp/zel_stderr_XXXXXX";
    const int out = ::mkstemp(name);
    ::unlink(name);
    const int saved_err = ::dup(2);
    // The lowest free descriptor becomes the limit, so socket() fails with EMFILE.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ::dup2(out, 2);
    ::setrlimit(RLIMIT_NOFILE, &low);
    const char* got = zel::syscfg_get("ZEL_TEST_SYSCFG_D");
    ::setrlimit(RLIMIT_NOFILE, &old);
    ::dup2(saved_err, 2);
    ::close(saved_err);
    EXPECT_STREQ(got, "env");
    char buf[512] = {};
    const ssize_t n = ::pread(out, buf, sizeof buf - 1, 0);
    ::close(out);
    const std::string err(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              std::string("unix_bind(): ") + std::strerror(EMFILE) + "\n");
    ::unsetenv("ZEL_TEST_SYSCFG_D");
}

// ---- The running loop: nothing waits for the store ----

TEST_F(Syscfg, WritesAreNeverWaitedFor) {
    zel::syscfg_loop_started();
    // A slow store: every reply comes 450 ms after its request (in time: the
    // hand-set clock stands still).
    fake_store fake(root(), {{"!OK", 450}, {"!OK", 450}, {"!OK", 450}});
    const auto t0 = clock_type::now();
    EXPECT_EQ(zel::syscfg_set("S1_P", "1"), 0);
    EXPECT_EQ(zel::syscfg_set("S2_OL", "0"), 0);
    EXPECT_EQ(zel::syscfg_set("S1_P", "0"), 0);
    EXPECT_LT(ms_since(t0), 100);
    EXPECT_EQ(zel::syscfg_held_writes(), 2u);
    // The loop takes each reply and sends the next write: S1_P again, as it
    // changed after it went out, in its place ahead of S2_OL.
    ASSERT_TRUE(run_until_written());
    EXPECT_EQ(fake.requests(), (std::vector<std::string>{"S1_P=1", "S1_P=0", "S2_OL=0"}));
    EXPECT_FALSE(zel::syscfg_store_down());
    EXPECT_EQ(zel::timers_run(), -1) << "nothing left to wait for";
}

TEST_F(Syscfg, AStoreThatAnswersLateCountsAsDown) {
    zel::syscfg_loop_started();
    zel::test::log_capture log;
    fake_store fake(root(), {{"!OK", 200}, {"!OK"}, {"!OK"}});
    EXPECT_EQ(zel::syscfg_set("S1_P", "1"), 0);
    advance(zel::SYSCFG_WAIT_MS); // past the deadline before the reply came
    EXPECT_TRUE(zel::syscfg_store_down());
    EXPECT_EQ(log.count(": configuration store does not answer: "), 1);
    // Down: the next write is queued, not sent.
    EXPECT_EQ(zel::syscfg_set("S2_P", "1"), 0);
    EXPECT_EQ(zel::syscfg_held_writes(), 2u);
    // The late reply shows the store answers: the queue goes out in order.
    ASSERT_TRUE(fake.wait_answered(1));
    ASSERT_TRUE(run_until_written());
    EXPECT_FALSE(zel::syscfg_store_down());
    EXPECT_EQ(fake.requests(), (std::vector<std::string>{"S1_P=1", "S1_P=1", "S2_P=1"}));
    EXPECT_EQ(log.count(": configuration store answers again, 2 held write(s) written"), 1);
    EXPECT_EQ(log.count(": configuration store does not answer: "), 1);
}

TEST_F(Syscfg, LateRepliesAreMatchedInOrder) {
    zel::syscfg_loop_started();
    zel::test::log_capture log;
    // A stopped store: it takes the requests into its queue and answers
    // nothing until it is resumed.
    const int store = go_down_with("S1_P", "1");
    advance(zel::SYSCFG_PROBE_MS); // one probe (the same write) joins the queue
    char buf[64];
    std::vector<std::string> queued;
    sockaddr_un from{};
    socklen_t from_len = sizeof from;
    for (ssize_t n; (n = ::recvfrom(store, buf, sizeof buf, MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &from_len)) > 0;)
        queued.emplace_back(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(queued, (std::vector<std::string>{"S1_P=1", "S1_P=1"}));
    // Resumed: it answers both. They are the replies to the requests given up
    // on, not to the write that goes out next, which it refuses.
    for (std::size_t i = 0; i < queued.size(); ++i)
        ::sendto(store, "!OK", 3, 0, reinterpret_cast<const sockaddr*>(&from), from_len);
    ASSERT_TRUE(run_until([&] {
        return ::recv(store, buf, sizeof buf, MSG_DONTWAIT) > 0; // the write again
    }));
    EXPECT_EQ(zel::syscfg_held_writes(), 1u);
    ::sendto(store, "!", 1, 0, reinterpret_cast<const sockaddr*>(&from), from_len);
    ASSERT_TRUE(run_until_written());
    EXPECT_EQ(log.count(": configuration store refused the write of S1_P"), 1);
    EXPECT_EQ(log.count(": configuration store answers again, 1 held write(s) written"), 1);
    ::close(store);
}

// The test as the store: takes the next request queued on its socket,
// waiting for the loop to send it, and answers it with reply (none: silent).
struct hand_store {
    int fd;
    sockaddr_un client{};
    socklen_t client_len = sizeof client;
    std::string take() {
        char buf[zel::SYSCFG_BUF_SIZE];
        client_len = sizeof client;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&client), &client_len);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    void answer(const char* reply) const {
        ::sendto(fd, reply, std::strlen(reply), 0, reinterpret_cast<const sockaddr*>(&client),
                 client_len);
    }
};

TEST_F(Syscfg, AFlushInterruptedBySilenceGoesOnInOrder) {
    zel::syscfg_loop_started();
    zel::test::log_capture log;
    hand_store store{go_down_with("A", "1")};
    EXPECT_EQ(zel::syscfg_set("B", "1"), 0);
    EXPECT_EQ(zel::syscfg_set("C", "1"), 0);
    std::vector<std::string> seen;
    // Takes and answers the next request once the loop has sent it.
    const auto next = [&](const char* reply) {
        std::string r;
        EXPECT_TRUE(run_until([&] { return !(r = store.take()).empty(); }));
        seen.push_back(r);
        if (reply != nullptr)
            store.answer(reply);
    };
    next("!OK");   // the request given up on: the store answers again
    next("!OK");   // A, written
    next(nullptr); // B: silent again
    ASSERT_TRUE(run_until([] { return zel::syscfg_held_writes() == 2; }));
    advance(zel::SYSCFG_WAIT_MS);
    EXPECT_TRUE(zel::syscfg_store_down());
    EXPECT_EQ(zel::syscfg_set("A", "0"), 0); // changed again: after C now
    store.answer("!OK");                     // the reply B was given up on
    next("!OK");                             // B again
    next("!OK");                             // C
    next("!OK");                             // A's new value
    ASSERT_TRUE(run_until_written());
    EXPECT_EQ(seen, (std::vector<std::string>{"A=1", "A=1", "B=1", "B=1", "C=1", "A=0"}));
    EXPECT_EQ(log.count(": configuration store does not answer: "), 1);
    EXPECT_EQ(log.count(": configuration store answers again, 3 held write(s) written"), 1);
    ::close(store.fd);
}

TEST_F(Syscfg, HeldWritesKeepTheLatestValueInTheOrderOfFirstChange) {
    zel::syscfg_loop_started();
    const int silent = go_down_with("S1_OL", "0");
    const char* writes[][2] = {{"S1_P", "0"}, {"S2_OL", "0"}, {"S1_OL", "1"}, {"S1_P", "1"},
                               {"S3_P", "1"}, {"S2_OL", "1"}, {"S1_OL", "0"}};
    for (const auto& w : writes)
        EXPECT_EQ(zel::syscfg_set(w[0], w[1]), 0) << w[0];
    EXPECT_EQ(zel::syscfg_held_writes(), 4u);
    // Another store takes the place of the silent one: the next probe finds
    // it and writes what was queued, the latest values in the order of first change.
    remove_store_socket(silent);
    std::this_thread::sleep_for(20ms); // a new socket file: made at another moment
    fake_store fake(root(), {{"!OK"}, {"!OK"}, {"!OK"}, {"!OK"}});
    advance(zel::SYSCFG_PROBE_MS);
    ASSERT_TRUE(run_until_written());
    EXPECT_FALSE(zel::syscfg_store_down());
    EXPECT_EQ(fake.requests(),
              (std::vector<std::string>{"S1_OL=0", "S1_P=1", "S2_OL=1", "S3_P=1"}));
    EXPECT_EQ(zel::timers_run(), -1) << "the client's timer stops once all is written";
}

TEST_F(Syscfg, DownStoreIsAskedAtMostOnceASecondAndNeverWaitedFor) {
    zel::syscfg_loop_started();
    // The store never reads: the requests stay in its queue.
    const int silent = bound_socket(store_path());
    const auto t0 = clock_type::now();
    EXPECT_EQ(zel::syscfg_set("K", "v"), 0);
    for (int i = 0; i < 40; ++i) {
        advance(250);
        EXPECT_EQ(zel::syscfg_set("S1_OL", i % 2 == 0 ? "0" : "1"), 0);
    }
    EXPECT_LT(ms_since(t0), 300) << "nothing waits at all";
    EXPECT_TRUE(zel::syscfg_store_down());
    EXPECT_EQ(zel::syscfg_held_writes(), 2u);
    // What reached the store: the write, then a probe a second until a few
    // wait in its queue; after that one each SYSCFG_PROBE_SLOW_MS.
    int datagrams = 0;
    char buf[64];
    while (::recv(silent, buf, sizeof buf, MSG_DONTWAIT) >= 0)
        ++datagrams;
    EXPECT_GE(datagrams, 2);
    EXPECT_LE(datagrams, zel::SYSCFG_PROBES_QUEUED_MAX);
    ::close(silent);
}

TEST_F(Syscfg, HeldWritesAreBoundedToTheSlotStateKeys) {
    zel::syscfg_loop_started();
    zel::test::log_capture log;
    const int silent = go_down_with("S1_P", "1");
    for (int slot = 1; slot <= 128; ++slot) {
        char keys[2][16];
        std::snprintf(keys[0], sizeof keys[0], "S%d_P", slot);
        std::snprintf(keys[1], sizeof keys[1], "S%d_OL", slot);
        for (const char* key : keys) {
            zel::syscfg_set(key, "1");
            zel::syscfg_set(key, "0");
        }
    }
    EXPECT_EQ(zel::syscfg_held_writes(), zel::SYSCFG_HELD_MAX);
    EXPECT_EQ(log.count("not held"), 0);
    // Beyond them: refused with a line, never an overflow.
    EXPECT_EQ(zel::syscfg_set("OTHER", "1"), -1);
    EXPECT_EQ(zel::syscfg_set("S1_P", std::string(60, 'x').c_str()), -1);
    EXPECT_EQ(zel::syscfg_held_writes(), zel::SYSCFG_HELD_MAX);
    EXPECT_EQ(log.count(": write of OTHER not held for the configuration store: no room"), 1);
    EXPECT_EQ(log.count(": write of S1_P not held for the configuration store: no room"), 1);
    ::close(silent);
}

TEST_F(Syscfg, StoreThatStoppedReadingDoesNotBlockTheSend) {
    zel::syscfg_loop_started();
    const int stuck = bound_socket(store_path());
    const int filler = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    const sockaddr_un a = unix_addr(store_path());
    int queued = 0;
    while (queued < 10000 && ::sendto(filler, "?x", 2, MSG_DONTWAIT,
                                      reinterpret_cast<const sockaddr*>(&a), sizeof a) > 0)
        ++queued;
    ASSERT_EQ(errno, EAGAIN) << "queued " << queued;
    const auto t0 = clock_type::now();
    EXPECT_EQ(zel::syscfg_set("S1_P", "1"), 0);
    EXPECT_LT(ms_since(t0), 100);
    EXPECT_TRUE(zel::syscfg_store_down()); // a full queue counts as no answer
    EXPECT_EQ(zel::syscfg_held_writes(), 1u);
    ::close(filler);
    ::close(stuck);
}

TEST_F(Syscfg, WritesWhileAKnownStoreIsGoneReachItWhenItIsBack) {
    zel::syscfg_loop_started();
    {
        running_store store(root());
        EXPECT_EQ(zel::syscfg_set("S4_P", "1"), 0);
        ASSERT_TRUE(run_until_written());
    }                                           // the store ends and takes its socket with it
    EXPECT_EQ(zel::syscfg_set("S4_P", "0"), 0); // the environment, as without a store
    EXPECT_EQ(zel::syscfg_set("S4_OL", "1"), 0);
    EXPECT_STREQ(std::getenv("S4_P"), "0");
    EXPECT_STREQ(std::getenv("S4_OL"), "1");
    EXPECT_FALSE(zel::syscfg_store_down()); // a failed send does not wait
    EXPECT_EQ(zel::syscfg_held_writes(), 2u);
    advance(zel::SYSCFG_PROBE_MS); // still gone: kept
    EXPECT_EQ(zel::syscfg_held_writes(), 2u);
    {
        running_store store(root());
        advance(zel::SYSCFG_PROBE_MS);
        ASSERT_TRUE(run_until_written());
        EXPECT_EQ(stored("S4_P"), "0");
        EXPECT_EQ(stored("S4_OL"), "1");
    }
    EXPECT_EQ(zel::timers_run(), -1);
    ::unsetenv("S4_P");
    ::unsetenv("S4_OL");
}

TEST_F(Syscfg, WritesMadeBeforeAnyStoreReachItWhenItAppears) {
    zel::test::log_capture log;
    // Start-up without a store: the environment is the configuration, and
    // the write is kept for a store that appears later.
    EXPECT_EQ(zel::syscfg_set("S1_P", "1"), 0);
    EXPECT_STREQ(std::getenv("S1_P"), "1");
    EXPECT_EQ(log.count(": configuration store cannot be reached: "), 1);
    zel::syscfg_loop_started();
    EXPECT_EQ(zel::syscfg_set("S1_OL", "1"), 0);
    EXPECT_STREQ(std::getenv("S1_OL"), "1");
    EXPECT_EQ(zel::syscfg_held_writes(), 2u);
    advance(zel::SYSCFG_PROBE_MS); // still none: kept, tried once a second
    EXPECT_EQ(zel::syscfg_held_writes(), 2u);
    running_store store(root());
    advance(zel::SYSCFG_PROBE_MS);
    ASSERT_TRUE(run_until_written());
    EXPECT_EQ(stored("S1_P"), "1");
    EXPECT_EQ(stored("S1_OL"), "1");
    EXPECT_EQ(log.count(": configuration store answers again, 2 held write(s) written"), 1);
    EXPECT_EQ(zel::timers_run(), -1);
    ::unsetenv("S1_P");
    ::unsetenv("S1_OL");
}

TEST_F(Syscfg, AnswersAgainOnlyAfterARealReply) {
    zel::syscfg_loop_started();
    zel::test::log_capture log;
    // A store that stopped answering and then went away entirely: no wait,
    // the environment again, the writes kept for its return; and no word of
    // it answering while nothing answered.
    const int silent = go_down_with("S9_P", "1");
    remove_store_socket(silent);
    advance(zel::SYSCFG_PROBE_MS); // finds it gone
    EXPECT_FALSE(zel::syscfg_store_down());
    EXPECT_STREQ(std::getenv("S9_P"), "1");
    EXPECT_EQ(zel::syscfg_set("S9_P", "0"), 0);
    EXPECT_STREQ(std::getenv("S9_P"), "0");
    for (int i = 0; i < 3; ++i)
        advance(zel::SYSCFG_PROBE_MS);
    EXPECT_EQ(zel::syscfg_held_writes(), 1u);
    EXPECT_EQ(log.count("answers again"), 0) << log.text();
    running_store store(root());
    advance(zel::SYSCFG_PROBE_MS);
    ASSERT_TRUE(run_until_written());
    EXPECT_EQ(stored("S9_P"), "0");
    EXPECT_EQ(log.count(": configuration store answers again, 1 held write(s) written"), 1);
    ::unsetenv("S9_P");
}

TEST_F(Syscfg, ReadsOnceTheLoopRunsNeverWait) {
    ::setenv("ZEL_TEST_SYSCFG_F", "env", 1);
    zel::syscfg_loop_started();
    // Without a store, the environment, as at start-up.
    EXPECT_STREQ(zel::syscfg_get("ZEL_TEST_SYSCFG_F"), "env");
    // With one, nothing: the store is not even asked.
    const int silent = bound_socket(store_path());
    const auto t0 = clock_type::now();
    EXPECT_EQ(zel::syscfg_get("ZEL_TEST_SYSCFG_F"), nullptr);
    EXPECT_LT(ms_since(t0), 100);
    char buf[64];
    EXPECT_LT(::recv(silent, buf, sizeof buf, MSG_DONTWAIT), 0);
    ::close(silent);
    ::unsetenv("ZEL_TEST_SYSCFG_F");
}

} // namespace
