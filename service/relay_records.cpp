// A channel's window of received sequence numbers and its resend slots.
#include "service/relay_records.h"

#include "service/timings.h"

#include <bit>

namespace zel {
namespace {

static_assert(std::has_single_bit(static_cast<unsigned>(RECV_INDEX_SIZE)));
static_assert(RECV_INDEX_SIZE > RECV_WINDOW_SIZE, "the index always has a free place");
static_assert(RECV_WINDOW_SIZE < 255, "ring positions + 1 fit a byte");

constexpr unsigned INDEX_MASK = RECV_INDEX_SIZE - 1;
constexpr int INDEX_BITS = std::countr_zero(static_cast<unsigned>(RECV_INDEX_SIZE));

// Where the index looks for seq first. Multiplying spreads consecutive seqs,
// which is what a server sends, over the whole index.
unsigned home(std::uint32_t seq) {
    return (seq * 2654435761u) >> (32 - INDEX_BITS);
}

unsigned ring_at(const recv_window& w, unsigned i) {
    return (w.oldest + i) % RECV_WINDOW_SIZE;
}

// The index place that holds ring position pos (which is remembered).
unsigned index_of(const recv_window& w, unsigned pos) {
    unsigned i = home(w.ring[pos].seq);
    while (w.index[i] != pos + 1)
        i = (i + 1) & INDEX_MASK;
    return i;
}

// Takes ring position pos out of the index. Linear probing has no holes in a
// run: the entries after the freed place that may move back into it do.
void unindex(recv_window& w, unsigned pos) {
    unsigned hole = index_of(w, pos);
    w.index[hole] = 0;
    for (unsigned j = (hole + 1) & INDEX_MASK; w.index[j] != 0; j = (j + 1) & INDEX_MASK) {
        const unsigned k = home(w.ring[w.index[j] - 1u].seq);
        // The entry at j may fill the hole when the hole lies between its home and j.
        if (((j - k) & INDEX_MASK) >= ((j - hole) & INDEX_MASK)) {
            w.index[hole] = w.index[j];
            w.index[j] = 0;
            hole = j;
        }
    }
}

void forget_oldest(recv_window& w) {
    unindex(w, w.oldest);
    w.oldest = static_cast<std::uint8_t>((w.oldest + 1) % RECV_WINDOW_SIZE);
    --w.count;
}

} // namespace

void recv_window_clear(recv_window& w) {
    w.index.fill(0);
    w.oldest = 0;
    w.count = 0;
    w.newest_ms = 0;
}

void recv_window_expire(recv_window& w, std::int64_t now_ms) {
    if (w.count == 0)
        return;
    // All of them: also the way past the 32-bit times' wrap after a long silence.
    if (now_ms - w.newest_ms >= RECV_WINDOW_MS) {
        recv_window_clear(w);
        return;
    }
    // The newest came less than 2 s ago and every record kept then was less
    // than 2 s old: the ages below are under 4 s, exact in 32 bits.
    const auto now32 = static_cast<std::uint32_t>(now_ms);
    while (w.count > 0 && now32 - w.ring[w.oldest].at_ms >= RECV_WINDOW_MS)
        forget_oldest(w);
}

bool recv_window_has(const recv_window& w, std::uint32_t seq) {
    for (unsigned i = home(seq);; i = (i + 1) & INDEX_MASK) {
        const unsigned at = w.index[i];
        if (at == 0)
            return false;
        if (w.ring[at - 1].seq == seq)
            return true;
    }
}

bool recv_window_add(recv_window& w, std::uint32_t seq, std::int64_t now_ms) {
    const bool full = w.count == RECV_WINDOW_SIZE;
    if (full)
        forget_oldest(w);
    const unsigned pos = ring_at(w, w.count);
    w.ring[pos] = msg{seq, static_cast<std::uint32_t>(now_ms)};
    unsigned i = home(seq);
    while (w.index[i] != 0)
        i = (i + 1) & INDEX_MASK;
    w.index[i] = static_cast<std::uint8_t>(pos + 1);
    ++w.count;
    w.newest_ms = now_ms;
    return full;
}

void resend_slots_init(resend_slots& s, cli* c, timer_cb cb) {
    std::uint8_t* room = s.store.data();
    for (int i = 0; i < RESEND_SLOTS; ++i) {
        rsmsg& r = s.slot[static_cast<std::size_t>(i)];
        r = rsmsg{};
        r.channel = c;
        r.copy = room;
        r.capacity = i < RESEND_SLOTS - 1 ? RESEND_SMALL : RESEND_LARGE;
        room += r.capacity;
        timer_setup(&r.resend_timer, timing_ms(T_UDP_REPEAT), &r, cb, "resend_msg");
        timer_relax(&r.resend_timer);
    }
}

rsmsg* resend_slot_take(resend_slots& s, std::size_t length) {
    for (rsmsg& r : s.slot) {
        if (r.busy == 0 && length <= static_cast<std::size_t>(r.capacity)) {
            r.busy = 1;
            return &r;
        }
    }
    return nullptr;
}

void resend_slot_free(rsmsg* r) {
    r->busy = 0;
    r->length = 0;
    r->repeats = 0;
}

int resend_slots_busy(const resend_slots& s) {
    int n = 0;
    for (const rsmsg& r : s.slot)
        n += r.busy;
    return n;
}

} // namespace zel
