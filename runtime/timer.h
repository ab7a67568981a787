// Millisecond timers fired from the event loop. Pending firings live in one
// process-wide singly linked list sorted by due time; the loop calls timers_run
// once per turn.
#pragma once

#include <cstdint>
#include <ctime>

namespace zel {

using timer_cb = void (*)(void* user);

struct timer_firing;

// A named timer, made once by its owner and armed any number of times.
struct timer {
    std::uint32_t period_ms; // arming (or re-arming) to firing; read afresh at every arming
    void* user;              // handed back to the callback
    timer_cb callback;       // the activity; runs on the loop thread
    const char* name;        // kept by reference; this module never reads it
    timer_firing* firing;    // the pending firing while armed, null while disarmed
};

// One pending firing. It exists only while its timer is armed; the repetitions
// of a timer reuse the same record.
struct timer_firing {
    zel::timer* timer; // the timer this firing belongs to
    // Due time on the monotonic clock. Monotonic seconds count from boot, so
    // 32 signed bits last for 68 years of uptime.
    std::int32_t due_sec;
    std::int32_t due_usec;  // 0 to 1,000,000 inclusive
    std::int32_t remaining; // firings left; 0 or negative repeats until stopped
    timer_firing* next;     // next firing in due-time order
    timer_firing* prev;     // previous firing; with it a firing leaves the list in one step
};

// A new, disarmed timer, or null when memory is exhausted.
timer* timer_create(std::uint32_t period_ms, void* user, timer_cb cb, const char* name);
// Arms the timer for count firings (1 once, -1 until stopped), the first
// period_ms from now; an armed timer restarts. 0, or -1 with the timer
// disarmed when memory is exhausted.
int timer_start(timer* t, int count);
// Disarms the timer: 0 when a firing was pending, -1 when it was not armed.
int timer_stop(timer* t);
// Disarms and frees the timer; accepts null. Safe inside the timer's own callback.
void timer_destroy(timer* t);
// Fires every firing due now; returns the whole milliseconds (rounded down)
// until the next pending firing, or -1 when no timer is armed.
int timers_run();
// The same distance to the microsecond, from the same pass time: 0 or more,
// or -1 when no timer is armed. The loop sleeps this long, so it wakes when
// the firing is due rather than up to a millisecond early.
std::int64_t timers_wait_us();

// Timers armed now. Walks the pending list: for reports, not for the loop.
int timers_pending();

// The time source: fills in the current time. The default reads CLOCK_MONOTONIC;
// tests put in their own clock. Null restores the default.
using clock_fn = void (*)(struct timespec* now);
void timer_set_clock(clock_fn fn);
// Test hook: disarms every timer (their records stay with their owners).
void timer_reset_for_tests();
// The time source's current reading in milliseconds.
std::int64_t timer_now_ms();

} // namespace zel
