// Lines that outside input can repeat: one a second per place, and a count of
// those left out, on a hand-set clock.
#include "runtime/log_limit.h"
#include "runtime/timer.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

using zel::test::log_capture;

std::int64_t g_now_ms = 5000;

void hand_clock(timespec* now) {
    now->tv_sec = static_cast<time_t>(g_now_ms / 1000);
    now->tv_nsec = static_cast<long>((g_now_ms % 1000) * 1000000);
}

class LogLimit : public ::testing::Test {
  protected:
    void SetUp() override {
        g_now_ms = 5000;
        zel::timer_set_clock(hand_clock);
    }
    void TearDown() override {
        zel::log_limit_reset_for_tests();
        zel::timer_reset_for_tests();
        zel::timer_set_clock(nullptr);
    }
};

zel::log_limit g_place[3];

void noisy(int channel) {
    ZEL_LOG_LIMITED(g_place[channel], "cli%d sim resetting", channel);
}

TEST_F(LogLimit, OneLineASecondPerChannelThenTheCount) {
    log_capture cap;
    for (int i = 0; i < 1000; ++i) {
        noisy(1);
        noisy(2);
    }
    EXPECT_EQ(cap.count("cli1 sim resetting"), 1);
    EXPECT_EQ(cap.count("cli2 sim resetting"), 1);
    EXPECT_EQ(cap.count("left out"), 0);

    // The flood stops: the loop's timer writes each channel's count once the
    // second is over, in the name of the same function.
    g_now_ms += 999;
    zel::timers_run();
    EXPECT_EQ(cap.count("left out"), 0);
    g_now_ms += 1 + 3; // a relaxed timer may come a little late
    zel::timers_run();
    EXPECT_EQ(cap.count("noisy(): log_limit_test.cpp: "), 4);
    EXPECT_EQ(cap.count("999 more line(s) like \"cli1 sim resetting\" left out"), 1);
    EXPECT_EQ(cap.count("999 more line(s) like \"cli2 sim resetting\" left out"), 1);
    EXPECT_EQ(zel::timers_run(), -1) << "nothing left to count: the timer is off";

    // Quiet again: the next line is written at once.
    cap.clear();
    noisy(1);
    EXPECT_EQ(cap.count("cli1 sim resetting"), 1);
    EXPECT_EQ(cap.count("left out"), 0);
}

TEST_F(LogLimit, ACountWaitingIsWrittenBeforeThePlacesNextLine) {
    log_capture cap;
    noisy(0);
    noisy(0);
    noisy(0);
    g_now_ms += 1500; // the place speaks again before the timer came
    ZEL_FAILED_LIMITED(g_place[0]);
    const std::string t = cap.text();
    const auto count_at = t.find("2 more line(s) like \"cli0 sim resetting\" left out");
    const auto failed_at = t.find("FAILED: ");
    ASSERT_NE(count_at, std::string::npos) << t;
    ASSERT_NE(failed_at, std::string::npos) << t;
    EXPECT_LT(count_at, failed_at);
    EXPECT_EQ(zel::log_limit_flush(), 0);
}

} // namespace
