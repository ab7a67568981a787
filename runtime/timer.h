// Millisecond timers fired from the event loop, and the process's one
// monotonic clock (timer_now_ms). An owner makes its timer once (timer_setup
// inside its own record, or timer_create), arms it with timer_start and
// stops it with timer_stop; the callback runs from the loop. A start fires
// once unless a repeat is asked for (TIMER_REPEAT), so a handler finds its
// timer disarmed and starts it again only when it wants another run. Pending firings
// live in one process-wide binary heap ordered by due time and, among equal
// due times, by arming order (the most recently armed first); the loop calls
// timers_run once per turn.
#pragma once

#include <cstdint>
#include <ctime>

namespace zel {

using timer_cb = void (*)(void* user);

struct timer;

// The pending firing of a timer. It is part of its timer, so arming never
// allocates; the repetitions of a timer reuse it.
struct timer_firing {
    zel::timer* timer; // the timer this firing belongs to
    // Due time on the monotonic clock. Monotonic seconds count from boot, so
    // 32 signed bits last for 68 years of uptime.
    std::int32_t due_sec;
    std::int32_t due_usec;  // 0 to 1,000,000 inclusive
    std::int32_t remaining; // firings left; 0 or negative repeats until stopped
    std::uint32_t slot;     // its place in the pending heap while armed
    std::uint64_t armed;    // arming counter: among equal due times the higher fires first
};

// A timer, made once by its owner and armed any number of times. Owners
// either hold one inside themselves (timer_setup) or have one made for them
// (timer_create).
struct timer {
    std::uint32_t period_ms; // arming (or re-arming) to firing; read afresh at every arming
    void* user;              // handed back to the callback
    timer_cb callback;       // the activity; runs on the loop thread
    timer_firing* firing;    // &pending while armed, null while disarmed
    std::uint8_t relaxed;    // 1 after timer_relax
    timer_firing pending;    // the firing's record
};

// The count of a start that fires every period until the timer is stopped.
inline constexpr int TIMER_REPEAT = -1;

// Makes t a disarmed timer in place: for timers that are part of their
// owner's record. It cannot fail. t must not be armed. The name says at the
// call site which timer this is (the handler it runs, as the service's
// timings table names it); it is not kept, and nothing matches on it.
void timer_setup(timer* t, std::uint32_t period_ms, void* user, timer_cb cb, const char* name);
// Lets a disarmed timer fire later than due, by up to the slack the loop
// gives to timers_wake_us: it rides on a wake-up the loop makes anyway rather
// than causing one of its own, and wakes the loop itself only when the slack
// runs out. For timers nobody waits on to the millisecond (records expiring,
// repeats, scans); it still never fires early and keeps its place in the
// order. Once relaxed, a timer stays so.
void timer_relax(timer* t);
// Disarms a timer made by timer_setup before its owner's record goes away;
// accepts null. Safe inside the timer's own callback.
void timer_teardown(timer* t);
// A new, disarmed timer, or null when memory is exhausted. The name as for
// timer_setup.
[[nodiscard]] timer* timer_create(std::uint32_t period_ms, void* user, timer_cb cb,
                                  const char* name);
// Arms the timer for count firings, the first period_ms from now: once by
// default, TIMER_REPEAT (or any count of 0 or less) until stopped. An armed
// timer restarts: its pending firing is dropped. 0, or -1 with the timer
// disarmed when memory is exhausted (only possible when room for the heap
// could not be made when the timer was made).
int timer_start(timer* t, int count = 1);
// The same, the first firing period_ms from since_us, a moment of the clock
// (timer_now_us) that may lie behind: for a wait that counts from when its
// cause happened rather than from when it was noticed. A moment ahead counts
// as now; a first firing already due comes in the next pass.
int timer_start_since(timer* t, int count, std::int64_t since_us);
// Disarms the timer: 0 when a firing was pending, -1 when it was not armed.
int timer_stop(timer* t);
// Disarms and frees a timer made by timer_create; accepts null. Safe inside
// the timer's own callback.
void timer_destroy(timer* t);
// Fires every firing due now; returns the whole milliseconds (rounded down)
// until the next pending firing, or -1 when no timer is armed.
int timers_run();
// How long the loop sleeps: from a fresh clock reading to the first multiple
// of grid_us of the clock at or after the next due time (0 or more), or -1
// when no timer is armed. Timers due at scattered moments within one grid
// step are served by one wake-up; none fires early, none more than a grid
// step late. A due time less than allowance_us after a grid point is woken
// for at that point while it is still ahead (a wake-up comes that late as a
// rule), else exactly at the due time; the pass still fires only what is due.
// Relaxed timers (timer_relax) are woken for at the last grid point within
// relaxed_slack_us after their due time (at the first at or after it, should
// the slack be shorter than a step); any earlier wake-up serves them.
std::int64_t timers_wake_us(std::int64_t grid_us, std::int64_t allowance_us = 0,
                            std::int64_t relaxed_slack_us = 0);

// Timers armed now.
int timers_pending();

// The monotonic clock in milliseconds: the one "now" of the process. Timers,
// the GPIO driver's probe, the configuration store client, the status file
// and --status all read it, so a clock put in by timer_set_clock replaces the
// time of every one of them.
std::int64_t timer_now_ms();
// The same clock in microseconds.
std::int64_t timer_now_us();

// ---- Test seams ----

// The time source: fills in the current time. The default reads CLOCK_MONOTONIC;
// tests put in their own clock (a hand-set clock they step instead of
// sleeping). Null restores the default.
using clock_fn = void (*)(struct timespec* now);
void timer_set_clock(clock_fn fn);
// Disarms every timer (their records stay with their owners).
void timer_reset_for_tests();

} // namespace zel
