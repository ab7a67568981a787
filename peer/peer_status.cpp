// The peer's channel table for people: printed on SIGUSR1 and at the end of
// zel_peer serve --status, and by the script command "status".
#include "peer/peer_status.h"

#include <cstdio>

namespace zel {
namespace {

// The header and every row share this format so the columns line up; each width is only a minimum,
// so a longer value pushes the rest of its row to the right instead of being cut.
constexpr const char* ROW_FORMAT = "%-21s %-6s %-7s %-9s %-7s %-7s %-7s %-7s %-7s %s\n";

// Only a TCP link shows a connection number: connection 3 shows as tcp#3, a UDP link as udp, and a
// channel with no link as "-".
std::string link_name(const peer_channel& ch) {
    if (!ch.has_link) {
        return "-";
    }
    return ch.transport == peer_transport::udp ? "udp" : "tcp#" + std::to_string(ch.conn);
}

// The age has one decimal: with now 12345 and the last packet at 10000, the age is 2345 ms, which
// %.1f prints as 2.3s. A channel never heard from shows never.
std::string last_packet(const peer_channel& ch, std::int64_t now_ms) {
    if (!ch.last_packet_ms) {
        return "never";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1fs",
                  static_cast<double>(now_ms - *ch.last_packet_ms) / 1000.0);
    return text;
}

} // namespace

std::string peer_status_table(const peer& p) {
    std::string s;
    char line[256];
    std::snprintf(line, sizeof line, ROW_FORMAT, "appliance", "id", "link", "last", "in", "out",
                  "sim_in", "sim_out", "bad_sig", "dups");
    s += line;
    // The clock is read once, so every row's age is measured from the same instant.
    const std::int64_t now = p.now_ms();
    for (const auto& [id, ch] : p.channels()) {
        // With no link there is no address to show, so the appliance column falls back to "-".
        const std::string from = ch.has_link ? ch.addr + ":" + std::to_string(ch.port) : "-";
        std::snprintf(line, sizeof line, ROW_FORMAT, from.c_str(), std::to_string(id).c_str(),
                      link_name(ch).c_str(), last_packet(ch, now).c_str(),
                      std::to_string(ch.packets_in).c_str(), std::to_string(ch.packets_out).c_str(),
                      std::to_string(ch.sim_in).c_str(), std::to_string(ch.sim_out).c_str(),
                      std::to_string(ch.sig_failures).c_str(),
                      std::to_string(ch.duplicates).c_str());
        s += line;
    }
    return s;
}

} // namespace zel
