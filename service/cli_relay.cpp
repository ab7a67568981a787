// Card bytes to the server as numbered SIM-data packets, their UDP repeat 20 ms
// later, server bytes to the card with the 2-second memory of SIM-data
// sequence numbers that drops repeats.
#include "service/cli_relay.h"

#include "runtime/log.h"
#include "runtime/timer.h"
#include "runtime/utils.h"
#include "service/cli.h"
#include "service/cli_net_dev.h"
#include "service/ring.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>

namespace zel {
namespace {

void resend_msg(rsmsg* r);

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
        timer_relax(&r->resend_timer);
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
        timer_relax(&m->expire_timer);
        ++g_records_made;
    }
    return m;
}

void spare_rsmsg(rsmsg* r) {
    r->channel = nullptr;
    r->next = g_spare_rsmsg;
    g_spare_rsmsg = r;
}

// Releases every record of a list; each release takes its record out of the
// list, so the walk steps on before releasing.
template <typename Record> void release_each(datalist* list, void (*release)(Record*)) {
    if (list == nullptr)
        return;
    datalist_node* n = datalist_first(list);
    while (n != nullptr) {
        datalist_node* next = datalist_next(n);
        release(static_cast<Record*>(datalist_data(n)));
        n = next;
    }
}

} // namespace

void relay_from_card(cli* c, std::span<const std::uint8_t> bytes, std::int64_t ended_us) {
    // Byte by byte; the send wait is restarted once after the batch rather
    // than after every byte: the last restart is the one that counts, and each
    // restart moves the timer in the pending list. It counts from the batch's
    // end, so that a hand-over the loop came to late does not delay the send.
    bool queued = false;
    for (const std::uint8_t& b : bytes)
        if (SimQueueInput(c, &b, 1) > 0)
            queued = true;
    if (queued)
        timer_start_since(&c->net_write_timer, -1, ended_us);
}

int SimQueueInput(cli* c, const std::uint8_t* bytes, int n) {
    if (c->to_net_len + n > TO_NET_LIMIT) {
        ZEL_LOG("cli%d ooh my god!", c->id);
        return -1;
    }
    std::memcpy(c->to_net.data() + c->to_net_len, bytes, static_cast<std::size_t>(n));
    c->to_net_len += n;
    return n;
}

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
    if (relay_transmit(c, p, tx_sender::send_uart_msg) == TX_SENT)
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

int relay_transmit(cli* c, const sealed_packet& p, tx_sender sender) {
    const net_dev* link = c->link;
    const int r = transmit(c, p, sender);
    const bool repeats = sender == tx_sender::keepAlive || sender == tx_sender::send_uart_msg ||
                         sender == tx_sender::sim_state_report;
    if (repeats && link != nullptr && link->tcp == 0 && r != TX_ENDED)
        rsmsg_create(c, {p.bytes.data(), static_cast<std::size_t>(p.len)}, 1);
    return r;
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
            spare_rsmsg(r);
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
    spare_rsmsg(r);
}

namespace {

// The "resend_msg" timer handler: the repeat, with the link's send budget.
void resend_msg(rsmsg* r) {
    timer_stop(&r->resend_timer);
    net_dev* link = r->channel->link;
    if (link == nullptr) {
        rsmsg_release(r);
        return;
    }
    const udp_send sent = link_send_udp(link, {r->copy, static_cast<std::size_t>(r->length)});
    if (sent == udp_send::sent) {
        ++r->channel->stats.repeats;
    } else {
        ZEL_SYSERR();
        if (sent == udp_send::budget_spent) {
            // The repeat ends with the old socket. Kept, the record would wait for
            // a SIM reset that a healthy card may never have: one left behind per
            // port change, through however long an outage.
            rsmsg_release(r);
            net_dev_change_local_port(link);
            return;
        }
    }
    if (--r->repeats > 0) {
        timer_start(&r->resend_timer, -1);
        return;
    }
    rsmsg_release(r);
}

} // namespace

bool relay_from_server(cli* c, std::span<const std::uint8_t> payload, std::uint32_t seq) {
    msg* m = msg_create(c, seq);
    if (m == nullptr)
        return false;
    for (auto* n = datalist_first(c->recv_list); n != nullptr; n = datalist_next(n)) {
        if (static_cast<msg*>(datalist_data(n))->seq == seq) {
            msg_expire(m); // a repeat of a packet already delivered
            ++c->stats.duplicates;
            return false;
        }
    }
    datalist_append(c->recv_list, m);
    count_received(c->stats, payload.size());
    for (auto b : payload)
        ring_put(&c->to_sim, b);
    return true;
}

int card_bytes_waiting(const cli* c) {
    return ring_count(&c->to_sim);
}

std::uint8_t card_byte_next(cli* c) {
    return static_cast<std::uint8_t>(ring_get(&c->to_sim));
}

void relay_flush(cli* c) {
    release_each(c->resend_list, rsmsg_release);
    release_each(c->recv_list, msg_expire);
    c->to_net.fill(0);
    c->to_net_len = 0;
    ring_reset(&c->to_sim);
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
