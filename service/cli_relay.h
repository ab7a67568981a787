// The relay between a SIM card and the server; it owns both of a channel's
// buffers. Card to server: the SIM port hands each read batch to
// relay_from_card, which queues it in to_net; 100 ms after the last batch
// flush_to_net sends it as one numbered SIM-data packet, and on UDP a copy is
// sent once more 20 ms later (relay_transmit, rsmsg). Server to card:
// relay_from_server drops repeats (msg records kept 2 s) and queues the rest
// in to_sim; the SIM port takes it with card_bytes_waiting/card_byte_next.
#pragma once

#include "runtime/timer.h"
#include "service/cli_net_dev.h"

#include <cstdint>
#include <span>

namespace zel {

struct cli;

// A sealed packet waiting for its repeat. Released records go back to a pool
// and are used again, buffer and timer included, so the relay allocates
// nothing per packet once the pool holds as many as are ever pending.
struct rsmsg {
    cli* channel;
    std::uint8_t* copy;
    int length;
    timer resend_timer;
    int repeats;
    int capacity; // bytes the copy buffer holds
    rsmsg* next;  // next record of the pool while released
};

// The seq of a SIM-data packet from the server, remembered for 2 seconds;
// pooled like the resend records.
struct msg {
    std::uint32_t seq;
    timer expire_timer;
    cli* channel;
    msg* next; // next record of the pool while released
};

// Card to server.
// Queues a read batch in to_net, byte by byte, and restarts the 100 ms send
// wait once when any byte was queued, counted from ended_us (timer_now_us),
// when the batch ended.
void relay_from_card(cli* c, std::span<const std::uint8_t> bytes, std::int64_t ended_us);
// The "net_write" timer handler: sends what to_net holds.
void flush_to_net(cli* c);
// transmit, and on a UDP link a copy repeated 20 ms later for the senders that
// repeat (keep-alives, SIM data and state reports), also after a failed send
// that left budget. Returns transmit's result.
int relay_transmit(cli* c, const sealed_packet& p, tx_sender sender);

// Server to card.
// A SIM-data payload with its sequence number: false for a repeat of one
// already delivered (dropped), else queued in to_sim (a full ring refuses bytes).
bool relay_from_server(cli* c, std::span<const std::uint8_t> payload, std::uint32_t seq);
// Bytes waiting for the card, and the next of them.
int card_bytes_waiting(const cli* c);
std::uint8_t card_byte_next(cli* c);

// Drops everything queued either way: both buffers and both record lists.
void relay_flush(cli* c);
// Prints SIM data on standard output when the debug level names the channel
// (or is above 128).
void sim_data_trace(const cli* c, std::span<const std::uint8_t> bytes, std::uint32_t seq,
                    const char* label);

// Test seams: the service reaches these through relay_from_card,
// flush_to_net, relay_transmit and relay_from_server and the records' timers;
// tests call them to fill a buffer to its edge or to hold a record.
// Appends n bytes to to_net: n, or -1 (logged, bytes lost) when they do not fit.
int SimQueueInput(cli* c, const std::uint8_t* bytes, int n);
// Sends bytes as the channel's next SIM-data packet.
void send_uart_msg(cli* c, std::span<const std::uint8_t> bytes);
rsmsg* rsmsg_create(cli* c, std::span<const std::uint8_t> sealed, int repeats);
void rsmsg_release(rsmsg* r);
msg* msg_create(cli* c, std::uint32_t seq);
// The "msg_destory" timer handler: the record goes back to its pool.
void msg_expire(msg* m);
// Records of either kind made so far (the pools never shrink).
int relay_records_made();

} // namespace zel
