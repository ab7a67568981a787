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

// Released records, most recently released first.
rsmsg* g_spare_rsmsg = nullptr;
msg* g_spare_msg = nullptr;
int g_records_made = 0;

rsmsg* take_rsmsg() {
    if (rsmsg* r = g_spare_rsmsg; r != nullptr) {
        g_spare_rsmsg = r->next;
        r->next = nullptr;
        return r;
    }
    auto* r = static_cast<rsmsg*>(std::calloc(1, sizeof(rsmsg)));
    if (r != nullptr) {
        timer_setup(&r->resend_timer, 20, r, resend_cb, "resend_msg");
        ++g_records_made;
    }
    return r;
}

msg* take_msg() {
    if (msg* m = g_spare_msg; m != nullptr) {
        g_spare_msg = m->next;
        m->next = nullptr;
        return m;
    }
    auto* m = static_cast<msg*>(std::calloc(1, sizeof(msg)));
    if (m != nullptr) {
        timer_setup(&m->expire_timer, 2000, m, expire_cb, "msg_destory");
        ++g_records_made;
    }
    return m;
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
    if (transmit(c, p, tx_sender::send_uart_msg) == TX_SENT)
        count_sent(c->stats, bytes.size());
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
    rsmsg* r = take_rsmsg();
    if (r == nullptr) {
        ZEL_SYSERR();
        return nullptr;
    }
    const auto len = static_cast<int>(sealed.size());
    if (len > r->capacity) {
        // Rounded up: a record settles at the size of the packets it carries.
        const int room = (len + 63) / 64 * 64;
        auto* copy =
            static_cast<std::uint8_t*>(std::realloc(r->copy, static_cast<std::size_t>(room)));
        if (copy == nullptr) {
            ZEL_SYSERR();
            r->next = g_spare_rsmsg;
            g_spare_rsmsg = r;
            return nullptr;
        }
        r->copy = copy;
        r->capacity = room;
    }
    r->repeats = repeats;
    r->channel = c;
    r->length = len;
    std::memcpy(r->copy, sealed.data(), sealed.size());
    timer_start(&r->resend_timer, -1);
    datalist_append(c->resend_list, r);
    return r;
}

void rsmsg_release(rsmsg* r) {
    datalist_remove(r->channel->resend_list, r);
    timer_stop(&r->resend_timer);
    r->channel = nullptr;
    r->next = g_spare_rsmsg;
    g_spare_rsmsg = r;
}

void resend_msg(rsmsg* r) {
    timer_stop(&r->resend_timer);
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
            // The repeat ends with the old socket. Kept, the record would wait for
            // a SIM reset that a healthy card may never have: one left behind per
            // port change, through however long an outage.
            rsmsg_release(r);
            net_dev_change_local_port(link);
            return;
        }
    } else {
        link->send_budget = SEND_BUDGET;
        ++r->channel->stats.repeats;
    }
    if (--r->repeats > 0) {
        timer_start(&r->resend_timer, -1);
        return;
    }
    rsmsg_release(r);
}

msg* msg_create(cli* c, std::uint32_t seq) {
    msg* m = take_msg();
    if (m == nullptr) {
        ZEL_SYSERR();
        return nullptr;
    }
    m->seq = seq;
    m->channel = c;
    timer_start(&m->expire_timer, -1);
    return m;
}

void msg_expire(msg* m) {
    datalist_remove(m->channel->recv_list, m);
    timer_stop(&m->expire_timer);
    m->channel = nullptr;
    m->next = g_spare_msg;
    g_spare_msg = m;
}

int relay_records_made() {
    return g_records_made;
}

} // namespace zel
