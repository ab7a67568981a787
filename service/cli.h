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
#include "service/request_limit.h"
#include "service/settings.h"

#include <array>
#include <cstdint>

namespace zel {

struct net_dev;
struct uart;

// One channel per slot of the appliance.
inline constexpr int MAX_CHANNELS = SLOT_COUNT;

struct cli {
    int index;             // 1..128, the N of /dev/zel<N>
    int id;                // channel id: index + 1000 x id base
    char* key;             // channel key (owned copy), signs every packet
    struct uart* uart;     // the slot's SIM port
    timer keepalive_timer; // "keepAlive", 30 s
    net_dev* link;         // the link this channel sends on; none after a failed fallback
    int pps_state;         // state of the PPS rewrite
    relay_state relay;     // to_net, to_sim, recv_list, resend_list, net_write_timer, seq
    sim_reset_state reset; // the reset sequence: its four timers, reset_tries, resetting
    power_state power;     // off, server_disabled, enable_notice_pending, disabled_lines
    lines_state lines;     // rst_pin, pwd_pin, led_pin, sim_powered, lines_missed
    int sim_present;
    cli_stats stats;        // counters and state for the status file
    request_limit requests; // how often the server's costly requests are carried out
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
