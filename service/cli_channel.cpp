// Making channel records and whole channels, and ending them.
#include "service/cli_channel.h"

#include "runtime/log.h"
#include "runtime/timer.h"
#include "service/cli.h"
#include "service/cli_relay.h"
#include "service/cli_report.h"
#include "service/gpio.h"
#include "service/sim_reset.h"
#include "service/timings.h"
#include "service/uart.h"

#include <cstdlib>
#include <cstring>
#include <sys/time.h>

namespace zel {
namespace {

void keepalive_cb(void* user) {
    keepAlive(static_cast<cli*>(user));
}
void flush_cb(void* user) {
    flush_to_net(static_cast<cli*>(user));
}

} // namespace

cli* cli_alloc(int index, unsigned id_base, const char* key, net_dev* link) {
    // The record and the copy of its key are the channel's only allocations:
    // both are made before anything else, so a failure leaves nothing behind.
    auto* c = static_cast<cli*>(std::calloc(1, sizeof(cli)));
    char* key_copy = c != nullptr ? ::strdup(key != nullptr ? key : "") : nullptr;
    if (key_copy == nullptr) {
        ZEL_SYSERR_AS("cli_create");
        std::free(c);
        return nullptr;
    }
    c->link = link;
    // Every channel starts its packet numbers at a fresh pseudo-random point.
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    ::srandom(static_cast<unsigned>(tv.tv_sec + tv.tv_usec));
    c->seq = static_cast<std::uint32_t>(::random());
    c->index = index;
    relay_init(c);
    timer_setup(&c->keepalive_timer, timing_ms(T_KEEPALIVE), c, keepalive_cb, "keepAlive");
    timer_relax(&c->keepalive_timer);
    ring_init(&c->to_sim, c->to_sim_store.data(), TO_SIM_SIZE);
    timer_setup(&c->net_write_timer, timing_ms(T_NET_WRITE), c, flush_cb, "net_write");
    c->id = index + static_cast<int>(1000 * id_base);
    c->key = key_copy;
    ZEL_LOG_AS("cli_create", "cli%d id=%d", c->index, c->id);
    return c;
}

void cli_destroy(cli* c) {
    if (c == nullptr)
        return;
    c->uart = nullptr; // the port is not the channel's to touch
    channel_flush(c);  // releases the resend and sequence records and stops their timers
    sim_reset_teardown(c);
    for (timer* t : {&c->keepalive_timer, &c->net_write_timer})
        timer_teardown(t);
    for (rsmsg& r : c->resend_list.slot)
        timer_teardown(&r.resend_timer);
    channel_unregister(c);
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
    sim_reset_init(c);
    gpio_pin_init(c);
    set_led(c, 0);
    handle_simrst(c);
    channel_register(index, c);
    return c;
}

} // namespace zel
