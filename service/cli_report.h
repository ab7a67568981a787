// Short control packets of a channel: keep-alives, state reports,
// network-check answers, the single-port check and pending enable notices,
// and what the channels send when a link comes up (link_came_up, the link's
// upward hook).
#pragma once

#include "proto/cli_packet.h"
#include "service/cli_net_dev.h"

#include <cstdint>
#include <span>

namespace zel {

struct cli;

// Keep-alive of one channel (also the "keepAlive" timer callback): sent only
// for a present, powered card; re-arms itself every 30 s.
void keepAlive(cli* c);
// A packet of the given type carrying the channel's id (state report, state
// reply, enable notice), repeated on UDP.
void sim_state_report(cli* c, msg_type type);
// The answer to the server's network check: the first 8 payload bytes back.
void network_checking(cli* c, std::uint32_t seq, std::span<const std::uint8_t> payload);
// A link came up: the shared link greets for every channel (a TCP connection
// first sends the kept enable notices, a greeting or connection then starts
// the single-port check with channel 1); a channel's own link greets for it.
void link_came_up(net_dev* link, link_event why);

} // namespace zel
