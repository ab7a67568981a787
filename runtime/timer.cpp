#include "runtime/timer.h"

#include <climits>
#include <cstdlib>

namespace zel {
namespace {

void monotonic_clock(struct timespec* now) {
    ::clock_gettime(CLOCK_MONOTONIC, now);
}

clock_fn g_clock = monotonic_clock;

// The pending firings as a binary heap: g_heap[0] fires next; the children of
// slot i are 2i+1 and 2i+2. Starting, stopping and re-arming cost O(log n)
// with n firings pending (a few hundred under load), where a sorted list
// walked half of them.
timer_firing** g_heap = nullptr;
std::uint32_t g_size = 0;
std::uint32_t g_capacity = 0;
// Timers made and not yet destroyed or torn down: the heap is grown to hold
// them all when they are made, so arming never allocates.
std::uint32_t g_timers = 0;
// Counts armings; the tie rule reads it.
std::uint64_t g_armed = 0;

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

// True when a fires before b: it is due earlier, or due at the same time and
// armed more recently.
bool before(const timer_firing* a, const timer_firing* b) {
    if (a->due_sec != b->due_sec)
        return a->due_sec < b->due_sec;
    if (a->due_usec != b->due_usec)
        return a->due_usec < b->due_usec;
    return a->armed > b->armed;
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

// Room for at least want firings; 0, or -1 when memory is exhausted.
int reserve(std::uint32_t want) {
    if (want <= g_capacity)
        return 0;
    std::uint32_t cap = g_capacity != 0 ? g_capacity : 64;
    while (cap < want)
        cap *= 2;
    auto* h = static_cast<timer_firing**>(std::realloc(g_heap, cap * sizeof(timer_firing*)));
    if (h == nullptr)
        return -1;
    g_heap = h;
    g_capacity = cap;
    return 0;
}

void place(timer_firing* f, std::uint32_t i) {
    g_heap[i] = f;
    f->slot = i;
}

void sift_up(timer_firing* f, std::uint32_t i) {
    while (i > 0) {
        const std::uint32_t parent = (i - 1) / 2;
        if (!before(f, g_heap[parent]))
            break;
        place(g_heap[parent], i);
        i = parent;
    }
    place(f, i);
}

void sift_down(timer_firing* f, std::uint32_t i) {
    for (;;) {
        std::uint32_t child = 2 * i + 1;
        if (child >= g_size)
            break;
        if (child + 1 < g_size && before(g_heap[child + 1], g_heap[child]))
            ++child;
        if (!before(g_heap[child], f))
            break;
        place(g_heap[child], i);
        i = child;
    }
    place(f, i);
}

// Takes a new arming number and puts f in the heap, which has room for it.
void insert(timer_firing* f) {
    f->armed = ++g_armed;
    sift_up(f, g_size++);
}

// Takes f out of the heap: the last firing fills its slot and moves up or down.
void unlink(timer_firing* f) {
    const std::uint32_t i = f->slot;
    timer_firing* last = g_heap[--g_size];
    if (last != f) {
        if (i > 0 && before(last, g_heap[(i - 1) / 2]))
            sift_up(last, i);
        else
            sift_down(last, i);
    }
}

std::int64_t due_us(const timer_firing* f) {
    return static_cast<std::int64_t>(f->due_sec) * 1000000 + f->due_usec;
}

} // namespace

void timer_reset_for_tests() {
    for (std::uint32_t i = 0; i < g_size; ++i)
        g_heap[i]->timer->firing = nullptr;
    g_size = 0;
}

int timer_armed_count() {
    return static_cast<int>(g_size);
}

std::int64_t timer_now_ms() {
    timespec ts{};
    g_clock(&ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void timer_set_clock(clock_fn fn) {
    g_clock = fn != nullptr ? fn : monotonic_clock;
}

void timer_setup(timer* t, std::uint32_t period_ms, void* user, timer_cb cb, const char* name) {
    *t = timer{period_ms, user, cb, name, nullptr, timer_firing{}};
    t->pending.timer = t;
    // Should the heap not grow now, timer_start tries again (and may fail).
    reserve(++g_timers);
}

void timer_teardown(timer* t) {
    if (t == nullptr)
        return;
    timer_stop(t);
    if (g_timers > 0)
        --g_timers;
}

// Records come from malloc: the runtime needs nothing of the C++ library at run time.
timer* timer_create(std::uint32_t period_ms, void* user, timer_cb cb, const char* name) {
    auto* t = static_cast<timer*>(std::malloc(sizeof(timer)));
    if (t != nullptr)
        timer_setup(t, period_ms, user, cb, name);
    return t;
}

int timer_start(timer* t, int count) {
    timer_firing* f = &t->pending;
    if (t->firing != nullptr) {
        // Re-arming an armed timer (the SIM port's quiet timers are re-armed
        // at every read) moves its firing from where it is: mostly down, the
        // new due time being later.
        f->remaining = count;
        set_due(f, t->period_ms);
        f->armed = ++g_armed;
        const std::uint32_t i = f->slot;
        if (i > 0 && before(f, g_heap[(i - 1) / 2]))
            sift_up(f, i);
        else
            sift_down(f, i);
        return 0;
    }
    if (reserve(g_size + 1) != 0)
        return -1;
    f->timer = t;
    t->firing = f;
    f->remaining = count;
    set_due(f, t->period_ms);
    insert(f);
    return 0;
}

int timer_stop(timer* t) {
    if (t->firing == nullptr)
        return -1;
    unlink(t->firing);
    t->firing = nullptr;
    return 0;
}

void timer_destroy(timer* t) {
    if (t == nullptr)
        return;
    timer_teardown(t);
    std::free(t);
}

int timers_run() {
    const clock_reading now = read_clock();
    g_pass = now;
    while (g_size != 0 && !later(g_heap[0], now.sec, now.usec)) {
        timer_firing* f = g_heap[0];
        unlink(f);
        zel::timer* t = f->timer;
        // Counts of 0 or below are not decremented: they repeat for good
        // without ever wrapping round to a last firing.
        if (f->remaining > 0 && --f->remaining == 0) {
            t->firing = nullptr;
        } else {
            set_due(f, t->period_ms);
            insert(f);
        }
        // The callback may stop, restart or destroy any timer, this one too:
        // nothing of f or t is touched after it.
        t->callback(t->user);
    }
    if (g_size == 0)
        return -1;
    const timer_firing* head = g_heap[0];
    std::int64_t ms = (static_cast<std::int64_t>(head->due_sec) - now.sec) * 1000;
    std::int32_t usec = head->due_usec - now.usec;
    if (usec < 0) {
        ms -= 1000;
        usec += 1000000;
    }
    ms += usec / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::int64_t timers_wake_us(std::int64_t grid_us, std::int64_t allowance_us) {
    if (g_size == 0)
        return -1;
    const clock_reading now = read_clock();
    const std::int64_t now_us = static_cast<std::int64_t>(now.sec) * 1000000 + now.usec;
    const std::int64_t due = due_us(g_heap[0]);
    std::int64_t wake = due;
    if (grid_us > 1) {
        // Rounded up to the grid; due times are never negative.
        wake = (due + grid_us - 1) / grid_us * grid_us;
        const std::int64_t before = wake - grid_us;
        if (wake != due && due - before < allowance_us)
            wake = before > now_us ? before : due;
    }
    const std::int64_t us = wake - now_us;
    return us > 0 ? us : 0;
}

int timers_pending() {
    return static_cast<int>(g_size);
}

} // namespace zel
