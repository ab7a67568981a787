// What a channel has done since the service started, for the status file.
// The data paths only add to these counters; everything else (ages, text,
// the file) is worked out by the status writer once a second at most.
//
// Use: a cli_stats lives in each channel record and a link_stats in each
// link, zeroed with them. The data paths add to the counters (directly or
// through count_sent and count_received), a reset goes through
// stats_reset_started and stats_note_atr, and whatever switches a card off
// sets off_by; the status writer (status.h) only reads them. Nothing here
// allocates.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace zel {

// Who switched a channel's card off last; none once it is on again.
enum class off_source : std::uint8_t { none, keypad, pipe, server };

// Longest answer-to-reset kept (ISO/IEC 7816-3: TS and at most 32 bytes).
inline constexpr std::size_t ATR_MAX = 33;

struct cli_stats {
    std::uint32_t srv_in_pkts;             // SIM-data packets from the server handed to the card
    std::uint64_t srv_in_bytes;            // their payload bytes
    std::uint32_t srv_out_pkts;            // SIM-data packets sent to the server (first copies)
    std::uint64_t srv_out_bytes;           // their payload bytes
    std::uint64_t card_in_bytes;           // bytes read from the card
    std::uint64_t card_out_bytes;          // bytes written to the card
    std::uint32_t repeats;                 // UDP repeats sent (SIM data, keep-alives, reports)
    std::uint32_t duplicates;              // SIM data from the server dropped as a repeat
    std::uint32_t bad_signatures;          // packets from the server dropped for their signature
    std::uint32_t server_packets;          // packets from the server accepted, of every type
    std::uint32_t resets;                  // reset sequences started
    std::uint32_t resets_failed;           // reset sequences that ended without an answer
    std::uint32_t refused;                 // costly server requests refused by the channel's limit
    off_source off_by;                     // who switched the card off
    std::uint8_t powered;                  // the power line as last driven: 1 on (sim_powered
                                           // stays 1 through the server's switch-off)
    std::uint8_t atr_len;                  // bytes in atr; 0 until the card answers a reset
    std::array<std::uint8_t, ATR_MAX> atr; // the card's last answer-to-reset
};

// What a link has done: port changes and TCP connections made.
struct link_stats {
    std::uint32_t port_changes; // local port changes (watchdog or send budget)
    std::uint32_t tcp_connects; // TCP connections made; reconnects are the ones after the first
};

// A reset sequence starts: counted; the old answer and any switch-off are history.
inline void stats_reset_started(cli_stats& s) {
    ++s.resets;
    s.atr_len = 0;
    s.off_by = off_source::none;
}

// A SIM-data packet went to the server / came from it with this many payload bytes.
inline void count_sent(cli_stats& s, std::size_t bytes) {
    ++s.srv_out_pkts;
    s.srv_out_bytes += bytes;
}
inline void count_received(cli_stats& s, std::size_t bytes) {
    ++s.srv_in_pkts;
    s.srv_in_bytes += bytes;
}

// The card answered a reset with these bytes (a longer batch is cut).
inline void stats_note_atr(cli_stats& s, std::span<const std::uint8_t> bytes) {
    s.atr_len = static_cast<std::uint8_t>(std::min(bytes.size(), ATR_MAX));
    std::copy_n(bytes.begin(), s.atr_len, s.atr.begin());
}

} // namespace zel
