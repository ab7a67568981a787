#include "runtime/timer.h"

#include <climits>
#include <new>

namespace zel {
namespace {

void monotonic_clock(struct timespec* now) {
    ::clock_gettime(CLOCK_MONOTONIC, now);
}

clock_fn g_clock = monotonic_clock;

// Head of the pending list: the next firing.
timer_firing* g_pending = nullptr;

struct clock_reading {
    std::int32_t sec;
    std::int32_t usec;
};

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

// Inserts ahead of every firing due at the same time or later, so among equal
// due times the most recently armed fires first.
void insert(timer_firing* f) {
    if (g_pending == nullptr || !later(f, g_pending)) {
        f->next = g_pending;
        g_pending = f;
        return;
    }
    timer_firing* p = g_pending;
    while (p->next != nullptr && later(f, p->next))
        p = p->next;
    f->next = p->next;
    p->next = f;
}

void unlink(timer_firing* f) {
    timer_firing** link = &g_pending;
    while (*link != nullptr && *link != f)
        link = &(*link)->next;
    if (*link == f)
        *link = f->next;
    f->next = nullptr;
}

} // namespace

void timer_reset_for_tests() {
    while (g_pending != nullptr) {
        timer_firing* f = g_pending;
        g_pending = f->next;
        f->timer->firing = nullptr;
        delete f;
    }
}

std::int64_t timer_now_ms() {
    timespec ts{};
    g_clock(&ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void timer_set_clock(clock_fn fn) {
    g_clock = fn != nullptr ? fn : monotonic_clock;
}

timer* timer_create(std::uint32_t period_ms, void* user, timer_cb cb, const char* name) {
    return new (std::nothrow) timer{period_ms, user, cb, name, nullptr};
}

int timer_start(timer* t, int count) {
    // Re-arming an armed timer moves its firing record instead of replacing it.
    timer_firing* f = t->firing;
    if (f != nullptr) {
        unlink(f);
    } else {
        f = new (std::nothrow) timer_firing{};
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
    delete f;
    return 0;
}

void timer_destroy(timer* t) {
    if (t == nullptr)
        return;
    timer_stop(t);
    delete t;
}

int timers_run() {
    const clock_reading now = read_clock();
    while (g_pending != nullptr && !later(g_pending, now.sec, now.usec)) {
        timer_firing* f = g_pending;
        g_pending = f->next;
        f->next = nullptr;
        zel::timer* t = f->timer;
        // Counts of 0 or below are not decremented: they repeat for good
        // without ever wrapping round to a last firing.
        if (f->remaining > 0 && --f->remaining == 0) {
            t->firing = nullptr;
            delete f;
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

} // namespace zel
