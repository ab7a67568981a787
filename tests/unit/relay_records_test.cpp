// A channel's window of received sequence numbers and its resend slots, with
// the time given by hand.
#include "service/relay_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <utility>

namespace zel {
namespace {

constexpr std::int64_t T0 = 1'000'000;

class Window : public ::testing::Test {
  protected:
    void SetUp() override { recv_window_clear(w_); }
    // What the relay does with a packet: true when it is delivered.
    bool arrive(std::uint32_t seq, std::int64_t at) {
        recv_window_expire(w_, at);
        if (recv_window_has(w_, seq))
            return false;
        overflows_ += recv_window_add(w_, seq, at) ? 1 : 0;
        return true;
    }
    recv_window w_{};
    int overflows_ = 0;
};

TEST_F(Window, ARepeatWithinTwoSecondsIsDroppedAndAcceptedAfter) {
    const struct {
        std::int64_t at; // ms after the first copy
        bool delivered;
    } rows[] = {
        {0, true},    {20, false},   {1000, false}, {1999, false},
        {2000, true}, {2001, false}, {3999, false}, {4000, true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(arrive(77, T0 + r.at), r.delivered) << r.at;
    EXPECT_EQ(overflows_, 0);
    EXPECT_EQ(w_.count, 1);
}

TEST_F(Window, RecordsOlderThanTwoSecondsAreForgottenOnTheNextLook) {
    for (std::uint32_t seq = 1; seq <= 10; ++seq)
        ASSERT_TRUE(arrive(seq, T0 + 100 * seq));
    recv_window_expire(w_, T0 + 2500); // seqs that came at 100 .. 500 ms are 2 s old
    EXPECT_EQ(w_.count, 5);
    for (std::uint32_t seq = 1; seq <= 10; ++seq)
        EXPECT_EQ(recv_window_has(w_, seq), seq > 5) << seq;
    recv_window_expire(w_, T0 + 3000);
    EXPECT_EQ(w_.count, 0);
}

// More distinct seqs within 2 s than the window holds: the oldest is
// forgotten early, the newest RECV_WINDOW_SIZE stay exact.
TEST_F(Window, OverflowForgetsTheOldestAndKeepsTheNewest) {
    for (std::uint32_t seq = 0; seq < RECV_WINDOW_SIZE; ++seq)
        ASSERT_TRUE(arrive(1000 + seq, T0 + seq));
    EXPECT_EQ(overflows_, 0);
    EXPECT_FALSE(arrive(1000, T0 + 100)) << "the oldest is still there at a full window";
    EXPECT_TRUE(arrive(5000, T0 + 100));
    EXPECT_EQ(overflows_, 1);
    EXPECT_EQ(w_.count, RECV_WINDOW_SIZE);
    EXPECT_TRUE(arrive(1000, T0 + 101)) << "forgotten early: its repeat gets through";
    EXPECT_FALSE(arrive(5000, T0 + 102));
    for (std::uint32_t seq = 2; seq < RECV_WINDOW_SIZE; ++seq)
        EXPECT_FALSE(arrive(1000 + seq, T0 + 103)) << seq;
}

// A flood of distinct seqs: the window never holds more than its size, and
// the last RECV_WINDOW_SIZE seqs of the flood are still recognised.
TEST_F(Window, AFloodStaysWithinTheWindow) {
    std::int64_t at = T0;
    for (std::uint32_t seq = 0; seq < 100000; ++seq, at += seq % 4 == 0 ? 1 : 0)
        ASSERT_TRUE(arrive(seq * 7919u, at));
    EXPECT_EQ(w_.count, RECV_WINDOW_SIZE);
    for (std::uint32_t seq = 100000 - RECV_WINDOW_SIZE; seq < 100000; ++seq)
        EXPECT_TRUE(recv_window_has(w_, seq * 7919u)) << seq;
    EXPECT_FALSE(recv_window_has(w_, (100000 - RECV_WINDOW_SIZE - 1) * 7919u));
    static_assert(sizeof(recv_window) <= 400, "a small fixed part of each channel");
}

// Against a plain list of (seq, time): any order of seqs, with repeats and
// seqs that share their place in the index, gives the same answers.
TEST_F(Window, AgreesWithAPlainListThroughRandomTraffic) {
    std::mt19937 rng(12345);
    std::deque<std::pair<std::uint32_t, std::int64_t>> model;
    std::int64_t at = T0;
    for (int i = 0; i < 200000; ++i) {
        at += static_cast<std::int64_t>(rng() % 4 == 0 ? rng() % 400 : rng() % 3);
        // Few distinct values: repeats and index collisions are common.
        const std::uint32_t seq = rng() % 3 == 0 ? static_cast<std::uint32_t>(rng() % 48) << 26
                                                 : static_cast<std::uint32_t>(rng() % 96);
        while (!model.empty() && at - model.front().second >= RECV_WINDOW_MS)
            model.pop_front();
        const bool seen = std::any_of(model.begin(), model.end(),
                                      [seq](const auto& m) { return m.first == seq; });
        if (!seen) {
            if (model.size() == RECV_WINDOW_SIZE)
                model.pop_front();
            model.emplace_back(seq, at);
        }
        ASSERT_EQ(arrive(seq, at), !seen) << "step " << i << " seq " << seq;
        ASSERT_EQ(w_.count, model.size()) << "step " << i;
    }
}

// The records keep 32 bits of the clock: a window spanning its wrap still
// expires on time, and one left alone for 2^32 ms forgets everything.
TEST_F(Window, TheClocksLow32BitsWrapping) {
    const std::int64_t wrap = std::int64_t{1} << 32;
    EXPECT_TRUE(arrive(1, wrap - 1000));
    EXPECT_TRUE(arrive(2, wrap + 500));
    EXPECT_FALSE(arrive(1, wrap + 999));
    EXPECT_TRUE(arrive(1, wrap + 1000));
    EXPECT_FALSE(arrive(2, wrap + 2499));
    EXPECT_TRUE(arrive(9, 3 * wrap + 5));
    EXPECT_TRUE(arrive(9, 4 * wrap + 5)) << "exactly 2^32 ms later: not a repeat";
}

TEST(ResendSlots, SmallestFreeSlotThatHoldsThePacket) {
    resend_slots s{};
    resend_slots_init(s, nullptr, [](void*) {});
    const struct {
        std::size_t length;
        int slot; // -1: none
    } takes[] = {
        {32, 0}, {300, 3}, {40, 1}, {64, 2}, {32, -1}, {65, -1}, {513, -1},
    };
    for (const auto& t : takes) {
        rsmsg* r = resend_slot_take(s, t.length);
        EXPECT_EQ(r, t.slot < 0 ? nullptr : &s.slot[static_cast<std::size_t>(t.slot)]) << t.length;
    }
    EXPECT_EQ(resend_slots_busy(s), RESEND_SLOTS);
    resend_slot_free(&s.slot[3]);
    EXPECT_EQ(resend_slot_take(s, 32), &s.slot[3]) << "a small packet takes the large slot last";
    resend_slot_free(&s.slot[1]);
    resend_slot_free(&s.slot[3]);
    EXPECT_EQ(resend_slot_take(s, PACKET_MAX), &s.slot[3]);
    EXPECT_EQ(resend_slots_busy(s), RESEND_SLOTS - 1);
    // Each copy has room of its own inside the store.
    for (std::size_t i = 0; i + 1 < s.slot.size(); ++i)
        EXPECT_EQ(s.slot[i].copy + s.slot[i].capacity, s.slot[i + 1].copy);
    EXPECT_EQ(s.slot.back().copy + s.slot.back().capacity, s.store.data() + s.store.size());
    EXPECT_EQ(s.slot[0].resend_timer.period_ms,
              static_cast<std::uint32_t>(timing_ms(T_UDP_REPEAT)));
    EXPECT_EQ(s.slot[0].resend_timer.user, &s.slot[0]);
}

} // namespace
} // namespace zel
