// How often a channel carries out the server's requests that cost the
// appliance more than the packet itself: resets (type 50: power and reset
// lines, configuration store), switches (type 92: the same), network checks
// (type 100: a sealed answer) and state queries (type 200: an answer and its
// repeat). A correct signature proves little (the
// factory key is widely known and every keep-alive shows a signed header), so
// per channel and type a burst of REQUEST_BURST is carried out and then one
// every REQUEST_INTERVAL_MS; the rest is refused. A real server asks for these
// a few times a minute, far below the limit.
//
// Use: a request_limit in each channel record, zeroed with it; before acting
// on a packet, request_allowed() with its type and the time now.
#pragma once

#include "proto/cli_packet.h"
#include "service/timings.h"

#include <array>
#include <cstdint>

namespace zel {

inline constexpr int REQUEST_BURST = 8;
// 4 a second after the burst.
inline constexpr int REQUEST_INTERVAL_MS = timing_ms(T_REQUEST_INTERVAL);

// The limited types, in the order of request_limit's times.
inline constexpr std::array<std::uint8_t, 4> LIMITED_TYPES = {
    static_cast<std::uint8_t>(msg_type::MSG_RESET_SIM),
    static_cast<std::uint8_t>(msg_type::MSG_CHANNEL_DISABLE),
    static_cast<std::uint8_t>(msg_type::MSG_NET_CHECK),
    static_cast<std::uint8_t>(msg_type::MSG_STATE_QUERY),
};

struct request_limit {
    // Per limited type: when the next request would be on time if every one
    // came at the steady rate (0 at first); a request is carried out while
    // this lies at most (REQUEST_BURST - 1) intervals ahead of now.
    std::array<std::int64_t, LIMITED_TYPES.size()> due_ms;
};

// True when a packet of type may be carried out at now_ms (it then takes its
// turn); false when it is refused. Types without a limit are always carried out.
bool request_allowed(request_limit& l, std::uint8_t type, std::int64_t now_ms);

} // namespace zel
