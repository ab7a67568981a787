// Scheduled reboot: which settings arm the check and with what period, when
// the time-of-day check reboots, and the reboot command started without
// holding up the caller. Timers run on a hand-set monotonic clock and the
// time-of-day check reads a hand-set wall clock in UTC.
#include "runtime/syscfg.h"
#include "runtime/timer.h"
#include "service/auto_reboot.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using zel::test::log_capture;
using zel::test::temp_dir;

struct timespec g_mono {
    1000, 0
};
std::time_t g_wall = 0;

void fake_mono(struct timespec* now) {
    *now = g_mono;
}
std::time_t fake_wall() {
    return g_wall;
}

// 2024-01-01 00:00:00 UTC plus the time of day.
std::time_t at(int h, int m, int s) {
    return 1704067200 + h * 3600 + m * 60 + s;
}

void set_or_unset(const char* key, const char* value) {
    if (value != nullptr)
        ::setenv(key, value, 1);
    else
        ::unsetenv(key);
}

constexpr const char* REBOOT_LINE = "  machine_reboot(): auto_reboot.cpp: ";

class AutoReboot : public ::testing::Test {
  protected:
    void SetUp() override {
        // As in the service: ended children are reaped by the system.
        old_sigchld_ = std::signal(SIGCHLD, SIG_IGN);
        // No store socket under the root: settings come from the environment,
        // and there is no reboot command unless a test makes one.
        ::setenv("ZEL_SIM_ROOT", root_.path().c_str(), 1);
        zel::syscfg_reset_for_tests();
        ::unsetenv("AUTO_REBOOT");
        ::unsetenv("REBOOT_TIME");
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        g_mono = {1000, 0};
        zel::timer_set_clock(fake_mono);
        zel::auto_reboot_set_time_source(fake_wall);
    }
    void TearDown() override {
        zel::auto_reboot_reset_for_tests();
        zel::auto_reboot_set_time_source(nullptr);
        zel::timer_set_clock(nullptr);
        zel::syscfg_reset_for_tests();
        ::unsetenv("AUTO_REBOOT");
        ::unsetenv("REBOOT_TIME");
        ::unsetenv("ZEL_SIM_ROOT");
        std::signal(SIGCHLD, old_sigchld_);
    }

    void init(const char* auto_reboot, const char* reboot_time) {
        set_or_unset("AUTO_REBOOT", auto_reboot);
        set_or_unset("REBOOT_TIME", reboot_time);
        zel::auto_reboot_init();
    }

    // Moves the monotonic clock on and runs what is due; returns the wait
    // until the next firing (-1: nothing armed).
    int advance(std::int64_t ms) {
        const std::int64_t ns = g_mono.tv_nsec + (ms % 1000) * 1000000;
        g_mono.tv_sec += static_cast<time_t>(ms / 1000 + ns / 1000000000);
        g_mono.tv_nsec = static_cast<long>(ns % 1000000000);
        return zel::timers_run();
    }

    temp_dir root_;
    log_capture log_;
    void (*old_sigchld_)(int) = SIG_DFL;
};

TEST_F(AutoReboot, OnlyAutoRebootMissingOrZeroLeavesItOff) {
    struct row {
        const char* auto_reboot;
        bool armed;
    };
    const row rows[] = {{nullptr, false}, {"0", false}, {"1", true},
                        {"", true},       {"00", true}, {"no", true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.auto_reboot ? r.auto_reboot : "(missing)");
        init(r.auto_reboot, nullptr);
        EXPECT_EQ(zel::timers_run(), r.armed ? 40000 : -1);
        zel::auto_reboot_reset_for_tests();
    }
}

TEST_F(AutoReboot, ClockModeRebootsOnlyInItsMinuteAndThenStaysStopped) {
    struct row {
        const char* reboot_time; // null: missing
        std::time_t miss;        // a check here only re-arms
        std::time_t hit;         // a check here reboots
    };
    const row rows[] = {
        {nullptr, at(3, 59, 50), at(4, 0, 30)},
        {"", at(4, 1, 0), at(4, 0, 0)},
        {"23:59", at(23, 58, 59), at(23, 59, 10)},
        {"25:30", at(1, 30, 0), at(4, 30, 0)},   // hour above 23: 4
        {"3:75", at(4, 15, 0), at(3, 0, 20)},    // minute above 59: 0
        {"4:", at(4, 1, 0), at(4, 0, 0)},        // no digits: 0
        {"268:5", at(4, 5, 0), at(12, 5, 0)},    // low 8 bits of 268: 12
        {"12:300", at(12, 0, 0), at(12, 44, 0)}, // low 8 bits of 300: 44
        {"-1:30", at(23, 30, 0), at(4, 30, 0)},  // 255: 4
        {"12:00", at(11, 59, 25), at(12, 0, 5)}, // checks 40 s apart
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.reboot_time ? r.reboot_time : "(missing)");
        log_.clear();
        init("1", r.reboot_time);

        g_wall = r.miss;
        EXPECT_EQ(advance(40000), 40000); // re-armed for ever
        EXPECT_EQ(advance(40000), 40000);
        EXPECT_EQ(log_.count(REBOOT_LINE), 0) << log_.text();

        g_wall = r.hit;
        EXPECT_EQ(advance(40000), -1); // rebooted: nothing armed any more
        EXPECT_EQ(log_.count(REBOOT_LINE), 1) << log_.text();
        EXPECT_EQ(log_.count(": It is time to reboot!"), 1) << log_.text();

        EXPECT_EQ(advance(40LL * 24 * 3600 * 1000), -1);
        EXPECT_EQ(log_.count(REBOOT_LINE), 1);
        zel::auto_reboot_reset_for_tests();
    }
}

TEST_F(AutoReboot, IntervalModeRebootsOnceAfterThePeriod) {
    struct row {
        const char* reboot_time;
        std::int64_t period_ms;
        bool bounded; // the too-long value is logged
    };
    const row rows[] = {
        {"90", 5400000, false},
        {"30", 3600000, false},
        {"0", 3600000, false},
        {"letters", 3600000, false},
        {"-5", 3600000, false},
        {"61", 3660000, false},
        {"35791", 2147460000, false},
        {"35792", 2147483647, true},
        {"99999999999999999999", 2147483647, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.reboot_time);
        log_.clear();
        init("1", r.reboot_time);
        EXPECT_EQ(log_.count("  auto_reboot_init(): auto_reboot.cpp: "), r.bounded ? 1 : 0)
            << log_.text();
        if (r.bounded) {
            EXPECT_NE(log_.text().find(std::string(": REBOOT_TIME ") + r.reboot_time +
                                       " minutes is beyond the longest timer period, "
                                       "bounded to 2147483647 ms\n"),
                      std::string::npos)
                << log_.text();
        }

        g_wall = at(4, 0, 0); // the time of day plays no part
        EXPECT_EQ(zel::timers_run(), r.period_ms);
        EXPECT_EQ(advance(r.period_ms - 1), 1);
        EXPECT_EQ(log_.count(REBOOT_LINE), 0);
        EXPECT_EQ(advance(1), -1);
        EXPECT_EQ(log_.count(": It is time to reboot!"), 1) << log_.text();
        EXPECT_EQ(advance(r.period_ms * 2), -1);
        EXPECT_EQ(log_.count(REBOOT_LINE), 1);
        zel::auto_reboot_reset_for_tests();
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(AutoReboot, RebootCommandRunsWithoutHoldingUpTheCaller) {
    // A reboot command that records its pid, argument count and environment,
    // then takes its time.
    const std::string root = root_.path();
    ASSERT_EQ(::mkdir((root + "/sbin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/var").c_str(), 0755), 0);
    const std::string script = root + "/sbin/reboot";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n"
               "echo \"$$ $# $ZEL_SIM_ROOT\" >> \"$ZEL_SIM_ROOT/var/reboot.log\"\n"
               "exec sleep 5\n";
    }
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

    const auto t0 = std::chrono::steady_clock::now();
    zel::machine_reboot();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(log_.count(": It is time to reboot!"), 1) << log_.text();

    // The command runs on its own; wait for its line.
    const std::string record = root + "/var/reboot.log";
    std::string line;
    for (int i = 0; i < 500 && line.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        line = read_file(record);
    }
    std::istringstream fields(line);
    long pid = 0;
    int argc = -1;
    std::string seen_root;
    fields >> pid >> argc >> seen_root;
    ASSERT_GT(pid, 0) << line;
    EXPECT_EQ(argc, 0) << line;         // no arguments beyond the name
    EXPECT_EQ(seen_root, root) << line; // environment passed on unchanged
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
}

} // namespace
