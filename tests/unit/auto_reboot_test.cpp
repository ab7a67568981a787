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
#include <vector>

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

// 2024-01-01 00:00:00 UTC plus the time of day, on that day or days after.
std::time_t at(int h, int m, int s, int day = 0) {
    return 1704067200 + day * 86400 + h * 3600 + m * 60 + s;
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

TEST_F(AutoReboot, ClockModeRebootsInItsMinute) {
    struct row {
        const char* reboot_time; // null: missing
        std::time_t miss;        // a check here only re-arms
        std::time_t hit;         // the check after reboots
    };
    const row rows[] = {
        {nullptr, at(3, 59, 50), at(4, 0, 30)},
        {"", at(4, 1, 0), at(4, 0, 0, 1)},
        {"23:59", at(23, 58, 59), at(23, 59, 10)},
        {"25:30", at(1, 30, 0), at(4, 30, 0)},   // hour above 23: 4
        {"3:75", at(4, 15, 0), at(3, 0, 20, 1)}, // minute above 59: 0
        {"4:", at(4, 1, 0), at(4, 0, 0, 1)},     // no digits: 0
        {"268:5", at(4, 5, 0), at(12, 5, 0)},    // low 8 bits of 268: 12
        {"12:300", at(12, 0, 0), at(12, 44, 0)}, // low 8 bits of 300: 44
        {"-1:30", at(23, 30, 0), at(4, 30, 0, 1)}, // 255: 4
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
        // Rebooted: from now on the timer only looks once a minute whether
        // the system is still up.
        EXPECT_EQ(advance(40000), 60000);
        EXPECT_EQ(log_.count(REBOOT_LINE), 1) << log_.text();
        EXPECT_EQ(log_.count(": It is time to reboot!"), 1) << log_.text();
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
        EXPECT_EQ(log_.count("  auto_reboot_init(): settings.cpp: "), r.bounded ? 1 : 0)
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
        EXPECT_EQ(advance(1), 60000); // then it looks once a minute
        EXPECT_EQ(log_.count(": It is time to reboot!"), 1) << log_.text();
        EXPECT_EQ(log_.count(REBOOT_LINE), 1);
        zel::auto_reboot_reset_for_tests();
    }
}

// The check compares the local time of this check with the previous one's:
// a reboot minute passed in between reboots, on the same day or over
// midnight, also when the clock was stepped over it; a clock stepped back,
// or on by days, passes none. The first check reboots in the minute only.
TEST_F(AutoReboot, ClockModeRebootsWhenItsMinuteWasPassedSinceTheLastCheck) {
    struct check {
        std::time_t wall;
        bool reboots;
    };
    struct row {
        const char* name;
        const char* reboot_time;
        std::vector<check> checks; // 40 s apart on the timer's clock
    };
    const row rows[] = {
        {"stepped over the minute", "4:00", {{at(3, 59, 50), false}, {at(4, 5, 0), true}}},
        {"stepped over an hour", "4:30", {{at(3, 59, 50), false}, {at(6, 0, 0), true}}},
        {"the minute at midnight", "0:00", {{at(23, 59, 50), false}, {at(0, 0, 30, 1), true}}},
        {"the minute before midnight, stepped over it", "23:59",
         {{at(23, 58, 40), false}, {at(0, 1, 0, 1), true}}},
        {"over midnight, before the minute", "4:00",
         {{at(23, 59, 50), false}, {at(0, 0, 30, 1), false}, {at(3, 59, 50, 1), false},
          {at(4, 0, 30, 1), true}}},
        {"stepped back before the minute, then reaching it", "4:00",
         {{at(4, 10, 0), false}, {at(3, 50, 0), false}, {at(3, 59, 50), false},
          {at(4, 0, 30), true}}},
        {"stepped back over the minute and midnight", "4:00",
         {{at(4, 20, 0), false}, {at(3, 0, 0), false}, {at(23, 0, 0, -1), false},
          {at(3, 59, 0), false}}},
        {"stepped on by two days", "4:00", {{at(3, 0, 0), false}, {at(5, 0, 0, 2), false}}},
        {"set for the first time", "4:00", {{0, false}, {at(4, 30, 0), false}}},
        {"the first check, after the minute", "4:00", {{at(4, 1, 0), false}, {at(4, 1, 40), false}}},
        {"the first check, in the minute", "4:00", {{at(4, 0, 59), true}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_.clear();
        init("1", r.reboot_time);
        for (std::size_t i = 0; i < r.checks.size(); ++i) {
            g_wall = r.checks[i].wall;
            EXPECT_EQ(advance(40000), r.checks[i].reboots ? 60000 : 40000) << "check " << i;
            EXPECT_EQ(log_.count(": It is time to reboot!"), r.checks[i].reboots ? 1 : 0)
                << "check " << i << "\n"
                << log_.text();
        }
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

// A reboot command under the test's root that appends "PID" to
// var/reboot.log and then runs tail (nothing, or a command such as "sleep 5").
std::string make_reboot_command(const std::string& root, const std::string& tail) {
    ::mkdir((root + "/sbin").c_str(), 0755);
    ::mkdir((root + "/var").c_str(), 0755);
    const std::string script = root + "/sbin/reboot";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n"
               "echo \"$$\" >> \"$ZEL_SIM_ROOT/var/reboot.log\"\n"
            << tail << "\n";
    }
    ::chmod(script.c_str(), 0755);
    return root + "/var/reboot.log";
}

// The pids recorded so far, waiting up to 5 s for at least `want` of them and
// for every recorded command to have ended unless it is meant to keep running.
std::vector<long> reboot_runs(const std::string& record, std::size_t want, bool ended) {
    std::vector<long> pids;
    for (int i = 0; i < 500; ++i) {
        pids.clear();
        std::istringstream in(read_file(record));
        for (long pid; in >> pid;)
            pids.push_back(pid);
        bool all_ended = true;
        for (long pid : pids)
            all_ended = all_ended && ::kill(static_cast<pid_t>(pid), 0) != 0;
        if (pids.size() >= want && (!ended || all_ended))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pids;
}

constexpr const char* IGNORED = " reboot request(s) ignored";

TEST_F(AutoReboot, RebootCommandRunsAtMostOnceAMinute) {
    const std::string record = make_reboot_command(root_.path(), "");
    struct step {
        std::int64_t after_ms; // hand-clock time since the previous request
        bool runs;
    };
    const step steps[] = {
        {0, true},      {1, false}, {10000, false},
        {49998, false}, {1, true}, // 60000 ms after the first run
        {59999, false}, {1, true},
    };
    std::size_t runs = 0;
    for (const step& s : steps) {
        advance(s.after_ms);
        log_.clear();
        zel::machine_reboot();
        runs += s.runs ? 1 : 0;
        EXPECT_EQ(log_.count(": It is time to reboot!"), s.runs ? 1 : 0) << log_.text();
        // Every run ends at once: the only reason to ignore is the minute.
        EXPECT_EQ(reboot_runs(record, runs, true).size(), runs);
    }
}

// A scheduled reboot after which the system still runs (the command failed,
// or the system did not go down) is tried again a minute after each try, in
// both modes, whatever the wall clock does meanwhile.
TEST_F(AutoReboot, ScheduledRebootIsTriedAgainOnceAMinuteWhileTheSystemRuns) {
    const std::string record = make_reboot_command(root_.path(), "exit 1");
    struct row {
        const char* reboot_time;
        std::int64_t first_ms; // when the first try is due
    };
    const row rows[] = {{"4:00", 80000}, {"61", 3660000}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.reboot_time);
        ::unlink(record.c_str());
        log_.clear();
        g_wall = at(3, 59, 50);
        init("1", r.reboot_time);
        EXPECT_EQ(advance(r.first_ms - 40000), 40000);
        g_wall = at(4, 0, 30);
        advance(40000);
        EXPECT_EQ(reboot_runs(record, 1, true).size(), 1u);
        for (std::size_t tries = 2; tries <= 4; ++tries) {
            SCOPED_TRACE(tries);
            g_wall -= 3600; // the clock stepped back over the reboot minute: no matter
            EXPECT_EQ(advance(59999), 1);
            EXPECT_EQ(reboot_runs(record, tries - 1, true).size(), tries - 1);
            EXPECT_EQ(advance(1), 60000);
            EXPECT_EQ(reboot_runs(record, tries, true).size(), tries);
        }
        EXPECT_EQ(log_.count(": It is time to reboot!"), 4) << log_.text();
        EXPECT_EQ(log_.count(IGNORED), 0) << log_.text();
        zel::auto_reboot_reset_for_tests();
    }
}

// A reboot command that has not ended is not started again: the scheduled
// reboot waits for it, then tries again at the next minute.
TEST_F(AutoReboot, ScheduledRebootWaitsForItsCommand) {
    const std::string record = make_reboot_command(root_.path(), "exec sleep 30");
    init("1", "61");
    advance(3660000);
    auto pids = reboot_runs(record, 1, false);
    ASSERT_EQ(pids.size(), 1u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(advance(60000), 60000);
    EXPECT_EQ(reboot_runs(record, 1, false).size(), 1u);
    EXPECT_EQ(log_.count(": It is time to reboot!"), 1) << log_.text();
    EXPECT_EQ(log_.count(IGNORED), 0) << log_.text();
    ASSERT_EQ(::kill(static_cast<pid_t>(pids[0]), SIGKILL), 0);
    for (int i = 0; i < 500 && ::kill(static_cast<pid_t>(pids[0]), 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    advance(60000);
    pids = reboot_runs(record, 2, false);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(log_.count(": It is time to reboot!"), 2) << log_.text();
    ::kill(static_cast<pid_t>(pids[1]), SIGKILL);
}

TEST_F(AutoReboot, RebootWhileTheCommandStillRunsIsIgnored) {
    const std::string record = make_reboot_command(root_.path(), "exec sleep 30");
    zel::machine_reboot();
    auto pids = reboot_runs(record, 1, false);
    ASSERT_EQ(pids.size(), 1u);
    advance(10 * zel::REBOOT_REPEAT_MS); // long past the minute, but it still runs
    log_.clear();
    zel::machine_reboot();
    EXPECT_EQ(log_.count(": It is time to reboot!"), 0);
    EXPECT_EQ(log_.count(std::string(REBOOT_LINE)), 1) << log_.text();
    EXPECT_EQ(log_.count(" ms ago and still running, 1 reboot request(s) ignored"), 1)
        << log_.text();
    // Once it has ended, the next request runs it again.
    ASSERT_EQ(::kill(static_cast<pid_t>(pids[0]), SIGKILL), 0);
    for (int i = 0; i < 500 && ::kill(static_cast<pid_t>(pids[0]), 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    zel::machine_reboot();
    EXPECT_EQ(log_.count(": It is time to reboot!"), 1) << log_.text();
    pids = reboot_runs(record, 2, false);
    ASSERT_EQ(pids.size(), 2u);
    ::kill(static_cast<pid_t>(pids[1]), SIGKILL);
}

TEST_F(AutoReboot, FloodOfRebootRequestsRunsTheCommandOnceAndLogsOnceASecond) {
    const std::string record = make_reboot_command(root_.path(), "");
    // 20,000 requests, 3 ms apart: one minute of requests.
    for (int i = 0; i < 20000; ++i) {
        zel::machine_reboot();
        advance(3);
    }
    EXPECT_EQ(reboot_runs(record, 1, true).size(), 1u);
    EXPECT_EQ(log_.count(": It is time to reboot!"), 1);
    // The ignored requests are counted in at most one line a second.
    const int lines = log_.count(IGNORED);
    EXPECT_GE(lines, 59);
    EXPECT_LE(lines, 61);
    long ignored = 0;
    std::istringstream in(log_.text());
    for (std::string line; std::getline(in, line);) {
        const auto end = line.find(IGNORED);
        if (end == std::string::npos)
            continue;
        const auto start = line.rfind(", ", end);
        ignored += std::stol(line.substr(start + 2, end - start - 2));
    }
    EXPECT_LE(ignored, 19999);
    EXPECT_GE(ignored, 19999 - 1000 / 3 - 1); // all but those after the last line
    // A minute after the run the next request runs the command again.
    advance(zel::REBOOT_REPEAT_MS);
    zel::machine_reboot();
    EXPECT_EQ(reboot_runs(record, 2, true).size(), 2u);
}

} // namespace
