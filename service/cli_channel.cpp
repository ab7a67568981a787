// Channel records, the channel table, keep-alives and the closing of TCP links.
#include "service/cli.h"

#include "runtime/app.h"
#include "runtime/log.h"
#include "runtime/timer.h"
#include "runtime/utils.h"
#include "service/cli_dispatch.h"
#include "service/cli_net_dev.h"
#include "service/cli_relay.h"
#include "service/gpio.h"
#include "service/sim_reset.h"
#include "service/uart.h"

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace zel {
namespace {

cli* g_table[MAX_CHANNELS + 1];

void keepalive_cb(void* user) {
    keepAlive(static_cast<cli*>(user));
}
void flush_cb(void* user) {
    flush_to_net(static_cast<cli*>(user));
}

} // namespace

const char* link_cipher() {
    const char* k = g_settings.cipher_key;
    return (k != nullptr && k[0] != '\0') ? k : nullptr;
}

void cli_seal(sealed_packet& out, const cli* c, msg_type type, std::uint32_t seq,
              std::span<const std::uint8_t> payload) {
    seal_args a{};
    a.id = c->id;
    a.key = c->key != nullptr ? c->key : "";
    a.type = type;
    a.seq = seq;
    a.payload = payload;
    a.tcp = c->link != nullptr && c->link->tcp != 0;
    a.cipher = link_cipher();
    seal_packet(out, a);
}

cli* cli_alloc(int index, unsigned id_base, const char* key, net_dev* link) {
    auto* c = static_cast<cli*>(std::calloc(1, sizeof(cli)));
    if (c == nullptr) {
        ZEL_SYSERR_AS("cli_create");
        return nullptr;
    }
    c->link = link;
    // Every channel starts its packet numbers at a fresh pseudo-random point.
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    ::srandom(static_cast<unsigned>(tv.tv_sec + tv.tv_usec));
    c->seq = static_cast<std::uint32_t>(::random());
    c->recv_list = datalist_create();
    c->resend_list = datalist_create();
    c->index = index;
    timer_setup(&c->keepalive_timer, 30000, c, keepalive_cb, "keepAlive");
    ring_init(&c->to_sim, c->to_sim_store.data(), TO_SIM_SIZE);
    timer_setup(&c->net_write_timer, 100, c, flush_cb, "net_write");
    c->id = index + static_cast<int>(1000 * id_base);
    c->key = ::strdup(key != nullptr ? key : "");
    ZEL_LOG_AS("cli_create", "cli%d id=%d", c->index, c->id);
    return c;
}

void cli_destroy(cli* c) {
    if (c == nullptr)
        return;
    c->uart = nullptr; // the port is not the channel's to touch
    channel_flush(c);  // releases the resend and sequence records and their timers
    for (timer* t : {&c->keepalive_timer, &c->net_write_timer, &c->simrst_high, &c->unmute_simrst,
                     &c->sim_power_on, &c->no_sim_detected})
        timer_teardown(t);
    if (channel_by_index(c->index) == c)
        g_table[c->index] = nullptr;
    std::free(c->key);
    std::free(c);
}

cli* cli_create(struct uart* port, int index, unsigned id_base, const char* key, net_dev* link) {
    cli* c = cli_alloc(index, id_base, key, link);
    if (c == nullptr)
        return nullptr;
    c->uart = port;
    if (port != nullptr)
        port->channel = c;
    sim_reset_timers_create(c);
    gpio_pin_init(c);
    set_led(c, 0);
    handle_simrst(c);
    channel_register(index, c);
    return c;
}

void channel_table_clear() {
    for (auto& slot : g_table)
        slot = nullptr;
}

int channel_register(int index, cli* c) {
    if (index < 1 || index > MAX_CHANNELS)
        return -1;
    if (g_table[index] != nullptr && g_table[index] != c)
        return -1;
    g_table[index] = c;
    return index;
}

cli* channel_by_index(int index) {
    if (index < 1 || index > MAX_CHANNELS)
        return nullptr;
    cli* c = g_table[index];
    return (c != nullptr && c->index == index) ? c : nullptr;
}

cli* channel_by_id(int id) {
    for (int i = 1; i <= MAX_CHANNELS; ++i)
        if (g_table[i] != nullptr && g_table[i]->id == id)
            return g_table[i];
    return nullptr;
}

void keepAlive(cli* c) {
    if (c->link == nullptr)
        return; // a channel left without a link sends nothing
    if (c->sim_present != 0 && c->sim_powered != 0) {
        timer_start(&c->link->watchdog, -1);
        sealed_packet p;
        cli_seal(p, c, msg_type::MSG_KEEPALIVE, static_cast<std::uint32_t>(c->id));
        if (transmit(c, p, tx_sender::keepAlive) == TX_ENDED)
            return;
    }
    timer_start(&c->keepalive_timer, -1);
}

void keepalive_all() {
    for (int i = 1; i <= MAX_CHANNELS; ++i)
        if (g_table[i] != nullptr)
            keepAlive(g_table[i]);
}

void close_tcp_links() {
    for (int i = 1; i <= MAX_CHANNELS; ++i) {
        cli* c = g_table[i];
        if (c == nullptr || c->link == nullptr)
            continue;
        if (c->link->tcp != 0)
            net_dev_close(c->link);
    }
}

} // namespace zel
