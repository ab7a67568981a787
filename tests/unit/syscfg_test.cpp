// The configuration store client against the real store on a thread and against
// scripted fake stores that record the raw request datagrams.
#include "runtime/syscfg.h"
#include "runtime/timer.h"
#include "sim/cfgstore.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

// The hand-set clock the store client reads, for its once-a-second probes and
// for the deadline of each wait. Standing still, it leaves each wait for a
// reply its whole 500 ms of real time.
std::int64_t g_hand_ms = 0;
void hand_clock(timespec* now) {
    now->tv_sec = static_cast<time_t>(g_hand_ms / 1000);
    now->tv_nsec = static_cast<long>(g_hand_ms % 1000) * 1000000;
}

class Syscfg : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("ZEL_SIM_ROOT", dir_.path().c_str(), 1);
        ::mkdir((dir_.path() + "/tmp").c_str(), 0755);
        g_hand_ms = 100000;
        zel::timer_set_clock(hand_clock);
        zel::syscfg_reset_for_tests();
        zel::syscfg_loop_started(); // the service's running state; start-up has its own test
    }
    void TearDown() override {
        zel::syscfg_reset_for_tests();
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
    // A store socket that never reads: the first request goes unanswered and
    // the store counts as down. The socket is closed and its file removed.
    void go_down_with(const char* key) {
        const int silent = bound_socket(store_path());
        EXPECT_EQ(zel::syscfg_get(key), nullptr);
        EXPECT_TRUE(zel::syscfg_store_down());
        ::close(silent);
        ::unlink(store_path().c_str());
    }

  private:
    zel::test::temp_dir dir_;
};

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

TEST_F(Syscfg, NoReplyEndsTheWaitAndLaterRequestsDoNotWait) {
    zel::test::log_capture log;
    // Unanswered; then the probe (the held write) and, once the store is seen
    // to answer, the held write and the read.
    fake_store fake(root(), {{}, {"!OK"}, {"!OK"}, {">after"}});
    auto t0 = clock_type::now();
    EXPECT_EQ(zel::syscfg_get("K"), nullptr);
    EXPECT_GE(ms_since(t0), zel::SYSCFG_WAIT_MS - 50);
    EXPECT_LT(ms_since(t0), zel::SYSCFG_WAIT_MS + 1000);
    EXPECT_TRUE(zel::syscfg_store_down());
    EXPECT_EQ(log.count("  store_stopped_answering(): syscfg.cpp: "), 1);

    // Down: neither a write nor a read waits or even asks.
    t0 = clock_type::now();
    EXPECT_EQ(zel::syscfg_set("K", "v"), -1);
    EXPECT_EQ(zel::syscfg_get("K"), nullptr);
    EXPECT_LT(ms_since(t0), 100);
    EXPECT_EQ(zel::syscfg_held_writes(), 1u);

    // A second later a request asks again, without waiting for the answer.
    g_hand_ms += zel::SYSCFG_PROBE_MS;
    t0 = clock_type::now();
    EXPECT_EQ(zel::syscfg_get("K"), nullptr);
    EXPECT_LT(ms_since(t0), 100);
    ASSERT_TRUE(fake.wait_answered(1)); // the answer comes
    g_hand_ms += zel::SYSCFG_PROBE_MS / 2;
    EXPECT_EQ(zel::syscfg_get("K"), nullptr); // not yet a second since the last ask
    g_hand_ms += zel::SYSCFG_PROBE_MS / 2;
    // Answered: the held write goes out first, then the request as usual.
    EXPECT_STREQ(zel::syscfg_get("K"), "after");
    EXPECT_FALSE(zel::syscfg_store_down());
    EXPECT_EQ(zel::syscfg_held_writes(), 0u);
    EXPECT_EQ(log.count(": configuration store answers again, 1 held write(s) written"), 1);
    EXPECT_EQ(fake.requests(), (std::vector<std::string>{"?K", "K=v", "K=v", "?K"}));
}

TEST_F(Syscfg, LateReplyIsNotTakenForTheNextRequest) {
    fake_store fake(root(), {{">stale", zel::SYSCFG_WAIT_MS + 200}, {">fresh"}});
    EXPECT_EQ(zel::syscfg_get("A"), nullptr);
    ASSERT_TRUE(fake.wait_answered(1)); // the late reply arrives
    // The late reply shows the store answers again; it is not the answer to B.
    g_hand_ms += zel::SYSCFG_PROBE_MS;
    EXPECT_STREQ(zel::syscfg_get("B"), "fresh");
    EXPECT_FALSE(zel::syscfg_store_down());
}

TEST_F(Syscfg, StartUpWaitsForEveryRequestAndHoldsUnansweredWrites) {
    zel::syscfg_reset_for_tests(); // start-up: the loop is not running yet
    zel::test::log_capture log;
    // A store that misses one request, then answers again.
    fake_store fake(root(), {{}, {"!OK"}, {">2"}, {"!OK"}});
    EXPECT_EQ(zel::syscfg_set("S1_OL", "0"), -1);
    EXPECT_TRUE(zel::syscfg_store_down());
    EXPECT_EQ(zel::syscfg_held_writes(), 1u);
    // No second has passed, yet start-up asks again: the held write, then the read.
    EXPECT_STREQ(zel::syscfg_get("PWD2"), "2");
    EXPECT_FALSE(zel::syscfg_store_down());
    EXPECT_EQ(zel::syscfg_held_writes(), 0u);
    // Once the loop runs, a silent store is no longer waited for.
    zel::syscfg_loop_started();
    EXPECT_EQ(zel::syscfg_set("S1_P", "1"), 0);
    EXPECT_EQ(fake.requests(), (std::vector<std::string>{"S1_OL=0", "S1_OL=0", "?PWD2", "S1_P=1"}));
    EXPECT_EQ(log.count(": configuration store does not answer: "), 1);
    EXPECT_EQ(log.count(": configuration store answers again, 1 held write(s) written"), 1);
}

TEST_F(Syscfg, StartUpWithAStoppedStoreWaitsOncePerRequestAndLogsOnce) {
    zel::syscfg_reset_for_tests();
    zel::test::log_capture log;
    const int silent = bound_socket(store_path());
    const auto t0 = clock_type::now();
    zel::syscfg_set("S1_OL", "0");
    zel::syscfg_get("PWD2");
    zel::syscfg_get("RST2");
    // One bounded wait each (the held write's or the request's own), as the
    // service always did at start-up; the silence is logged once.
    EXPECT_GE(ms_since(t0), 3 * zel::SYSCFG_WAIT_MS - 150);
    EXPECT_LT(ms_since(t0), 3 * zel::SYSCFG_WAIT_MS + 1000);
    EXPECT_EQ(log.count(": configuration store does not answer: "), 1);
    EXPECT_EQ(zel::syscfg_held_writes(), 1u);
    ::close(silent);
}

TEST_F(Syscfg, DownStoreIsAskedAtMostOnceASecondAndNeverWaitedFor) {
    // The store never reads: its queue fills, later sends find no room.
    const int silent = bound_socket(store_path());
    const auto t0 = clock_type::now();
    EXPECT_EQ(zel::syscfg_get("K"), nullptr);
    for (int i = 0; i < 40; ++i) {
        g_hand_ms += 250;
        zel::timers_run();
        zel::syscfg_set("S1_OL", i % 2 == 0 ? "0" : "1");
        zel::syscfg_get("K");
    }
    // One bounded wait, then none: not a wait per request or per probe.
    EXPECT_LT(ms_since(t0), zel::SYSCFG_WAIT_MS + 400);
    EXPECT_TRUE(zel::syscfg_store_down());
    EXPECT_EQ(zel::syscfg_held_writes(), 1u);
    // Count what reached the store: the first request and one probe a second.
    int datagrams = 0;
    char buf[64];
    while (::recv(silent, buf, sizeof buf, MSG_DONTWAIT) >= 0)
        ++datagrams;
    EXPECT_GE(datagrams, 2);
    EXPECT_LE(datagrams, 1 + 40 * 250 / zel::SYSCFG_PROBE_MS);
    ::close(silent);
}

TEST_F(Syscfg, HeldWritesKeepTheLatestValueInTheOrderOfFirstChange) {
    go_down_with("K");
    const char* writes[][2] = {{"S1_OL", "0"}, {"S1_P", "0"}, {"S2_OL", "0"}, {"S1_OL", "1"},
                               {"S1_P", "1"},  {"S3_P", "1"}, {"S2_OL", "1"}, {"S1_OL", "0"}};
    for (const auto& w : writes)
        EXPECT_EQ(zel::syscfg_set(w[0], w[1]), -1) << w[0];
    EXPECT_EQ(zel::syscfg_held_writes(), 4u);
    // The store is back: the probe timer finds it and writes what was held.
    fake_store fake(root(), {{"!OK"}, {"!OK"}, {"!OK"}, {"!OK"}, {"!OK"}});
    advance(zel::SYSCFG_PROBE_MS); // asks with the first held write
    ASSERT_TRUE(fake.wait_answered(1));
    advance(zel::SYSCFG_PROBE_MS); // sees the answer, writes in order
    EXPECT_FALSE(zel::syscfg_store_down());
    EXPECT_EQ(zel::syscfg_held_writes(), 0u);
    EXPECT_EQ(fake.requests(),
              (std::vector<std::string>{"S1_OL=0", "S1_OL=0", "S1_P=1", "S2_OL=1", "S3_P=1"}));
    EXPECT_EQ(zel::timers_run(), -1) << "the probe timer stops once all is written";
}

TEST_F(Syscfg, HeldWritesLeftByAnInterruptedFlushGoOutInTheirOrderWhenTheStoreIsBack) {
    zel::test::log_capture log;
    go_down_with("K");
    for (const char* w : {"S1_OL=0", "S1_P=0", "S2_OL=0", "S3_P=0", "S1_OL=1"}) {
        const std::string kv = w;
        const auto eq = kv.find('=');
        EXPECT_EQ(zel::syscfg_set(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str()), -1);
    }
    ASSERT_EQ(zel::syscfg_held_writes(), 4u);
    // The store answers the probe and the first held write, then falls silent
    // on the second; once back it answers the probe and everything after it.
    fake_store fake(root(), {{"!OK"}, {"!OK"}, {}, {"!OK"}, {"!OK"}, {"!OK"}, {"!OK"}, {"!OK"}});
    advance(zel::SYSCFG_PROBE_MS); // probes with the first held write
    ASSERT_TRUE(fake.wait_answered(1));
    advance(zel::SYSCFG_PROBE_MS); // sees the answer; the flush stops at the silent write
    EXPECT_TRUE(zel::syscfg_store_down());
    EXPECT_EQ(zel::syscfg_held_writes(), 3u);
    // Meanwhile one held key changes again and a new one comes: the first
    // keeps its place, the new one goes last.
    EXPECT_EQ(zel::syscfg_set("S4_OL", "1"), -1);
    EXPECT_EQ(zel::syscfg_set("S2_OL", "1"), -1);
    EXPECT_EQ(zel::syscfg_held_writes(), 4u);
    advance(zel::SYSCFG_PROBE_MS); // probes with what is now the first held write
    ASSERT_TRUE(fake.wait_answered(3));
    advance(zel::SYSCFG_PROBE_MS); // back: the rest, in the order of first change
    EXPECT_FALSE(zel::syscfg_store_down());
    EXPECT_EQ(zel::syscfg_held_writes(), 0u);
    EXPECT_EQ(fake.requests(),
              (std::vector<std::string>{"S1_OL=1", "S1_OL=1", "S1_P=0", "S1_P=0", "S1_P=0",
                                        "S2_OL=1", "S3_P=0", "S4_OL=1"}));
    EXPECT_EQ(log.count(": configuration store answers again, 4 held write(s) written"), 1)
        << log.text();
    EXPECT_EQ(zel::timers_run(), -1) << "the probe timer stops once all is written";
}

TEST_F(Syscfg, HeldWritesAreBoundedToTheSlotStateKeys) {
    zel::test::log_capture log;
    go_down_with("K");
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
    zel::syscfg_set("OTHER", "1");
    zel::syscfg_set("S1_P", std::string(60, 'x').c_str());
    EXPECT_EQ(zel::syscfg_held_writes(), zel::SYSCFG_HELD_MAX);
    EXPECT_EQ(log.count(": write of OTHER not held for the configuration store: no room"), 1);
    EXPECT_EQ(log.count(": write of S1_P not held for the configuration store: no room"), 1);
}

TEST_F(Syscfg, WritesWhileAKnownStoreIsGoneReachItWhenItIsBack) {
    {
        running_store store(root());
        EXPECT_EQ(zel::syscfg_set("S4_P", "1"), 0);
    }                                           // the store ends and takes its socket with it
    EXPECT_EQ(zel::syscfg_set("S4_P", "0"), 0); // the environment, as without a store
    EXPECT_EQ(zel::syscfg_set("S4_OL", "1"), 0);
    EXPECT_STREQ(std::getenv("S4_P"), "0");
    EXPECT_FALSE(zel::syscfg_store_down()); // a failed send does not wait
    EXPECT_EQ(zel::syscfg_held_writes(), 2u);
    advance(zel::SYSCFG_PROBE_MS); // still gone: kept
    EXPECT_EQ(zel::syscfg_held_writes(), 2u);
    {
        running_store store(root());
        advance(zel::SYSCFG_PROBE_MS);
        EXPECT_EQ(zel::syscfg_held_writes(), 0u);
        EXPECT_STREQ(zel::syscfg_get("S4_P"), "0");
        EXPECT_STREQ(zel::syscfg_get("S4_OL"), "1");
    }
    EXPECT_EQ(zel::timers_run(), -1);
    ::unsetenv("S4_P");
    ::unsetenv("S4_OL");
}

TEST_F(Syscfg, WithoutAnyStoreNothingIsHeld) {
    EXPECT_EQ(zel::syscfg_set("ZEL_TEST_SYSCFG_E", "1"), 0);
    EXPECT_EQ(zel::syscfg_held_writes(), 0u);
    EXPECT_FALSE(zel::syscfg_store_down());
    EXPECT_EQ(zel::timers_run(), -1) << "no probe timer without a store";
    ::unsetenv("ZEL_TEST_SYSCFG_E");
}

TEST_F(Syscfg, StoreStoppedThenGoneFallsBackAtOnce) {
    // A store that stopped answering and then went away entirely: no wait,
    // the environment again, held writes kept for its return.
    const int silent = bound_socket(store_path());
    EXPECT_EQ(zel::syscfg_set("S9_P", "1"), -1);
    EXPECT_TRUE(zel::syscfg_store_down());
    ::close(silent);
    ::unlink(store_path().c_str());
    ::setenv("ZEL_TEST_SYSCFG_F", "env", 1);
    g_hand_ms += zel::SYSCFG_PROBE_MS;
    const auto t0 = clock_type::now();
    EXPECT_STREQ(zel::syscfg_get("ZEL_TEST_SYSCFG_F"), "env"); // the probe finds it gone
    EXPECT_FALSE(zel::syscfg_store_down());
    EXPECT_LT(ms_since(t0), 100);
    EXPECT_EQ(zel::syscfg_held_writes(), 1u);
    ::unsetenv("ZEL_TEST_SYSCFG_F");
    ::unsetenv("S9_P");
}

TEST_F(Syscfg, OtherSendersAreIgnored) {
    // The bound checked here is one of real time: this case runs on the real clock.
    zel::timer_set_clock(nullptr);
    fake_store fake(root(), {{">real", 0, 0}, {"!OK", 0, 0}, {std::nullopt, 0, 350}});
    EXPECT_STREQ(zel::syscfg_get("K"), "real");
    EXPECT_EQ(zel::syscfg_set("K", "v"), 0);
    // A stray datagram late in the wait does not extend it.
    const auto t0 = clock_type::now();
    EXPECT_EQ(zel::syscfg_get("K"), nullptr);
    EXPECT_LT(ms_since(t0), zel::SYSCFG_WAIT_MS + 250);
}

// The wait for a reply ends by the process clock: a test that puts in its own
// clock controls it, as it does every timer. This clock moves a whole wait on
// at every reading, so the wait is over the first time it is looked at.
std::int64_t g_leap_ms = 0;
void leaping_clock(timespec* now) {
    g_leap_ms += zel::SYSCFG_WAIT_MS;
    now->tv_sec = static_cast<time_t>(g_leap_ms / 1000);
    now->tv_nsec = static_cast<long>(g_leap_ms % 1000) * 1000000;
}

TEST_F(Syscfg, TheWaitForAReplyIsMeasuredOnTheProcessClock) {
    zel::timer_set_clock(leaping_clock);
    const int silent = bound_socket(store_path());
    const auto t0 = clock_type::now();
    EXPECT_EQ(zel::syscfg_get("K"), nullptr);
    EXPECT_LT(ms_since(t0), zel::SYSCFG_WAIT_MS / 2);
    EXPECT_TRUE(zel::syscfg_store_down());
    char buf[64];
    EXPECT_EQ(::recv(silent, buf, sizeof buf, MSG_DONTWAIT), 2); // "?K" was sent
    ::close(silent);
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
        // Every request tries the store again.
        running_store store(root());
        EXPECT_EQ(zel::syscfg_get("ZEL_TEST_SYSCFG_A"), nullptr);
    }
    ::unsetenv("ZEL_TEST_SYSCFG_A");
    ::unsetenv("ZEL_TEST_SYSCFG_B");
}

TEST_F(Syscfg, StoreThatStoppedReadingDoesNotBlockTheSend) {
    const std::string path = root() + "/tmp/.syscfg-server";
    const int stuck = bound_socket(path);
    const int filler = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    const sockaddr_un a = unix_addr(path);
    int queued = 0;
    while (queued < 10000 && ::sendto(filler, "?x", 2, MSG_DONTWAIT,
                                      reinterpret_cast<const sockaddr*>(&a), sizeof a) > 0)
        ++queued;
    ASSERT_EQ(errno, EAGAIN) << "queued " << queued;
    ::setenv("ZEL_TEST_SYSCFG_C", "env", 1);
    const auto t0 = clock_type::now();
    EXPECT_STREQ(zel::syscfg_get("ZEL_TEST_SYSCFG_C"), "env");
    EXPECT_LT(ms_since(t0), zel::SYSCFG_WAIT_MS + 1000);
    ::unsetenv("ZEL_TEST_SYSCFG_C");
    ::close(filler);
    ::close(stuck);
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
    char buf[256] = {};
    const ssize_t n = ::pread(out, buf, sizeof buf - 1, 0);
    ::close(out);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
              std::string("unix_bind(): ") + std::strerror(EMFILE) + "\n");
    ::unsetenv("ZEL_TEST_SYSCFG_D");
}

} // namespace
