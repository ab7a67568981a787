// Card bytes to the server as numbered SIM-data packets, their UDP repeat 20 ms
// later, server bytes to the card with the 2-second memory of SIM-data
// sequence numbers that drops repeats.
#include "service/cli_relay.h"

#include "runtime/log.h"
#include "runtime/log_limit.h"
#include "runtime/timer.h"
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

// Lines the server's packets or the card's bytes can repeat at their own
// speed: one a second per channel, then a count of those left out.
log_limit g_queue_full_log[MAX_CHANNELS + 1];
log_limit g_window_full_log[MAX_CHANNELS + 1];
log_limit g_no_slot_log[MAX_CHANNELS + 1];
log_limit g_resend_failed_log[MAX_CHANNELS + 1];

log_limit& per_channel(log_limit (&places)[MAX_CHANNELS + 1], const cli* c) {
    return places[c->index >= 0 && c->index <= MAX_CHANNELS ? c->index : 0];
}

} // namespace

void relay_init(cli* c) {
    resend_slots_init(c->resend_list, c, resend_cb);
    recv_window_clear(c->recv_list);
}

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
        timer_start_since(&c->net_write_timer, 1, ended_us);
}

int SimQueueInput(cli* c, const std::uint8_t* bytes, int n) {
    if (c->to_net_len + n > TO_NET_LIMIT) {
        ZEL_LOG_LIMITED(per_channel(g_queue_full_log, c), "cli%d ooh my god!", c->id);
        return -1;
    }
    std::memcpy(c->to_net.data() + c->to_net_len, bytes, static_cast<std::size_t>(n));
    c->to_net_len += n;
    return n;
}

void flush_to_net(cli* c) {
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
    rsmsg* r = resend_slot_take(c->resend_list, sealed.size());
    if (r == nullptr) {
        ZEL_LOG_LIMITED(per_channel(g_no_slot_log, c),
                        "cli%d no free resend slot for %zu bytes: sent without its repeat", c->id,
                        sealed.size());
        return nullptr;
    }
    r->repeats = repeats;
    r->length = static_cast<int>(sealed.size());
    std::memcpy(r->copy, sealed.data(), sealed.size());
    timer_start(&r->resend_timer);
    return r;
}

void rsmsg_release(rsmsg* r) {
    timer_stop(&r->resend_timer);
    resend_slot_free(r);
}

namespace {

// The "resend_msg" timer handler: the repeat, with the link's send budget.
void resend_msg(rsmsg* r) {
    net_dev* link = r->channel->link;
    if (link == nullptr) {
        rsmsg_release(r);
        return;
    }
    const udp_send sent = link_send_udp(link, {r->copy, static_cast<std::size_t>(r->length)});
    if (sent == udp_send::sent) {
        ++r->channel->stats.repeats;
    } else {
        ZEL_SYSERR_LIMITED(per_channel(g_resend_failed_log, r->channel));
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
        timer_start(&r->resend_timer);
        return;
    }
    rsmsg_release(r);
}

} // namespace

bool relay_from_server(cli* c, std::span<const std::uint8_t> payload, std::uint32_t seq) {
    msg_expire(c);
    if (recv_window_has(c->recv_list, seq)) {
        ++c->stats.duplicates; // a repeat of a packet already delivered
        return false;
    }
    msg_create(c, seq);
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
    for (rsmsg& r : c->resend_list.slot)
        if (r.busy != 0)
            rsmsg_release(&r);
    recv_window_clear(c->recv_list);
    c->to_net.fill(0);
    c->to_net_len = 0;
    ring_reset(&c->to_sim);
}

void msg_create(cli* c, std::uint32_t seq) {
    // Forgetting a seq younger than 2 s lets a late repeat of it through: only
    // when more than RECV_WINDOW_SIZE distinct seqs came within 2 s, which no
    // server does, and whoever can sign such a flood can send the card any
    // bytes anyway. Refusing the new seq instead would shut the server out.
    if (recv_window_add(c->recv_list, seq, timer_now_ms()))
        ZEL_LOG_LIMITED(per_channel(g_window_full_log, c),
                        "cli%d more than %d SIM-data packets within 2 s: the oldest seq forgotten",
                        c->id, RECV_WINDOW_SIZE);
}

void msg_expire(cli* c) {
    recv_window_expire(c->recv_list, timer_now_ms());
}

} // namespace zel
