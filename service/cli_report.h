// Short control packets of a channel: state reports, network-check answers,
// the single-port check and pending enable notices.
#pragma once

#include "service/cli_packet.h"

#include <cstdint>
#include <span>

namespace zel {

struct cli;

void sim_state_report(cli* c, msg_type type);
void network_checking(cli* c, std::uint32_t seq, std::span<const std::uint8_t> payload);
void svr_single_port_version_check(cli* c);
void enable_notice_all();

} // namespace zel
