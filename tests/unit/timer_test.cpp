// Timers on a hand-driven clock: due-time arithmetic, firing order and ties,
// counts, drift, and callbacks that stop, restart or destroy their own timer.
#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// The clock the timers read: set by the tests, optionally advanced on every read.
struct timespec g_now;
long g_step_ns = 0;
int g_reads = 0;

void fake_clock(struct timespec* now) {
    ++g_reads;
    *now = g_now;
    g_now.tv_nsec += g_step_ns;
    while (g_now.tv_nsec >= 1000000000) {
        g_now.tv_nsec -= 1000000000;
        ++g_now.tv_sec;
    }
}

void set_now(long sec, long usec) {
    g_now.tv_sec = sec;
    g_now.tv_nsec = usec * 1000;
}

// Advances the clock by whole milliseconds.
void advance_ms(long ms) {
    g_now.tv_nsec += ms * 1000000;
    g_now.tv_sec += g_now.tv_nsec / 1000000000;
    g_now.tv_nsec %= 1000000000;
}

// A timer whose callback records its name and then runs an optional action.
struct probe {
    std::vector<std::string>* fired;
    std::string name;
    std::function<void(probe&)> action;
    zel::timer* t = nullptr;
};

void probe_cb(void* user) {
    auto* p = static_cast<probe*>(user);
    p->fired->push_back(p->name);
    if (p->action)
        p->action(*p);
}

class Timers : public ::testing::Test {
  protected:
    void SetUp() override {
        set_now(1000, 0);
        g_step_ns = 0;
        g_reads = 0;
        zel::timer_set_clock(fake_clock);
    }
    void TearDown() override {
        for (auto& p : probes_)
            zel::timer_destroy(p.t);
        EXPECT_EQ(zel::timers_run(), -1) << "a test left a timer armed";
        zel::timer_set_clock(nullptr);
    }
    probe& make(const std::string& name, std::uint32_t period_ms,
                std::function<void(probe&)> action = {}) {
        probes_.push_back(probe{&fired_, name, std::move(action)});
        probe& p = probes_.back();
        p.t = zel::timer_create(period_ms, &p, probe_cb, "probe_cb");
        return p;
    }
    // Stable addresses: probes hand their own address to their timer.
    std::deque<probe> probes_;
    std::vector<std::string> fired_;
};

TEST_F(Timers, NoTimerArmedReturnsMinusOne) {
    EXPECT_EQ(zel::timers_run(), -1);
    probe& p = make("a", 10);
    EXPECT_EQ(zel::timers_run(), -1); // created but not armed
    EXPECT_EQ(zel::timer_stop(p.t), -1);
    EXPECT_TRUE(fired_.empty());
}

TEST_F(Timers, DueTimeArithmetic) {
    struct {
        long sec, usec;
        std::uint32_t period;
        std::int32_t due_sec, due_usec;
    } cases[] = {
        {100, 700000, 500, 101, 200000},  // carried into the seconds
        {100, 500000, 500, 100, 1000000}, // exactly one million stays as it is
        {100, 0, 2500, 102, 500000},      {100, 999999, 999, 101, 998999},
        {100, 1500000, 20, 100, 20000}, // a clock microsecond part above one million counts as 0
        {100, 250, 0, 100, 250},
    };
    probe& p = make("a", 0);
    for (const auto& c : cases) {
        set_now(c.sec, c.usec);
        p.t->period_ms = c.period;
        ASSERT_EQ(zel::timer_start(p.t, 1), 0);
        ASSERT_NE(p.t->firing, nullptr);
        EXPECT_EQ(p.t->firing->timer, p.t);
        EXPECT_EQ(p.t->firing->due_sec, c.due_sec) << c.sec << " " << c.usec << " + " << c.period;
        EXPECT_EQ(p.t->firing->due_usec, c.due_usec) << c.sec << " " << c.usec << " + " << c.period;
    }
    EXPECT_EQ(zel::timer_stop(p.t), 0);
}

// A wait that counts from an earlier moment: the first firing is due the
// period after it; a moment ahead counts as now; repetitions drift from the
// firing as usual.
TEST_F(Timers, StartSinceAnEarlierMoment) {
    struct {
        std::int64_t since_us; // against a clock at 100 s 2,000 us
        std::int32_t due_sec, due_usec;
    } cases[] = {
        {100002000, 100, 32000}, // now
        {99998500, 100, 28500},  // 3.5 ms ago, across the second
        {100500000, 100, 32000}, // ahead: now
        {99000000, 99, 30000},   // longer ago than the period: already due
        {-5, 0, 30000},          // before the clock began: its start
    };
    probe& p = make("a", 30);
    for (const auto& c : cases) {
        set_now(100, 2000);
        ASSERT_EQ(zel::timer_start_since(p.t, 1, c.since_us), 0);
        EXPECT_EQ(p.t->firing->due_sec, c.due_sec) << c.since_us;
        EXPECT_EQ(p.t->firing->due_usec, c.due_usec) << c.since_us;
    }
    // Due already: it fires in the next pass, and a repeating one goes on
    // from that pass.
    set_now(100, 2000);
    ASSERT_EQ(zel::timer_start_since(p.t, -1, 99000000), 0);
    EXPECT_EQ(zel::timers_run(), 30);
    EXPECT_EQ(fired_.size(), 1u);
    zel::timer_stop(p.t);
}

TEST_F(Timers, ResultIsWholeMillisecondsFromThePassTime) {
    probe& p = make("a", 500);
    set_now(100, 700000); // due at 101 s 200,000 us
    zel::timer_start(p.t, 1);
    set_now(100, 900000);
    EXPECT_EQ(zel::timers_run(), 300); // the borrowed second
    set_now(101, 199200);
    EXPECT_EQ(zel::timers_run(), 0); // 800 us away: rounded down to 0, nothing fired
    EXPECT_TRUE(fired_.empty());
    set_now(101, 0);
    EXPECT_EQ(zel::timers_run(), 200);
    set_now(101, 200000);
    EXPECT_EQ(zel::timers_run(), -1);
    EXPECT_EQ(fired_, std::vector<std::string>{"a"});

    // A microsecond part of exactly one million counts against the pass time as it is.
    p.t->period_ms = 500;
    set_now(100, 500000); // due at 100 s 1,000,000 us
    zel::timer_start(p.t, 1);
    set_now(100, 999999);
    EXPECT_EQ(zel::timers_run(), 0);
    set_now(99, 0);
    EXPECT_EQ(zel::timers_run(), 2000);
    zel::timer_stop(p.t);
}

TEST_F(Timers, OrderAndTies) {
    probe& a = make("a", 100);
    probe& b = make("b", 50);
    probe& c = make("c", 100);
    probe& d = make("d", 150);
    for (probe* p : {&a, &d, &b, &c})
        zel::timer_start(p->t, 1);
    EXPECT_EQ(zel::timers_run(), 50);
    advance_ms(200);
    EXPECT_EQ(zel::timers_run(), -1);
    // Earliest first; a and c are due together and c, armed later, goes first.
    EXPECT_EQ(fired_, (std::vector<std::string>{"b", "c", "a", "d"}));
}

TEST_F(Timers, RestartDropsTheOldFiring) {
    probe& p = make("a", 100);
    zel::timer_start(p.t, 1);
    advance_ms(50);
    zel::timer_start(p.t, 1); // now due at +150
    advance_ms(50);
    EXPECT_EQ(zel::timers_run(), 50);
    EXPECT_TRUE(fired_.empty());
    advance_ms(50);
    EXPECT_EQ(zel::timers_run(), -1);
    EXPECT_EQ(fired_.size(), 1u);
}

TEST_F(Timers, CountThreeFiresThreeTimes) {
    probe& p = make("a", 10);
    zel::timer_start(p.t, 3);
    for (int i = 0; i < 5; ++i) {
        advance_ms(10);
        zel::timers_run();
    }
    EXPECT_EQ(fired_.size(), 3u);
    EXPECT_EQ(p.t->firing, nullptr);
    EXPECT_EQ(zel::timer_stop(p.t), -1);
}

// A start without a count fires once; TIMER_REPEAT fires every period until
// stopped.
TEST_F(Timers, StartFiresOnceUnlessARepeatIsAskedFor) {
    probe& once = make("once", 10);
    probe& rep = make("rep", 10);
    zel::timer_start(once.t);
    zel::timer_start(rep.t, zel::TIMER_REPEAT);
    for (int i = 0; i < 3; ++i) {
        advance_ms(10);
        zel::timers_run();
    }
    EXPECT_EQ(fired_, (std::vector<std::string>{"rep", "once", "rep", "rep"}));
    EXPECT_EQ(once.t->firing, nullptr);
    EXPECT_EQ(zel::timer_stop(rep.t), 0);
}

// A handler that starts its one-shot timer again fires in the same order, on
// the same clock, as one that stops its repeating timer first and then starts
// it again: ties among equal due times included.
TEST_F(Timers, OneShotRestartsKeepTheOrderOfStopFirstRepeats) {
    std::vector<std::vector<std::string>> runs;
    for (const bool repeating : {true, false}) {
        fired_.clear();
        std::vector<probe*> ps;
        for (int i = 0; i < 4; ++i) {
            // Each handler runs again after 10 or 20 ms, three times in all.
            ps.push_back(&make(std::to_string(i), 10, [repeating, i, n = 0](probe& self) mutable {
                if (repeating)
                    zel::timer_stop(self.t);
                if (++n < 3) {
                    self.t->period_ms = (n + i) % 2 == 0 ? 10 : 20;
                    zel::timer_start(self.t, repeating ? zel::TIMER_REPEAT : 1);
                }
            }));
        }
        for (probe* p : ps)
            zel::timer_start(p->t, repeating ? zel::TIMER_REPEAT : 1);
        for (int ms = 0; ms < 100; ms += 5) {
            advance_ms(5);
            zel::timers_run();
        }
        EXPECT_EQ(zel::timers_pending(), 0);
        runs.push_back(fired_);
    }
    EXPECT_EQ(runs[0].size(), 12u);
    EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(Timers, CountsZeroAndNegativeRepeat) {
    for (int count : {zel::TIMER_REPEAT, 0, -7}) {
        fired_.clear();
        probe& p = make("a", 10);
        zel::timer_start(p.t, count);
        for (int i = 0; i < 5; ++i) {
            advance_ms(10);
            EXPECT_EQ(zel::timers_run(), 10);
        }
        EXPECT_EQ(fired_.size(), 5u) << "count " << count;
        EXPECT_EQ(zel::timer_stop(p.t), 0);
    }
}

TEST_F(Timers, StopInsideOwnCallback) {
    int one_shot_result = 99;
    int repeating_result = 99;
    probe& once = make("once", 10, [&](probe& p) { one_shot_result = zel::timer_stop(p.t); });
    probe& rep = make("rep", 10, [&](probe& p) { repeating_result = zel::timer_stop(p.t); });
    zel::timer_start(once.t, 1);
    zel::timer_start(rep.t, -1);
    advance_ms(10);
    EXPECT_EQ(zel::timers_run(), -1);
    EXPECT_EQ(one_shot_result, -1);
    EXPECT_EQ(repeating_result, 0);
    advance_ms(100);
    zel::timers_run();
    EXPECT_EQ(fired_.size(), 2u);
}

TEST_F(Timers, StartInsideOwnCallbackReplacesTheRepetition) {
    probe& p = make("a", 10, [](probe& self) {
        self.t->period_ms = 40;
        zel::timer_start(self.t, 1);
    });
    zel::timer_start(p.t, -1);
    advance_ms(10);
    EXPECT_EQ(zel::timers_run(), 40);
    advance_ms(40);
    EXPECT_EQ(zel::timers_run(), 40); // re-armed again by the callback
    zel::timer_stop(p.t);
    EXPECT_EQ(fired_.size(), 2u);
}

TEST_F(Timers, DestroyInsideOwnCallback) {
    for (int count : {1, -1}) {
        fired_.clear();
        probe& p = make("a", 10, [](probe& self) {
            zel::timer_destroy(self.t);
            self.t = nullptr;
        });
        probe& other = make("b", 10);
        zel::timer_start(other.t, 1);
        zel::timer_start(p.t, count); // fires first: armed last
        advance_ms(10);
        EXPECT_EQ(zel::timers_run(), -1);
        EXPECT_EQ(fired_, (std::vector<std::string>{"a", "b"}));
    }
}

TEST_F(Timers, CallbackMayStopAnotherDueTimer) {
    probe& b = make("b", 10);
    probe& a = make("a", 10, [&](probe&) { zel::timer_stop(b.t); });
    zel::timer_start(b.t, 1);
    zel::timer_start(a.t, 1);
    advance_ms(10);
    EXPECT_EQ(zel::timers_run(), -1);
    EXPECT_EQ(fired_, std::vector<std::string>{"a"});
}

TEST_F(Timers, RepetitionsReuseTheirFiringAndDrift) {
    probe& p = make("a", 100);
    zel::timer_start(p.t, -1);
    const zel::timer_firing* first = p.t->firing;
    // Processed 50 ms late: the next firing is measured from then.
    advance_ms(150);
    EXPECT_EQ(zel::timers_run(), 100);
    EXPECT_EQ(p.t->firing, first);
    advance_ms(99);
    EXPECT_EQ(zel::timers_run(), 1);
    advance_ms(1);
    EXPECT_EQ(zel::timers_run(), 100);
    EXPECT_EQ(p.t->firing, first);
    EXPECT_EQ(fired_.size(), 2u);
    zel::timer_stop(p.t);
}

TEST_F(Timers, OneClockReadPerPassPlusOnePerRearm) {
    probe& a = make("a", 100);
    probe& b = make("b", 100);
    probe& c = make("c", 100);
    zel::timer_start(a.t, -1);
    zel::timer_start(b.t, -1);
    zel::timer_start(c.t, 1);
    // From here every read moves the clock on by 1 ms.
    advance_ms(100);
    g_step_ns = 1000000;
    g_reads = 0;
    // The pass reads +100; a and b re-arm at +101 and +102; c is released.
    EXPECT_EQ(zel::timers_run(), 101);
    EXPECT_EQ(g_reads, 3);
    EXPECT_EQ(fired_.size(), 3u);
    // A firing that falls due while the pass runs waits for the next pass.
    g_step_ns = 0; // the clock now stands at +103 ms
    zel::timer_stop(a.t);
    zel::timer_stop(b.t);
    probe& late = make("late", 1);
    probe& arm = make("arm", 0, [&](probe&) {
        advance_ms(5);
        zel::timer_start(late.t, 1);
    });
    zel::timer_start(arm.t, 1);
    EXPECT_EQ(zel::timers_run(), 6); // late is due 6 ms after the pass time
    EXPECT_EQ(fired_.back(), "arm");
    advance_ms(1);
    EXPECT_EQ(zel::timers_run(), -1);
    EXPECT_EQ(fired_.back(), "late");
}

// A timer held inside its owner's record: set up in place, armed without a
// firing record of its own making, torn down with the record.
TEST_F(Timers, InPlaceTimerLivesInItsOwner) {
    struct owner {
        int fired = 0;
        zel::timer t;
    } o;
    zel::timer_setup(
        &o.t, 30, &o, [](void* u) { ++static_cast<owner*>(u)->fired; }, "owner_cb");
    EXPECT_EQ(o.t.firing, nullptr);
    EXPECT_EQ(zel::timer_stop(&o.t), -1);
    ASSERT_EQ(zel::timer_start(&o.t, 2), 0);
    EXPECT_EQ(o.t.firing, &o.t.pending);
    EXPECT_EQ(o.t.pending.timer, &o.t);
    advance_ms(30);
    EXPECT_EQ(zel::timers_run(), 30);
    advance_ms(30);
    EXPECT_EQ(zel::timers_run(), -1);
    EXPECT_EQ(o.fired, 2);
    EXPECT_EQ(o.t.firing, nullptr);
    zel::timer_start(&o.t, -1);
    EXPECT_EQ(zel::timers_pending(), 1);
    zel::timer_teardown(&o.t);
    EXPECT_EQ(zel::timers_pending(), 0);
    zel::timer_teardown(nullptr);
}

// Many timers armed, re-armed and stopped at random against a model of the
// rule: the earlier due time first, and among equal due times the most
// recently armed first. Periods from a small set make ties common. Every
// third timer is relaxed: relaxed and on-time timers keep one order.
TEST_F(Timers, HeapKeepsOrderAndTiesUnderChurn) {
    std::mt19937 rng(14);
    constexpr int N = 300;
    std::vector<probe*> ps;
    for (int i = 0; i < N; ++i) {
        ps.push_back(&make(std::to_string(i), 0));
        if (i % 3 == 0)
            zel::timer_relax(ps.back()->t);
    }
    struct model {
        std::int64_t due_us = -1; // -1: disarmed
        std::uint64_t armed = 0;
    };
    std::vector<model> m(N);
    std::uint64_t arming = 0;
    std::int64_t now_us = 1000LL * 1000000;
    for (int round = 0; round < 4000; ++round) {
        const int i = static_cast<int>(rng() % N);
        if (rng() % 4 == 0) {
            EXPECT_EQ(zel::timer_stop(ps[i]->t), m[i].due_us < 0 ? -1 : 0);
            m[i].due_us = -1;
        } else {
            ps[i]->t->period_ms = static_cast<std::uint32_t>(rng() % 8) * 5;
            ASSERT_EQ(zel::timer_start(ps[i]->t, 1), 0);
            m[i] = {now_us + ps[i]->t->period_ms * 1000LL, ++arming};
        }
        if (rng() % 50 == 0) {
            // Every now and then the clock moves on by a few hundred microseconds.
            const long step = static_cast<long>(rng() % 700);
            g_now.tv_nsec += step * 1000;
            g_now.tv_sec += g_now.tv_nsec / 1000000000;
            g_now.tv_nsec %= 1000000000;
            now_us += step;
        }
    }
    std::vector<int> expect;
    for (int i = 0; i < N; ++i)
        if (m[i].due_us >= 0)
            expect.push_back(i);
    std::sort(expect.begin(), expect.end(), [&](int a, int b) {
        if (m[a].due_us != m[b].due_us)
            return m[a].due_us < m[b].due_us;
        return m[a].armed > m[b].armed;
    });
    EXPECT_EQ(zel::timers_pending(), static_cast<int>(expect.size()));
    advance_ms(100);
    EXPECT_EQ(zel::timers_run(), -1);
    std::vector<std::string> names;
    for (int i : expect)
        names.push_back(std::to_string(i));
    EXPECT_EQ(fired_, names);
}

// The loop's sleep: to the first grid point at or after the next due time,
// measured from a fresh reading of the clock.
TEST_F(Timers, WakeOnTheGrid) {
    EXPECT_EQ(zel::timers_wake_us(1000), -1);
    probe& p = make("a", 30);
    struct {
        long arm_usec; // the clock's microseconds when armed (second 100)
        long now_usec; // and when the loop asks
        std::int64_t grid;
        std::int64_t expect;
    } cases[] = {
        {0, 0, 1000, 30000}, // due on a grid point: no later
        {1, 0, 1000, 31000}, // one microsecond after: the next point
        {999, 0, 1000, 31000},      {999, 30500, 1000, 500},
        {250, 31000, 1000, 0},      // past the point already: no wait
        {250, 0, 1, 30250},         // a grid of 1 us is the exact due time
        {250, 0, 0, 30250},         // and so is none
        {250, 5000, 4000, 27000},   // due 30,250 -> 32,000
        {999999, 0, 1000, 1030000}, // due 101 s 29,999 us -> 101 s 30,000 us
    };
    for (const auto& c : cases) {
        set_now(100, c.arm_usec);
        zel::timer_start(p.t, 1);
        set_now(100, c.now_usec);
        EXPECT_EQ(zel::timers_wake_us(c.grid), c.expect) << c.arm_usec << " " << c.now_usec;
    }
    zel::timer_stop(p.t);
}

// Timers due at scattered microseconds of one millisecond: the wake-up at the
// grid point finds them all due and fires them in one pass, in due-time order
// with the tie rule; none of them is due after the wake-up.
TEST_F(Timers, OneWakeUpServesAGridStep) {
    const long arm_usec[] = {100, 900, 400, 400, 999, 1};
    std::vector<probe*> ps;
    for (std::size_t i = 0; i < std::size(arm_usec); ++i) {
        ps.push_back(&make(std::to_string(i), 20));
        set_now(200, arm_usec[i]);
        zel::timer_start(ps.back()->t, 1);
    }
    set_now(200, 0);
    const std::int64_t wait = zel::timers_wake_us(1000);
    EXPECT_EQ(wait, 21000);
    set_now(200, 20000); // the head is due at 20,001 us: not yet
    EXPECT_EQ(zel::timers_run(), 0);
    EXPECT_TRUE(fired_.empty());
    set_now(200, wait);
    EXPECT_EQ(zel::timers_run(), -1);
    EXPECT_EQ(fired_, (std::vector<std::string>{"5", "0", "3", "2", "1", "4"}));
}

// A relaxed timer wakes the loop only when its slack runs out, at the last
// grid point within it; an on-time timer due before then brings the wake-up
// forward, and that pass fires both in due-time order.
TEST_F(Timers, RelaxedTimerWaitsForAWakeUpWithinItsSlack) {
    probe& lax = make("relaxed", 30);
    probe& exact = make("on time", 31);
    zel::timer_relax(lax.t);
    struct {
        bool with_exact;    // the on-time timer armed too, at the same moment
        std::int64_t slack; // the relaxed timers' slack
        std::int64_t expect;
    } cases[] = {
        {false, 2000, 32000}, // due 30,250: the last 500 us point within 2 ms
        {false, 0, 30500},    // no slack: the first point at or after the due time
        {false, 100, 30500},  // a slack shorter than a step: the same
        {true, 2000, 31500},  // the on-time timer (due 31,250) comes first
        {true, 100, 30500},
    };
    for (const auto& c : cases) {
        set_now(100, 250);
        zel::timer_start(lax.t, 1);
        if (c.with_exact)
            zel::timer_start(exact.t, 1);
        set_now(100, 0);
        EXPECT_EQ(zel::timers_wake_us(500, 0, c.slack), c.expect) << c.with_exact << " " << c.slack;
        zel::timer_stop(lax.t);
        zel::timer_stop(exact.t);
    }
    set_now(100, 250);
    zel::timer_start(exact.t, 1);
    zel::timer_start(lax.t, 1);
    set_now(100, 31500);
    EXPECT_EQ(zel::timers_run(), -1);
    EXPECT_EQ(fired_, (std::vector<std::string>{"relaxed", "on time"}));
    // Relaxing an armed timer changes nothing: it stays on time.
    zel::timer_start(exact.t, 1);
    zel::timer_relax(exact.t);
    EXPECT_EQ(zel::timers_wake_us(500, 0, 2000), 31000);
    zel::timer_stop(exact.t);
}

} // namespace
