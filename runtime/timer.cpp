#include "runtime/timer.h"

#include <climits>
#include <cstdlib>

namespace zel {
namespace {

void monotonic_clock(struct timespec* now) {
    ::clock_gettime(CLOCK_MONOTONIC, now);
}

clock_fn g_clock = monotonic_clock;

// Head of the pending list: the next firing; and its last firing.
timer_firing* g_pending = nullptr;
timer_firing* g_last = nullptr;

struct clock_reading {
    std::int32_t sec;
    std::int32_t usec;
};

// The clock reading of the last timers_run pass.
clock_reading g_pass{};

// One reading of the clock as seconds and microseconds; a microsecond part
// above one million counts as 0.
clock_reading read_clock() {
    struct timespec ts {};
    g_clock(&ts);
    clock_reading now{static_cast<std::int32_t>(ts.tv_sec),
                      static_cast<std::int32_t>(ts.tv_nsec / 1000)};
    if (now.usec > 1000000)
        now.usec = 0;
    return now;
}

// True when a is due strictly after the given time.
bool later(const timer_firing* a, std::int32_t sec, std::int32_t usec) {
    return a->due_sec > sec || (a->due_sec == sec && a->due_usec > usec);
}

bool later(const timer_firing* a, const timer_firing* b) {
    return later(a, b->due_sec, b->due_usec);
}

// Due time = a fresh clock reading + period. A microsecond sum of exactly
// one million is left as it is.
void set_due(timer_firing* f, std::uint32_t period_ms) {
    const clock_reading now = read_clock();
    f->due_usec = now.usec + static_cast<std::int32_t>(period_ms % 1000) * 1000;
    f->due_sec = now.sec + static_cast<std::int32_t>(period_ms / 1000);
    if (f->due_usec > 1000000) {
        f->due_usec -= 1000000;
        f->due_sec += 1;
    }
}

// Links f in front of p, or at the end when p is null.
void link_before(timer_firing* f, timer_firing* p) {
    f->next = p;
    f->prev = p != nullptr ? p->prev : g_last;
    if (f->prev != nullptr)
        f->prev->next = f;
    else
        g_pending = f;
    if (p != nullptr)
        p->prev = f;
    else
        g_last = f;
}

// Inserts ahead of every firing due at the same time or later, so among equal
// due times the most recently armed fires first. The place is looked for from
// both ends at once: with a few hundred firings pending under load (2-second
// sequence records, 30-second keep-alives), a short restart near the head and
// a long one near the end each find it in a few steps.
void insert(timer_firing* f) {
    timer_firing* fwd = g_pending;
    timer_firing* back = g_last;
    for (;;) {
        // The first firing not due before f ...
        if (fwd == nullptr || !later(f, fwd)) {
            link_before(f, fwd);
            return;
        }
        // ... follows the last one that is.
        if (later(f, back)) {
            link_before(f, back->next);
            return;
        }
        fwd = fwd->next;
        back = back->prev;
    }
}

void unlink(timer_firing* f) {
    if (f->prev != nullptr)
        f->prev->next = f->next;
    else
        g_pending = f->next;
    if (f->next != nullptr)
        f->next->prev = f->prev;
    else
        g_last = f->prev;
    f->next = nullptr;
    f->prev = nullptr;
}

} // namespace

void timer_reset_for_tests() {
    while (g_pending != nullptr) {
        timer_firing* f = g_pending;
        g_pending = f->next;
        f->timer->firing = nullptr;
        std::free(f);
    }
    g_last = nullptr;
}

std::int64_t timer_now_ms() {
    timespec ts{};
    g_clock(&ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void timer_set_clock(clock_fn fn) {
    g_clock = fn != nullptr ? fn : monotonic_clock;
}

// Records come from malloc: the runtime needs nothing of the C++ library at run time.
timer* timer_create(std::uint32_t period_ms, void* user, timer_cb cb, const char* name) {
    auto* t = static_cast<timer*>(std::malloc(sizeof(timer)));
    if (t != nullptr)
        *t = timer{period_ms, user, cb, name, nullptr};
    return t;
}

int timer_start(timer* t, int count) {
    // Re-arming an armed timer moves its firing record instead of replacing it.
    timer_firing* f = t->firing;
    if (f != nullptr) {
        unlink(f);
    } else {
        f = static_cast<timer_firing*>(std::calloc(1, sizeof(timer_firing)));
        if (f == nullptr)
            return -1;
        f->timer = t;
        t->firing = f;
    }
    f->remaining = count;
    set_due(f, t->period_ms);
    insert(f);
    return 0;
}

int timer_stop(timer* t) {
    timer_firing* f = t->firing;
    if (f == nullptr)
        return -1;
    unlink(f);
    t->firing = nullptr;
    std::free(f);
    return 0;
}

void timer_destroy(timer* t) {
    if (t == nullptr)
        return;
    timer_stop(t);
    std::free(t);
}

int timers_run() {
    const clock_reading now = read_clock();
    g_pass = now;
    while (g_pending != nullptr && !later(g_pending, now.sec, now.usec)) {
        timer_firing* f = g_pending;
        unlink(f);
        zel::timer* t = f->timer;
        // Counts of 0 or below are not decremented: they repeat for good
        // without ever wrapping round to a last firing.
        if (f->remaining > 0 && --f->remaining == 0) {
            t->firing = nullptr;
            std::free(f);
        } else {
            set_due(f, t->period_ms);
            insert(f);
        }
        // The callback may stop, restart or destroy any timer, this one too:
        // nothing of f or t is touched after it.
        t->callback(t->user);
    }
    if (g_pending == nullptr)
        return -1;
    std::int64_t ms = (static_cast<std::int64_t>(g_pending->due_sec) - now.sec) * 1000;
    std::int32_t usec = g_pending->due_usec - now.usec;
    if (usec < 0) {
        ms -= 1000;
        usec += 1000000;
    }
    ms += usec / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::int64_t timers_wait_us() {
    if (g_pending == nullptr)
        return -1;
    const std::int64_t us = (static_cast<std::int64_t>(g_pending->due_sec) - g_pass.sec) * 1000000 +
                            (g_pending->due_usec - g_pass.usec);
    return us > 0 ? us : 0;
}

int timers_pending() {
    int n = 0;
    for (const timer_firing* f = g_pending; f != nullptr; f = f->next)
        ++n;
    return n;
}

} // namespace zel
