// The tests' access to the parts of the channel record (service/cli_parts.h)
// that only their owning module writes in the service: a test fills a buffer
// to its edge, sets a flag as its case needs or reads a field that no const
// member shows. The service never includes this.
#pragma once

#include "service/cli.h"

namespace zel {

struct parts_for_tests {
    static auto& relay(cli* c) { return c->relay.f; }
    static auto& power(cli* c) { return c->power.f; }
    static auto& lines(cli* c) { return c->lines.f; }
};

// The relay's fields (to_net, to_sim, seq, the records, net_write_timer).
inline auto& relay_part(cli* c) {
    return parts_for_tests::relay(c);
}

// The power rules' fields (off, server_disabled, enable_notice_pending,
// disabled_lines).
inline auto& power_part(cli* c) {
    return parts_for_tests::power(c);
}

// The lines' fields (rst_pin, pwd_pin, led_pin, sim_powered, lines_missed).
inline auto& lines_part(cli* c) {
    return parts_for_tests::lines(c);
}

} // namespace zel
