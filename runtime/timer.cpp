#include "runtime/timer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace zel {
namespace {

void monotonic_clock(struct timespec* now) {
    ::clock_gettime(CLOCK_MONOTONIC, now);
}

clock_fn g_clock = monotonic_clock;

// The pending firings as two binary heaps, one for the timers that fire on
// time and one for the relaxed ones (timer_relax); heap[0] of each fires
// next among its own. Starting, stopping and re-arming cost O(log n) with n
// firings pending (a few hundred under load), where a sorted list walked
// half of them. A pass takes from whichever head fires first, so the order
// and the tie rule are those of one queue.
struct firing_heap {
    timer_firing** items = nullptr;
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
    // Timers of this kind made and not yet destroyed or torn down: the heap
    // is grown to hold them all when they are made, so arming never allocates.
    std::uint32_t timers = 0;
};

firing_heap g_heaps[2]; // [0] on time, [1] relaxed

firing_heap& heap_of(const zel::timer* t) {
    return g_heaps[t->relaxed != 0 ? 1 : 0];
}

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

// Due time = a clock reading (by default a fresh one) + period. A
// microsecond sum of exactly one million is left as it is.
void set_due(timer_firing* f, std::uint32_t period_ms, clock_reading now = read_clock()) {
    f->due_usec = now.usec + static_cast<std::int32_t>(period_ms % 1000) * 1000;
    f->due_sec = now.sec + static_cast<std::int32_t>(period_ms / 1000);
    if (f->due_usec > 1000000) {
        f->due_usec -= 1000000;
        f->due_sec += 1;
    }
}

// Room for at least want firings; 0, or -1 when memory is exhausted.
int reserve(firing_heap& h, std::uint32_t want) {
    if (want <= h.capacity)
        return 0;
    std::uint32_t cap = h.capacity != 0 ? h.capacity : 64;
    while (cap < want)
        cap *= 2;
    auto* items = static_cast<timer_firing**>(std::realloc(h.items, cap * sizeof(timer_firing*)));
    if (items == nullptr)
        return -1;
    h.items = items;
    h.capacity = cap;
    return 0;
}

void place(firing_heap& h, timer_firing* f, std::uint32_t i) {
    h.items[i] = f;
    f->slot = i;
}

void sift_up(firing_heap& h, timer_firing* f, std::uint32_t i) {
    while (i > 0) {
        const std::uint32_t parent = (i - 1) / 2;
        if (!before(f, h.items[parent]))
            break;
        place(h, h.items[parent], i);
        i = parent;
    }
    place(h, f, i);
}

void sift_down(firing_heap& h, timer_firing* f, std::uint32_t i) {
    for (;;) {
        std::uint32_t child = 2 * i + 1;
        if (child >= h.size)
            break;
        if (child + 1 < h.size && before(h.items[child + 1], h.items[child]))
            ++child;
        if (!before(h.items[child], f))
            break;
        place(h, h.items[child], i);
        i = child;
    }
    place(h, f, i);
}

// Moves f, whose due time or arming changed, to its place in its heap.
void resift(firing_heap& h, timer_firing* f) {
    const std::uint32_t i = f->slot;
    if (i > 0 && before(f, h.items[(i - 1) / 2]))
        sift_up(h, f, i);
    else
        sift_down(h, f, i);
}

// Takes a new arming number and puts f in its heap, which has room for it.
void insert(timer_firing* f) {
    firing_heap& h = heap_of(f->timer);
    f->armed = ++g_armed;
    sift_up(h, f, h.size++);
}

// Takes f out of its heap: the last firing fills its slot and moves up or down.
void unlink(timer_firing* f) {
    firing_heap& h = heap_of(f->timer);
    timer_firing* last = h.items[--h.size];
    if (last != f) {
        last->slot = f->slot;
        resift(h, last);
    }
}

timer_firing* head(const firing_heap& h) {
    return h.size != 0 ? h.items[0] : nullptr;
}

// The firing that fires next of all: the earlier of the two heads.
timer_firing* next_firing() {
    timer_firing* on_time = head(g_heaps[0]);
    timer_firing* relaxed = head(g_heaps[1]);
    if (on_time == nullptr)
        return relaxed;
    if (relaxed == nullptr)
        return on_time;
    return before(relaxed, on_time) ? relaxed : on_time;
}

std::uint32_t pending_count() {
    return g_heaps[0].size + g_heaps[1].size;
}

std::int64_t due_us(const timer_firing* f) {
    return static_cast<std::int64_t>(f->due_sec) * 1000000 + f->due_usec;
}

} // namespace

void timer_reset_for_tests() {
    for (firing_heap& h : g_heaps) {
        for (std::uint32_t i = 0; i < h.size; ++i)
            h.items[i]->timer->firing = nullptr;
        h.size = 0;
    }
}

std::int64_t timer_now_us() {
    timespec ts{};
    g_clock(&ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::int64_t timer_now_ms() {
    return timer_now_us() / 1000;
}

void timer_set_clock(clock_fn fn) {
    g_clock = fn != nullptr ? fn : monotonic_clock;
}

void timer_setup(timer* t, std::uint32_t period_ms, void* user, timer_cb cb, const char* /*name*/) {
    *t = timer{period_ms, user, cb, nullptr, 0, timer_firing{}};
    t->pending.timer = t;
    // Should the heap not grow now, timer_start tries again (and may fail).
    firing_heap& h = heap_of(t);
    reserve(h, ++h.timers);
}

void timer_relax(timer* t) {
    if (t->relaxed != 0 || t->firing != nullptr)
        return;
    if (g_heaps[0].timers > 0)
        --g_heaps[0].timers;
    t->relaxed = 1;
    reserve(g_heaps[1], ++g_heaps[1].timers);
}

void timer_teardown(timer* t) {
    if (t == nullptr)
        return;
    timer_stop(t);
    firing_heap& h = heap_of(t);
    if (h.timers > 0)
        --h.timers;
}

// Records come from malloc: the runtime needs nothing of the C++ library at run time.
timer* timer_create(std::uint32_t period_ms, void* user, timer_cb cb, const char* name) {
    auto* t = static_cast<timer*>(std::malloc(sizeof(timer)));
    if (t != nullptr)
        timer_setup(t, period_ms, user, cb, name);
    return t;
}

namespace {

// Out of line: timer_start and timer_start_since share one copy of it.
[[gnu::noinline]] int start_at(timer* t, int count, clock_reading base) {
    timer_firing* f = &t->pending;
    if (t->firing != nullptr) {
        // Re-arming an armed timer (the SIM port's quiet timers are re-armed
        // at every read) moves its firing from where it is: mostly down, the
        // new due time being later.
        f->remaining = count;
        set_due(f, t->period_ms, base);
        f->armed = ++g_armed;
        resift(heap_of(t), f);
        return 0;
    }
    firing_heap& h = heap_of(t);
    if (reserve(h, h.size + 1) != 0)
        return -1;
    f->timer = t;
    t->firing = f;
    f->remaining = count;
    set_due(f, t->period_ms, base);
    insert(f);
    return 0;
}

} // namespace

int timer_start(timer* t, int count) {
    return start_at(t, count, read_clock());
}

int timer_start_since(timer* t, int count, std::int64_t since_us) {
    clock_reading base = read_clock();
    const std::int64_t now_us = std::int64_t{base.sec} * 1000000 + base.usec;
    // How far behind now, in 32 bits: a moment further back than that
    // (35 minutes) or before the clock began is already long due.
    const auto behind = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(now_us - std::max<std::int64_t>(since_us, 0), 0, INT32_MAX));
    base.sec -= behind / 1000000;
    base.usec -= behind % 1000000;
    if (base.usec < 0) {
        base.usec += 1000000;
        base.sec -= 1;
    }
    return start_at(t, count, base);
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
    for (;;) {
        timer_firing* f = next_firing();
        if (f == nullptr || later(f, now.sec, now.usec))
            break;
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
    const timer_firing* head = next_firing();
    if (head == nullptr)
        return -1;
    std::int64_t ms = (static_cast<std::int64_t>(head->due_sec) - now.sec) * 1000;
    std::int32_t usec = head->due_usec - now.usec;
    if (usec < 0) {
        ms -= 1000;
        usec += 1000000;
    }
    ms += usec / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::int64_t timers_wake_us(std::int64_t grid_us, std::int64_t allowance_us,
                            std::int64_t relaxed_slack_us) {
    const timer_firing* on_time = head(g_heaps[0]);
    const timer_firing* relaxed = head(g_heaps[1]);
    if (on_time == nullptr && relaxed == nullptr)
        return -1;
    const clock_reading now = read_clock();
    const std::int64_t now_us = static_cast<std::int64_t>(now.sec) * 1000000 + now.usec;
    const std::int64_t grid = grid_us > 1 ? grid_us : 1;
    std::int64_t wake = INT64_MAX;
    if (on_time != nullptr) {
        const std::int64_t due = due_us(on_time);
        // Rounded up to the grid; due times are never negative.
        wake = (due + grid - 1) / grid * grid;
        const std::int64_t prior = wake - grid; // the grid point before
        if (wake != due && due - prior < allowance_us)
            wake = prior > now_us ? prior : due;
    }
    if (relaxed != nullptr) {
        // The last grid point within the slack, but not before the due time.
        const std::int64_t due = due_us(relaxed);
        const std::int64_t first = (due + grid - 1) / grid * grid;
        const std::int64_t last = (due + relaxed_slack_us) / grid * grid;
        wake = std::min(wake, std::max(first, last));
    }
    const std::int64_t us = wake - now_us;
    return us > 0 ? us : 0;
}

int timers_pending() {
    return static_cast<int>(pending_count());
}

} // namespace zel
