// The peer's PC/SC bridge to vpcd. See vpcd_bridge.h.
#include "peer/vpcd_bridge.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace zel {

namespace {

constexpr std::uint8_t SW_WRONG_LENGTH[] = {0x67, 0x00};
constexpr std::uint8_t SW_BAD_INSTRUCTION[] = {0x6D, 0x00};

bool is_type(const peer_event& e, msg_type t) {
    return e.type == static_cast<std::uint8_t>(t);
}

} // namespace

bool vpcd_parse_channel(std::string_view text, vpcd_channel& out) {
    const std::size_t eq = text.find('=');
    const std::string_view id_text = text.substr(0, eq);
    vpcd_channel c;
    auto r = std::from_chars(id_text.data(), id_text.data() + id_text.size(), c.id);
    if (id_text.empty() || r.ec != std::errc() || r.ptr != id_text.data() + id_text.size()) {
        return false;
    }
    if (eq != std::string_view::npos) {
        const std::string_view port_text = text.substr(eq + 1);
        r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), c.port);
        if (port_text.empty() || r.ec != std::errc() ||
            r.ptr != port_text.data() + port_text.size() || c.port < 1 || c.port > 65535) {
            return false;
        }
    }
    out = c;
    return true;
}

bool vpcd_parse_power(std::string_view text, vpcd_power& out) {
    if (text == "keep") {
        out = vpcd_power::keep;
    } else if (text == "pass") {
        out = vpcd_power::pass;
    } else {
        return false;
    }
    return true;
}

struct vpcd_bridge::link {
    vpcd_channel ch;
    int fd = -1;
    bool connecting = false;
    std::int64_t retry_at = 0; // next connection attempt (peer clock)
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    std::deque<vpcd_message> queue;

    std::vector<std::uint8_t> atr;     // last complete answer-to-reset; empty: no card
    std::vector<std::uint8_t> atr_run; // answer-to-reset being collected
    bool reset_sent = false;           // the new answer-to-reset is still to come
    std::int64_t reset_again = 0;      // when to repeat the reset (peer clock)
    bool probed = false;               // a reset was sent to learn the card
    bool reader_off = false;           // vpcd powered the card off (pass: switched off)
    bool unsure = false; // a command failed: the card may be in the middle of one

    enum class busy { none, atr, exchange } wait = busy::none;
    std::int64_t deadline = 0;
    t0_exchange x;
    std::vector<std::uint8_t> apdu; // the command of the running exchange
};

vpcd_bridge::vpcd_bridge(peer& p, std::string host, std::vector<vpcd_channel> channels,
                         vpcd_options options)
    : p_(p), host_(std::move(host)), opt_(options) {
    for (const auto& c : channels) {
        auto l = std::make_unique<link>();
        l->ch = c;
        links_.push_back(std::move(l));
    }
}

vpcd_bridge::~vpcd_bridge() {
    for (auto& l : links_) {
        if (l->fd >= 0) {
            p_.unwatch(l->fd);
            ::close(l->fd);
        }
    }
}

vpcd_bridge::link* vpcd_bridge::find(std::int32_t id) {
    for (auto& l : links_) {
        if (l->ch.id == id) {
            return l.get();
        }
    }
    return nullptr;
}

const vpcd_bridge::link* vpcd_bridge::find(std::int32_t id) const {
    for (const auto& l : links_) {
        if (l->ch.id == id) {
            return l.get();
        }
    }
    return nullptr;
}

bool vpcd_bridge::connected(std::int32_t id) const {
    const link* l = find(id);
    return l != nullptr && l->fd >= 0 && !l->connecting;
}

std::vector<std::uint8_t> vpcd_bridge::atr(std::int32_t id) const {
    const link* l = find(id);
    return l != nullptr ? l->atr : std::vector<std::uint8_t>{};
}

void vpcd_bridge::note(const link& l, const std::string& text) {
    if (on_note) {
        on_note("vpcd " + std::to_string(l.ch.id) + ": " + text);
    }
}

void vpcd_bridge::rewatch(link& l) {
    const short events = static_cast<short>(l.connecting || !l.out.empty() ? POLLOUT : 0) |
                         static_cast<short>(l.connecting ? 0 : POLLIN);
    p_.watch(l.fd, events, [this, &l](short revents) { on_ready(l, revents); });
}

void vpcd_bridge::try_connect(link& l) {
    l.retry_at = p_.now_ms() + VPCD_RECONNECT_MS;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(l.ch.port);
    if (getaddrinfo(host_.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        freeaddrinfo(res);
        return;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int r = ::connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (r < 0 && errno != EINPROGRESS) {
        ::close(fd);
        return;
    }
    l.fd = fd;
    l.connecting = r < 0;
    l.in.clear();
    l.out.clear();
    l.queue.clear();
    l.wait = link::busy::none;
    if (!l.connecting) {
        note(l, "connected to " + host_ + ":" + port);
    }
    rewatch(l);
}

void vpcd_bridge::drop(link& l, const std::string& why, int retry_ms) {
    if (l.fd >= 0) {
        p_.unwatch(l.fd);
        ::close(l.fd);
        l.fd = -1;
        note(l, "disconnected: " + why);
    }
    l.connecting = false;
    l.in.clear();
    l.out.clear();
    l.queue.clear();
    l.wait = link::busy::none;
    l.retry_at = p_.now_ms() + retry_ms;
}

void vpcd_bridge::flush(link& l) {
    while (!l.out.empty()) {
        const ssize_t n = ::send(l.fd, l.out.data(), l.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            break;
        }
        if (n <= 0) {
            drop(l, std::string("send: ") + std::strerror(errno));
            return;
        }
        l.out.erase(l.out.begin(), l.out.begin() + n);
    }
    rewatch(l);
}

void vpcd_bridge::answer(link& l, std::span<const std::uint8_t> payload) {
    const auto framed = vpcd_frame(payload);
    l.out.insert(l.out.end(), framed.begin(), framed.end());
    flush(l);
}

void vpcd_bridge::on_ready(link& l, short revents) {
    if (l.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (revents & (POLLERR | POLLHUP))) {
            // vpcd is not there (yet): quietly try again a second later.
            p_.unwatch(l.fd);
            ::close(l.fd);
            l.fd = -1;
            l.connecting = false;
            return;
        }
        l.connecting = false;
        note(l, "connected to " + host_ + ":" + std::to_string(l.ch.port));
        rewatch(l);
        return;
    }
    if (revents & POLLOUT) {
        flush(l);
        if (l.fd < 0) {
            return;
        }
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        std::uint8_t buf[4096];
        const ssize_t n = ::recv(l.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        if (n <= 0) {
            drop(l, n == 0 ? "closed by vpcd" : std::string("recv: ") + std::strerror(errno));
            return;
        }
        l.in.insert(l.in.end(), buf, buf + n);
        std::vector<vpcd_message> msgs;
        const std::size_t used = vpcd_parse(l.in, msgs);
        l.in.erase(l.in.begin(), l.in.begin() + static_cast<std::ptrdiff_t>(used));
        for (auto& m : msgs) {
            l.queue.push_back(std::move(m));
        }
        process(l);
    }
}

// Takes vpcd's requests one at a time: each waits for the answer of the one
// before, as vpcd itself does.
void vpcd_bridge::process(link& l) {
    const std::int32_t id = l.ch.id;
    while (l.fd >= 0 && l.wait == link::busy::none && !l.queue.empty()) {
        vpcd_message m = std::move(l.queue.front());
        l.queue.pop_front();
        switch (m.kind) {
        case vpcd_kind::power_off:
            l.reader_off = true;
            if (opt_.power == vpcd_power::keep) {
                note(l, "power off: card kept powered");
                break;
            }
            note(l, "power off: channel switched off");
            p_.send_disable(id, 1);
            break;
        case vpcd_kind::power_on:
        case vpcd_kind::reset:
            if (m.kind == vpcd_kind::power_on && opt_.power == vpcd_power::keep &&
                !l.reset_sent && !l.unsure) {
                // The card never lost its power: nothing to do but answer
                // the ATR request with the answer-to-reset it gave last.
                l.reader_off = false;
                note(l, "power on: card still powered");
                break;
            }
            if (m.kind == vpcd_kind::power_on && opt_.power == vpcd_power::pass) {
                p_.send_disable(id, 0);
            }
            l.reader_off = false;
            l.unsure = false;
            if (p_.send_reset(id) < 0) {
                drop(l, "cannot reset the channel: " + p_.error());
                return;
            }
            note(l, m.kind == vpcd_kind::power_on ? "power on: channel reset"
                                                  : "reset: channel reset");
            l.reset_sent = true;
            l.atr_run.clear();
            l.deadline = p_.now_ms() + VPCD_ATR_WAIT_MS;
            l.reset_again = p_.now_ms() + VPCD_RESET_REPEAT_MS;
            break;
        case vpcd_kind::atr:
            if (l.reset_sent) {
                l.wait = link::busy::atr; // answered once the new one is here
                break;
            }
            if (l.atr.empty()) {
                drop(l, "no card");
                return;
            }
            answer(l, l.atr);
            break;
        case vpcd_kind::apdu: {
            std::string why;
            auto cmd = apdu_to_t0(m.bytes, why);
            if (!cmd) {
                note(l, "refused: " + why + " (answered 6700)");
                answer(l, SW_WRONG_LENGTH);
                break;
            }
            if (!l.x.start(cmd->bytes, cmd->le, why)) {
                note(l, "refused: " + why + " (answered 6d00)");
                answer(l, SW_BAD_INSTRUCTION);
                break;
            }
            const peer_channel* pc = p_.channel(id);
            const bool twice = pc != nullptr && pc->transport == peer_transport::udp;
            if (p_.send_sim_data(id, cmd->bytes, twice) < 0) {
                drop(l, "cannot send to the channel: " + p_.error());
                return;
            }
            l.apdu = std::move(cmd->bytes);
            l.wait = link::busy::exchange;
            l.deadline = p_.now_ms() + opt_.command_ms;
            break;
        }
        case vpcd_kind::unknown:
        case vpcd_kind::empty:
            note(l, "ignored control message " + peer_hex(m.bytes));
            break;
        }
    }
}

void vpcd_bridge::card_atr(link& l, std::vector<std::uint8_t> atr) {
    if (atr != l.atr) {
        note(l, "card answer-to-reset " + peer_hex(atr));
    }
    l.atr = std::move(atr);
    l.reset_sent = false;
    l.unsure = false; // the card starts afresh
    if (l.fd >= 0 && l.wait == link::busy::atr) {
        l.wait = link::busy::none;
        answer(l, l.atr);
        process(l);
    } else if (l.fd < 0 && !l.connecting) {
        l.retry_at = p_.now_ms(); // a card: offer it at once
    }
}

void vpcd_bridge::on_sim_data(link& l, std::span<const std::uint8_t> payload) {
    if (l.wait == link::busy::exchange) {
        const t0_exchange::step s = l.x.feed(payload);
        if (s == t0_exchange::step::bad) {
            l.unsure = true;
            drop(l, "the card's answer to " + peer_hex(l.apdu) +
                        " breaks T=0: " + peer_hex(l.x.got()));
        } else if (s == t0_exchange::step::done) {
            std::vector<std::uint8_t> r = l.x.response.data;
            r.push_back(l.x.response.sw1);
            r.push_back(l.x.response.sw2);
            l.wait = link::busy::none;
            answer(l, r);
            process(l);
        }
        return;
    }
    // Outside an exchange, SIM data is the card's answer-to-reset (after a
    // reset by vpcd, by the service's own power cycle or by the key pad), or
    // bytes nobody asked for, which are dropped.
    if (l.atr_run.empty() && atr_length(payload) < 0) {
        return;
    }
    l.atr_run.insert(l.atr_run.end(), payload.begin(), payload.end());
    const int len = atr_length(l.atr_run);
    if (len < 0) {
        l.atr_run.clear();
        return;
    }
    if (len > 0) {
        std::vector<std::uint8_t> atr(l.atr_run.begin(), l.atr_run.begin() + len);
        l.atr_run.clear();
        atr_info info;
        std::string why;
        if (atr_parse(atr, info, why)) {
            card_atr(l, std::move(atr));
        } else {
            note(l, why);
        }
    }
}

void vpcd_bridge::packet(const peer_event& e) {
    link* l = find(e.id);
    if (l == nullptr || !e.sig_ok || e.duplicate) {
        return;
    }
    if (is_type(e, msg_type::MSG_SIM_DATA)) {
        on_sim_data(*l, e.payload);
    } else if (is_type(e, msg_type::MSG_REPORT_OFF)) {
        // Switched off at the appliance: the card leaves the reader.
        lose_card(*l, "card switched off at the appliance");
    } else if (is_type(e, msg_type::MSG_KEEPALIVE) && l->atr.empty() && !l->probed) {
        // A powered card whose answer-to-reset went by before the peer was
        // listening: one reset brings it again.
        l->probed = true;
        if (p_.send_reset(e.id) == 0) {
            note(*l, "card present, answer-to-reset not seen: channel reset");
        }
    }
}

// The card is gone from the channel: it leaves the reader, and comes back
// with the channel's next answer-to-reset (the first keep-alive after this
// asks for one).
void vpcd_bridge::lose_card(link& l, const std::string& why) {
    l.atr.clear();
    l.atr_run.clear();
    l.reset_sent = false;
    l.probed = false;
    l.reader_off = false;
    l.unsure = false;
    drop(l, why);
}

// When the channel counts as down for want of packets: a keep-alive period
// and the slack after the last one; -1 when that is not watched (no card; a
// reset under way, which has a deadline of its own; a card the bridge switched
// off, which sends nothing). 0: down now (its TCP connection closed).
std::int64_t vpcd_bridge::link_lost_at(const link& l) const {
    if (l.atr.empty() || l.reset_sent || (l.reader_off && opt_.power == vpcd_power::pass)) {
        return -1;
    }
    const peer_channel* pc = p_.channel(l.ch.id);
    if (pc == nullptr || !pc->last_packet_ms) {
        return -1;
    }
    if (pc->transport == peer_transport::tcp && !p_.tcp_open(pc->conn)) {
        return 0;
    }
    return *pc->last_packet_ms + VPCD_KEEPALIVE_MS + VPCD_LINK_SLACK_MS;
}

void vpcd_bridge::tick() {
    const std::int64_t now = p_.now_ms();
    for (auto& lp : links_) {
        link& l = *lp;
        if (l.reset_sent && now >= l.deadline) {
            // The card did not come back from its reset: it is gone.
            lose_card(l, "no answer-to-reset within " + std::to_string(VPCD_ATR_WAIT_MS) + " ms");
            continue;
        }
        if (const std::int64_t lost = link_lost_at(l); lost >= 0 && now >= lost) {
            const peer_channel* pc = p_.channel(l.ch.id);
            lose_card(l, lost == 0 ? "the channel's TCP connection closed"
                                   : "nothing from the channel for " +
                                         std::to_string(now - *pc->last_packet_ms) + " ms");
            continue;
        }
        if (l.reset_sent && now >= l.reset_again) {
            // The service takes a reset that comes within its hold-off after
            // the last one (a card it has just reset itself) as no more than a
            // longer hold-off, so a reset that brought no answer is repeated.
            l.reset_again = now + VPCD_RESET_REPEAT_MS;
            p_.send_reset(l.ch.id);
        }
        if (l.fd >= 0 && l.wait == link::busy::exchange && now >= l.deadline) {
            l.unsure = true;
            drop(l, "no answer to " + peer_hex(l.apdu) + " within " +
                        std::to_string(opt_.command_ms) + " ms");
            continue;
        }
        if (l.fd < 0 && !l.atr.empty() && now >= l.retry_at) {
            try_connect(l);
        }
    }
}

int vpcd_bridge::next_due_ms() const {
    const std::int64_t now = p_.now_ms();
    std::int64_t due = now + VPCD_RECONNECT_MS;
    for (const auto& l : links_) {
        if (l->reset_sent) {
            due = std::min({due, l->deadline, l->reset_again});
        }
        if (l->fd >= 0 && l->wait == link::busy::exchange) {
            due = std::min(due, l->deadline);
        }
        if (l->fd < 0 && !l->atr.empty()) {
            due = std::min(due, l->retry_at);
        }
        if (const std::int64_t lost = link_lost_at(*l); lost >= 0) {
            due = std::min(due, lost);
        }
    }
    return static_cast<int>(std::clamp<std::int64_t>(due - now, 0, VPCD_RECONNECT_MS));
}

} // namespace zel
