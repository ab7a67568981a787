// The channel record: one per opened SIM slot, tying the slot's SIM port to a
// link towards the scheduling server. Also the channel table (find a channel
// by slot or by id); the process-wide settings come from settings.h. Records
// are made by cli_channel. The parts one module owns (cli_parts.h) are written
// by that module only; the other fields are read and written by the modules
// named at each.
#pragma once

#include "proto/cli_packet.h"
#include "runtime/timer.h"
#include "service/cli_parts.h"
#include "service/cli_stats.h"
#include "service/relay_records.h"
#include "service/request_limit.h"
#include "service/ring.h"
#include "service/settings.h"

#include <array>
#include <cstdint>

namespace zel {

struct net_dev;
struct uart;

// One channel per slot of the appliance.
inline constexpr int MAX_CHANNELS = SLOT_COUNT;
inline constexpr int TO_SIM_SIZE = 512;
inline constexpr int TO_NET_SIZE = 512;
inline constexpr int TO_NET_LIMIT = 480;

struct cli {
    int index;         // 1..128, the N of /dev/zel<N>
    std::uint32_t seq; // sequence number of the next SIM-data packet
    int id;            // channel id: index + 1000 x id base
    std::array<std::uint8_t, TO_SIM_SIZE> to_sim_store;
    char* key;             // channel key (owned copy), signs every packet
    struct uart* uart;     // the slot's SIM port
    timer keepalive_timer; // "keepAlive", 30 s
    // The seqs of the server's SIM data in the last 2 s (repeats are dropped),
    // and the packets waiting for their UDP repeat.
    recv_window recv_list;
    resend_slots resend_list;
    net_dev* link;         // the link this channel sends on; none after a failed fallback
    byte_ring to_sim;      // server bytes waiting for the card
    int pps_state;         // state of the PPS rewrite
    timer net_write_timer; // "net_write", 100 ms after the card's last byte
    std::array<std::uint8_t, TO_NET_SIZE> to_net; // card bytes waiting for the server
    int to_net_len;
    sim_reset_state reset; // the reset sequence: its four timers, reset_tries, resetting
    // A power or reset line write of the running power-up was not made: the
    // GPIO driver was away (set by slot_lines, cleared at each power-up).
    std::uint8_t lines_missed;
    std::uint8_t off; // switched off by the key pad or the server
    // The server's disable has put the power and reset lines off and nothing
    // has driven them since: a repeated disable has nothing left to do.
    std::uint8_t disabled_lines;
    std::uint32_t rst_pin;
    std::uint32_t pwd_pin;
    std::uint32_t led_pin;
    int sim_present;
    int sim_powered;
    std::uint8_t server_disabled;       // last disable value of a type-92 message
    std::uint8_t enable_notice_pending; // a type-93 notice waits for a TCP reconnect
    cli_stats stats;                    // counters and state for the status file
    request_limit requests;             // how often the server's costly requests are carried out
};

// The cipher key in force, or null when packets travel plain.
const char* link_cipher();

// Channel table: slot i holds channel index i (1..128); slot 0 is never used.
void channel_table_clear();
int channel_register(int index, cli* c);
// Takes the channel out of the table when it is there.
void channel_unregister(cli* c);
cli* channel_by_index(int index);
cli* channel_by_id(int id);

} // namespace zel
