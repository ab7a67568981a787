// Receiving from the scheduling server and carrying out its packets.
#include "service/cli_dispatch.h"

#include "runtime/app.h"
#include "runtime/log.h"
#include "runtime/log_limit.h"
#include "runtime/net_utils.h"
#include "runtime/timer.h"
#include "runtime/utils.h"
#include "service/auto_reboot.h"
#include "service/channel_power.h"
#include "service/cli.h"
#include "service/cli_net_dev.h"
#include "service/cli_relay.h"
#include "service/cli_report.h"
#include "service/sim_reset.h"
#include "service/uart.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zel {
namespace {

constexpr int UDP_BUF = 512;
constexpr int TCP_BUF = 1024;
// Reads of an unframed TCP stream in one turn of the loop: a server that never
// stops sending cannot hold the loop; the rest is read in the next turn.
constexpr int TCP_READS_MAX = 64;
constexpr int UDP_RECV_ATTEMPTS = 6;
// Datagrams taken from the link in one turn at most.
constexpr int UDP_BATCH = 16;
constexpr long long DROP_LOG_INTERVAL_MS = 1000;

// The bytes after the header; none for a packet no longer than its header.
std::span<const std::uint8_t> payload_of(std::span<const std::uint8_t> packet) {
    return packet.size() > static_cast<std::size_t>(HEADER_LEN) ? packet.subspan(HEADER_LEN)
                                                                : std::span<const std::uint8_t>{};
}

void restart_watchdog(net_dev* link) {
    timer_start(&link->watchdog, TIMER_REPEAT);
}

// Bad signatures are logged at most once a second per link, with the number of
// packets dropped since the previous line, so a flood cannot flood the log.
void note_bad_signature(net_dev* link, const cli* c, std::uint8_t type) {
    ++link->drop_count;
    const long long now = timer_now_ms();
    if (link->drop_log_ms != 0 && now - link->drop_log_ms < DROP_LOG_INTERVAL_MS)
        return;
    ZEL_LOG("cli%d type=%d bad signature, %d packet(s) dropped", c->index, type, link->drop_count);
    link->drop_log_ms = now != 0 ? now : 1;
    link->drop_count = 0;
}

// A costly request beyond the channel's limit (request_limit.h): counted for
// the status file and dropped. A refused reset still shows the link alive.
void refuse_request(net_dev* link, cli* c, std::uint8_t type) {
    static log_limit refused_log[MAX_CHANNELS + 1];
    ++c->stats.refused;
    if (type == static_cast<std::uint8_t>(msg_type::MSG_RESET_SIM))
        restart_watchdog(link);
    ZEL_LOG_LIMITED(refused_log[c->index], "cli%d type=%d refused: more than %d a second", c->index,
                    type, 1000 / REQUEST_INTERVAL_MS);
}

void deliver_sim_data(cli* c, std::span<const std::uint8_t> packet, std::uint32_t seq,
                      std::int64_t arrived_us) {
    const auto payload = payload_of(packet);
    sim_data_trace(c, payload, seq, "net recv");
    if (!relay_from_server(c, payload, seq))
        return;
    // The card gets the bytes from the SIM port's write step, 30 ms from the
    // packet's arrival.
    if (c->uart != nullptr)
        uart_write_soon(c->uart, arrived_us);
}

void tcp_sink(void* user, std::span<const std::uint8_t> packet) {
    auto* link = static_cast<net_dev*>(user);
    // A packet counts from when its first bytes came, however many reads it
    // took: the card's write step is due 30 ms after that. What follows it in
    // the stream came with the latest read.
    const std::int64_t arrived_us = link->carry_us;
    link->carry_us = timer_now_us();
    dispatch_packet(link, packet, arrived_us);
}

// The unframed stream holds nothing more for now. A kept packet that may
// continue in the next read waits for its rest until its bytes are due at the
// card (TCP_JOIN_MS after its first bytes came), then goes on as it is.
void settle_unframed(net_dev* link) {
    if (timer_now_us() - link->carry_us >= std::int64_t{TCP_JOIN_MS} * 1000) {
        timer_stop(&link->tcp_join);
        split_unframed_end(link->carry, tcp_sink, link);
    } else if (split_unframed_flush(link->carry, tcp_sink, link)) {
        timer_start_since(&link->tcp_join, 1, link->carry_us);
    }
}

// The stream ended (closed or failed): what it held goes on if it can.
void end_unframed(net_dev* link) {
    timer_stop(&link->tcp_join);
    split_unframed_end(link->carry, tcp_sink, link);
    frame_carry_reset(link->carry);
}

} // namespace

namespace {

// Reads one datagram of the link and acts on it. The first read of a turn
// tries again while the socket says EAGAIN; later ones only take what is
// already waiting. False when nothing was read.
bool receive_datagram(net_dev* link, int fd, bool first) {
    std::uint8_t buf[UDP_BUF] = {};
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = -1;
    std::int64_t arrived_us = 0;
    for (int i = 0; i < (first ? UDP_RECV_ATTEMPTS : 1); ++i) {
        from_len = sizeof from;
        n = recv_stamped(fd, buf, sizeof buf, first ? 0 : MSG_DONTWAIT, &from, &from_len,
                         &arrived_us);
        if (n >= 0 || errno != EAGAIN)
            break;
    }
    if (n < 0) {
        if (first || errno != EAGAIN)
            ZEL_SYSERR_AS("net_dev_callback");
        return false;
    }
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != link->server_addr.sin_addr.s_addr)
        return true;
    const auto packet = open_datagram({buf, static_cast<std::size_t>(n)}, link_cipher());
    if (packet.empty())
        return true;
    dispatch_packet(link, packet, arrived_us);
    return true;
}

} // namespace

void net_dev_callback(void* user, int events, int fd) {
    auto* link = static_cast<net_dev*>(user);
    if ((events & POLLIN) == 0) {
        if ((events & POLLERR) != 0) {
            // Collect the pending socket error so that poll stops reporting it.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            errno = err;
            ZEL_SYSERR();
        }
        return;
    }
    // Datagrams that arrived together are taken in this turn rather than one
    // a wake-up, up to a bound so that a flood cannot hold the loop; after a
    // whole batch more may be waiting, and the loop is told so. A packet that
    // made the link change its socket ends the batch, and nothing is left on
    // the new one.
    for (int k = 0; k < UDP_BATCH && link->fd == fd; ++k)
        if (!receive_datagram(link, fd, k == 0))
            return;
    if (link->fd == fd)
        app_input_left();
}

void net_dev_tcp_callback(void* user, int events, int fd) {
    auto* link = static_cast<net_dev*>(user);
    // An error or hang-up without input is read too: the failing read closes the
    // connection, where ignoring it would have poll report it for ever.
    if ((events & (POLLIN | POLLERR)) == 0)
        return;
    // The unframed stream has no lengths: a packet ends where the next begins.
    // Its reads go on until the socket holds nothing more, so that a packet cut
    // by a read boundary is joined again before it is handed on; a piece that
    // cannot be a whole packet yet waits in the carry for the next read.
    const bool framed = link_cipher() != nullptr;
    for (int reads = 0; reads < (framed ? 1 : TCP_READS_MAX); ++reads) {
        std::uint8_t buf[TCP_BUF] = {};
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // Nothing (more) to read: the end of what the server sent so far, or a
            // wake-up without input, which leaves the connection as it is.
            if (!framed)
                settle_unframed(link);
            return;
        }
        if (n <= 0) {
            // What came before the close or the error still counts.
            if (!framed)
                end_unframed(link);
            if (link->fd != fd)
                return; // a packet's answer failed to go out and closed the link already
            if (n == 0) {
                // An orderly close has no error number: the line keeps the system
                // error shape and says what happened.
                ZEL_LOG_AS("SYSERROR: net_dev_tcp_callback", "closed by the server");
            } else {
                ZEL_SYSERR();
            }
            frame_carry_reset(link->carry);
            net_dev_close(link);
            timer_start(&link->reconnect_timer, 1);
            return;
        }
        const std::span<const std::uint8_t> chunk{buf, static_cast<std::size_t>(n)};
        if (link->carry.len == 0)
            link->carry_us = timer_now_us(); // a packet begins with this read
        if (framed) {
            split_framed_stream(link->carry, chunk, link_cipher(), tcp_sink, link);
            return;
        }
        split_unframed_more(link->carry, chunk, tcp_sink, link);
        if (link->fd != fd)
            return; // the link was closed while its packets were carried out
    }
    // The read limit was reached: the rest is read in the next turn, unless the
    // last read happened to empty the socket.
    int waiting = 0;
    if (!framed && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0)
        settle_unframed(link);
}

void net_dev_tcp_join(net_dev* link) {
    timer_stop(&link->tcp_join);
    if (link->fd >= 0) {
        // Bytes that came while the loop had not read them yet still join the
        // packet; the read ends by settling it, its wait being over.
        net_dev_tcp_callback(link, POLLIN, link->fd);
        return;
    }
    // The link closed meanwhile (a failed send, the watchdog): nothing more
    // will come on this connection.
    end_unframed(link);
}

void dispatch_packet(net_dev* link, std::span<const std::uint8_t> packet, std::int64_t arrived_us) {
    const packet_view h = packet_fields(packet);
    if (h.magic != PACKET_MAGIC)
        return;
    cli* c = link->owner != nullptr ? link->owner : channel_by_id(h.id);
    if (c == nullptr)
        return;
    if (g_settings.sig_check && !packet_signature_ok(packet, c->key != nullptr ? c->key : "")) {
        note_bad_signature(link, c, h.type);
        ++c->stats.bad_signatures;
        return;
    }
    if (!request_allowed(c->requests, h.type, timer_now_ms())) {
        refuse_request(link, c, h.type);
        return;
    }
    ++c->stats.server_packets;
    switch (static_cast<msg_type>(h.type)) {
    case msg_type::MSG_SIM_DATA:
        restart_watchdog(link);
        deliver_sim_data(c, packet, h.seq, arrived_us);
        break;
    case msg_type::MSG_KEEPALIVE:
        restart_watchdog(link);
        break;
    case msg_type::MSG_RESET_SIM:
        restart_watchdog(link);
        handle_simrst(c);
        break;
    case msg_type::MSG_REBOOT:
        restart_watchdog(link);
        machine_reboot();
        break;
    case msg_type::MSG_CHANNEL_DISABLE:
        channel_disable(c, h.arg);
        break;
    case msg_type::MSG_NET_CHECK:
        network_checking(c, h.seq, payload_of(packet));
        break;
    case msg_type::MSG_STATE_QUERY:
        sim_state_report(c, msg_type::MSG_STATE_REPLY);
        break;
    case msg_type::MSG_SINGLE_PORT_CHECK:
        if (link->single_port != 0)
            timer_stop(&link->single_port_timer);
        break;
    default:
        break;
    }
}

} // namespace zel
