// The records a channel's relay keeps, in fixed room inside the channel
// record: no packet allocates, and no flood can make them grow.
// - recv_window (a channel's recv_list): the sequence numbers of the SIM-data
//   packets from the server accepted in the last 2 seconds (msg records), so
//   that a repeat is dropped. A ring in arrival order, with a small hash index
//   that finds a seq in constant time. When more distinct seqs come within
//   2 seconds than the ring holds, the oldest is forgotten early.
// - rsmsg slots (a channel's resend_list): sealed UDP packets waiting 20 ms for
//   their repeat. Three small slots for header-only packets and one for a full
//   SIM-data packet; with every slot that fits busy, a packet goes out once.
//
// Use: recv_window_clear() once and on every flush; before a look-up
// recv_window_expire() with the time now, then recv_window_has() and
// recv_window_add(). resend_slots_init() once per channel; resend_slot_take()
// and resend_slot_free(). The relay (cli_relay.h) does all of this; the
// window's functions take the time as an argument and touch no clock.
#pragma once

#include "proto/cli_packet.h"
#include "runtime/timer.h"
#include "service/timings.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace zel {

struct cli;

// A seq is a repeat for this long after it was accepted.
inline constexpr int RECV_WINDOW_MS = timing_ms(T_RECV_WINDOW);
// Seqs remembered at most: many times what a server sends to one card in 2 s
// (each exchange waits for the card's answer, 130 ms and more).
inline constexpr int RECV_WINDOW_SIZE = 32;
inline constexpr int RECV_INDEX_SIZE = 2 * RECV_WINDOW_SIZE; // a power of two

// The seq of an accepted SIM-data packet and when it came.
struct msg {
    std::uint32_t seq;
    std::uint32_t at_ms; // low 32 bits of the clock's milliseconds
};

struct recv_window {
    std::array<msg, RECV_WINDOW_SIZE> ring;          // count records from oldest on, in order
    std::array<std::uint8_t, RECV_INDEX_SIZE> index; // by hash of seq: ring position + 1; 0 free
    std::int64_t newest_ms;                          // when the newest record came
    std::uint8_t oldest;
    std::uint8_t count;
};

// Forgets every record.
void recv_window_clear(recv_window& w);
// Forgets the records that came RECV_WINDOW_MS or more before now_ms.
void recv_window_expire(recv_window& w, std::int64_t now_ms);
// True when seq is remembered.
bool recv_window_has(const recv_window& w, std::uint32_t seq);
// Remembers seq (not remembered yet) as come at now_ms, which is no earlier
// than the newest record's time. A full window forgets its oldest record
// first: true then, whether or not it had expired.
bool recv_window_add(recv_window& w, std::uint32_t seq, std::int64_t now_ms);

// A sealed packet waiting for its repeat: one slot of its channel.
struct rsmsg {
    cli* channel;
    std::uint8_t* copy; // the slot's room in its channel's store
    int length;         // bytes in the copy
    timer resend_timer; // "resend_msg", 20 ms
    int repeats;
    int capacity; // bytes the copy holds
    std::uint8_t busy;
};

inline constexpr int RESEND_SLOTS = 4;
inline constexpr int RESEND_SMALL = 64;         // the first three: header-only packets
inline constexpr int RESEND_LARGE = PACKET_MAX; // the last: a full SIM-data packet
inline constexpr int RESEND_STORE = (RESEND_SLOTS - 1) * RESEND_SMALL + RESEND_LARGE;

struct resend_slots {
    std::array<rsmsg, RESEND_SLOTS> slot; // smallest first
    std::array<std::uint8_t, RESEND_STORE> store;
};

// Makes every slot free, owned by c, its copy in the store and its timer set
// up with cb (user: the slot). Once per channel.
void resend_slots_init(resend_slots& s, cli* c, timer_cb cb);
// The smallest free slot that holds length bytes, now busy; null when every
// such slot is busy or no slot is that large.
rsmsg* resend_slot_take(resend_slots& s, std::size_t length);
// The slot is free again (its timer is the caller's to stop).
void resend_slot_free(rsmsg* r);
// Busy slots.
int resend_slots_busy(const resend_slots& s);

} // namespace zel
