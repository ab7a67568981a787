// Switching a channel off and on, with what each origin does differently.
#include "service/channel_power.h"

#include "service/cli.h"
#include "service/cli_report.h"
#include "service/sim_reset.h"
#include "service/slot_lines.h"

#include <iterator>

namespace zel {
namespace {

// What an origin does beyond driving the power line. Off always asserts the
// reset line with the power off; on always powers the card.
struct origin_rules {
    off_source source; // recorded in stats.off_by while off (the status file's word)
    bool sets_off;     // sets the off flag (read by the key pad's group toggling and by
                       // port_back), clears it when switching on
    // Off keeps sim_powered as it was, so the keep-alives go on, and a repeated
    // off leaves lines alone that the last one already drove.
    bool lines_once;
    bool goes_offline; // off: type 11 to the server, sim_present cleared, "S<N>_OL" "0"
    bool announces_on; // on: keep-alive, type 93 (with ZEL_DEV_CH_EN), type 10, reset sequence
    bool keeps_notice; // on: the type 93 is also kept for the next TCP connection
};

// One row per power_origin, in its order.
// clang-format off
constexpr origin_rules RULES[] = {
    // source            sets_off  lines_once  goes_offline  announces_on  keeps_notice
    {off_source::pipe,   false,    false,      true,         true,         false}, // pipe
    {off_source::keypad, true,     false,      true,         true,         true},  // keypad
    {off_source::server, true,     true,       false,        false,        false}, // server
};
// clang-format on
static_assert(std::size(RULES) == static_cast<std::size_t>(power_origin::server) + 1);

const origin_rules& rules_of(power_origin from) {
    return RULES[static_cast<int>(from)];
}

} // namespace

void channel_off(cli* c, power_origin from) {
    const origin_rules& r = rules_of(from);
    // A reset sequence still running would power the card again on its
    // timers: it stops here, and switching on starts a fresh one.
    sim_reset_stop(c);
    if (!r.lines_once) {
        set_power(c, 1);
        set_rst(c, 0);
    } else if (c->disabled_lines == 0) {
        // A failed line write is tried again by the next off.
        const int power = set_power_pin(c, 1, 0);
        const int reset = set_rst(c, 0);
        c->disabled_lines = power == 0 && reset == 0 ? 1 : 0;
    }
    if (r.goes_offline) {
        sim_state_report(c, msg_type::MSG_REPORT_OFF);
        c->sim_present = 0;
        set_online_flag(c->index, "0");
    }
    c->stats.off_by = r.source;
    if (r.sets_off)
        c->off = 1;
}

void channel_on(cli* c, power_origin from) {
    const origin_rules& r = rules_of(from);
    set_power(c, 0);
    if (r.sets_off)
        c->off = 0;
    c->stats.off_by = off_source::none;
    if (!r.announces_on) {
        // The reset line and sim_present stay as they were, unless the
        // switch-off cut a reset sequence short: the card was never released
        // from reset, so it goes through a fresh one.
        if (c->reset.tries_left() != 0)
            handle_simrst(c);
        return;
    }
    keepAlive(c);
    if (g_settings.dev_ch_en != 0) {
        sim_state_report(c, msg_type::MSG_ENABLE_NOTICE);
        if (r.keeps_notice)
            c->enable_notice_pending = 1;
    }
    sim_state_report(c, msg_type::MSG_REPORT_POWER_ON);
    handle_simrst(c); // power-cycles the card and waits for its answer
}

void channel_disable(cli* c, std::uint16_t arg) {
    if (g_settings.dev_ch_en == 0)
        return;
    if (arg != 0)
        channel_off(c, power_origin::server);
    else if (c->server_disabled != 0)
        channel_on(c, power_origin::server);
    c->server_disabled = static_cast<std::uint8_t>(arg & 0xff);
}

void channel_port_back(cli* c) {
    // Switched off by any origin: the key pad and the server set off, the
    // command pipe leaves only the record of who switched it off.
    if (c->off == 0 && c->stats.off_by == off_source::none)
        handle_simrst(c);
}

} // namespace zel
