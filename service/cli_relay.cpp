// Card bytes to the server as numbered SIM-data packets, their UDP repeat 20 ms
// later, and the 2-second memory of SIM-data sequence numbers from the server.
#include "service/cli_relay.h"

#include "runtime/log.h"
#include "runtime/timer.h"
#include "runtime/utils.h"
#include "service/cli.h"
#include "service/cli_net_dev.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>

namespace zel {
namespace {

void resend_cb(void* user) {
    resend_msg(static_cast<rsmsg*>(user));
}
void expire_cb(void* user) {
    msg_expire(static_cast<msg*>(user));
}

} // namespace

void flush_to_net(cli* c) {
    timer_stop(&c->net_write_timer);
    if (c->to_net_len <= 0)
        return;
    send_uart_msg(c, {c->to_net.data(), static_cast<std::size_t>(c->to_net_len)});
    c->to_net_len = 0;
    c->to_net.fill(0);
}

void send_uart_msg(cli* c, std::span<const std::uint8_t> bytes) {
    const std::uint32_t seq = c->seq++;
    sealed_packet p;
    cli_seal(p, c, msg_type::MSG_SIM_DATA, seq, bytes);
    sim_data_trace(c, bytes, seq, "net send");
    transmit(c, p, tx_sender::send_uart_msg);
}

void sim_data_trace(const cli* c, std::span<const std::uint8_t> bytes, std::uint32_t seq,
                    const char* label) {
    const int level = g_settings.debug_level;
    if (level != c->index && level <= MAX_CHANNELS)
        return;
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::printf("channel%d seq=%d timestamp=%ld.%ld %s SIMDATA=", c->id, static_cast<int>(seq),
                static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec), label);
    for (auto b : bytes)
        std::printf("%02x", b);
    std::printf("\n");
    // The exit hook closes standard output before the C library would flush it.
    std::fflush(stdout);
}

rsmsg* rsmsg_create(cli* c, std::span<const std::uint8_t> sealed, int repeats) {
    auto* r = static_cast<rsmsg*>(std::calloc(1, sizeof(rsmsg)));
    if (r == nullptr) {
        ZEL_SYSERR();
        return nullptr;
    }
    r->repeats = repeats;
    r->channel = c;
    r->length = static_cast<int>(sealed.size());
    r->copy = static_cast<std::uint8_t*>(std::malloc(sealed.size()));
    if (r->copy == nullptr) {
        ZEL_SYSERR();
        std::free(r);
        return nullptr;
    }
    std::memcpy(r->copy, sealed.data(), sealed.size());
    r->resend_timer = timer_create(20, r, resend_cb, "resend_msg");
    timer_start(r->resend_timer, -1);
    datalist_append(c->resend_list, r);
    return r;
}

void rsmsg_release(rsmsg* r) {
    datalist_remove(r->channel->resend_list, r);
    std::free(r->copy);
    timer_destroy(r->resend_timer);
    std::free(r);
}

void resend_msg(rsmsg* r) {
    timer_stop(r->resend_timer);
    net_dev* link = r->channel->link;
    if (link == nullptr) {
        rsmsg_release(r);
        return;
    }
    const ssize_t n = ::sendto(link->fd, r->copy, static_cast<std::size_t>(r->length), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&link->server_addr),
                               static_cast<socklen_t>(link->server_addr_len));
    if (n < 0) {
        ZEL_SYSERR();
        if (--link->send_budget <= 0 && link->changing_port == 0) {
            // The record stays (timer stopped) until the channel's next reset clears it.
            net_dev_change_local_port(link);
            return;
        }
    } else {
        link->send_budget = SEND_BUDGET;
    }
    if (--r->repeats > 0) {
        timer_start(r->resend_timer, -1);
        return;
    }
    rsmsg_release(r);
}

msg* msg_create(cli* c, std::uint32_t seq) {
    auto* m = static_cast<msg*>(std::calloc(1, sizeof(msg)));
    if (m == nullptr) {
        ZEL_SYSERR();
        return nullptr;
    }
    m->seq = seq;
    m->channel = c;
    m->expire_timer = timer_create(2000, m, expire_cb, "msg_destory");
    timer_start(m->expire_timer, -1);
    return m;
}

void msg_expire(msg* m) {
    datalist_remove(m->channel->recv_list, m);
    timer_destroy(m->expire_timer);
    std::free(m);
}

} // namespace zel
