// The relay between a SIM card and the server; it owns both of a channel's
// buffers. Card to server: the SIM port hands each read batch to
// relay_from_card, which queues it in to_net; 100 ms after the last batch
// flush_to_net sends it as one numbered SIM-data packet, and on UDP a copy is
// sent once more 20 ms later (relay_transmit, an rsmsg slot of the channel's
// resend_list). Server to card: relay_from_server drops repeats (the msg
// records of the channel's recv_list, 2 s) and queues the rest in to_sim; the
// SIM port takes it with card_bytes_waiting/card_byte_next. Both record kinds
// live in fixed room in the channel record (relay_records.h): the relay
// allocates nothing.
#pragma once

#include "runtime/timer.h"
#include "service/cli_net_dev.h"
#include "service/relay_records.h"

#include <cstdint>
#include <span>

namespace zel {

struct cli;

// Makes the channel's part (c->relay, cli_parts.h): both buffers empty,
// resend slots free, no seq remembered, the "net_write" timer set up and not
// armed, and the packet numbers starting at a pseudo-random point.
void relay_init(cli* c);
// Ends the channel's part: its timers ("net_write", the slots' "resend_msg")
// are disarmed for good. Whatever is still queued is dropped unsent.
void relay_teardown(cli* c);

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
// flush_to_net, relay_transmit and relay_from_server and the slots' timers;
// tests call them to fill a buffer to its edge or to hold a record.
// Appends n bytes to to_net: n, or -1 (logged, bytes lost) when they do not fit.
int SimQueueInput(cli* c, const std::uint8_t* bytes, int n);
// Sends bytes as the channel's next SIM-data packet.
void send_uart_msg(cli* c, std::span<const std::uint8_t> bytes);
// Keeps a copy of a sealed packet in a free resend slot and arms its repeat;
// null (logged) when no free slot holds it: the packet then goes out once.
rsmsg* rsmsg_create(cli* c, std::span<const std::uint8_t> sealed, int repeats);
void rsmsg_release(rsmsg* r);
// Remembers seq in recv_list as accepted now. A full window forgets its
// oldest seq for it (logged).
void msg_create(cli* c, std::uint32_t seq);
// Forgets the seqs in recv_list accepted 2 s ago or more; done before every
// look-up, so no record needs a timer of its own.
void msg_expire(cli* c);

} // namespace zel
