// Keep-alives, state reports, network-check answers, the single-port check,
// pending enable notices, and the greeting when a link comes up.
#include "service/cli_report.h"

#include "runtime/timer.h"
#include "service/cli.h"
#include "service/cli_net_dev.h"
#include "service/cli_relay.h"

#include <algorithm>
#include <array>

namespace zel {
namespace {

// A TCP link connected: the notice kept by a key-pad enable goes out.
void enable_notice(cli* c) {
    if (c->server_disabled == 1 && g_settings.dev_ch_en != 0 && c->enable_notice_pending != 0) {
        sim_state_report(c, msg_type::MSG_ENABLE_NOTICE);
        c->enable_notice_pending = 0;
    }
}

} // namespace

void keepAlive(cli* c) {
    if (c->link == nullptr)
        return; // a channel left without a link sends nothing
    if (c->sim_present != 0 && c->sim_powered != 0) {
        timer_start(&c->link->watchdog, TIMER_REPEAT);
        sealed_packet p;
        cli_seal(p, c, msg_type::MSG_KEEPALIVE, static_cast<std::uint32_t>(c->id));
        if (relay_transmit(c, p, tx_sender::keepAlive) == TX_ENDED)
            return;
    }
    // Repeating: a keep-alive that ends early (no TCP socket, a port change)
    // leaves the period running.
    timer_start(&c->keepalive_timer, TIMER_REPEAT);
}

namespace {

void keepalive_all() {
    for (int i = 1; i <= MAX_CHANNELS; ++i)
        if (cli* c = channel_by_index(i))
            keepAlive(c);
}

} // namespace

void sim_state_report(cli* c, msg_type type) {
    if (c->link == nullptr)
        return;
    sealed_packet p;
    cli_seal(p, c, type, static_cast<std::uint32_t>(c->id));
    relay_transmit(c, p, tx_sender::sim_state_report);
}

void network_checking(cli* c, std::uint32_t seq, std::span<const std::uint8_t> payload) {
    if (c->link == nullptr)
        return;
    // The answer echoes the first 8 payload bytes; missing ones are zero.
    std::array<std::uint8_t, NET_CHECK_PAYLOAD> echo{};
    std::copy_n(payload.begin(), std::min<std::size_t>(payload.size(), echo.size()), echo.begin());
    sealed_packet p;
    cli_seal(p, c, msg_type::MSG_NET_CHECK, seq, echo);
    transmit(c, p, tx_sender::network_checking);
}

namespace {

void svr_single_port_version_check(cli* c) {
    net_dev* link = c->link;
    if (link == nullptr)
        return;
    if (link->tcp != 0 && link->fd < 0)
        return;
    sealed_packet p;
    cli_seal(p, c, msg_type::MSG_SINGLE_PORT_CHECK, static_cast<std::uint32_t>(c->id));
    transmit(c, p, tx_sender::svr_single_port_version_check);
    // The link may have been replaced by a port change, never freed: still valid.
    if (link->single_port != 0)
        timer_start(&link->single_port_timer);
}

void enable_notice_all() {
    for (int i = 1; i <= MAX_CHANNELS; ++i)
        if (cli* c = channel_by_index(i))
            enable_notice(c);
}

} // namespace

void link_came_up(net_dev* link, link_event why) {
    if (link->owner != nullptr) {
        if (why == link_event::connected)
            enable_notice(link->owner);
        keepAlive(link->owner);
        return;
    }
    cli* first = channel_by_index(1);
    if (why == link_event::connected)
        enable_notice_all();
    keepalive_all();
    if (why != link_event::port_changed && first != nullptr)
        svr_single_port_version_check(first);
}

} // namespace zel
