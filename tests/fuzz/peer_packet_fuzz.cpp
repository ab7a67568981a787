// The peer's packet parser: datagrams and TCP stream pieces from a channel,
// through the peer's own sockets on loopback. Input: one byte of flags (bit 0:
// the peer has the cipher key "rc4secret"; bit 1: TCP instead of UDP), then
// pieces, each a length byte and that many bytes (the last one may be short).
//
// Properties over UDP: each datagram that opens (the magic, after the cipher)
// becomes exactly one event with its header fields and payload, every other
// one is counted as dropped; the signature verdict is the codec's; the channel
// table counts the correctly signed packets by type and the others as
// failures; SIM data repeated within the window is marked duplicate; and each
// correctly signed single-port check is answered with a correctly signed 202
// of the same id that opens under the same cipher. Over TCP: the events are
// packets of at least 4 bytes with the magic, their verdicts and the channel
// table agree in the same way. Traffic that other programs on the machine
// happen to send to the peer's ports is left out of the comparisons.
#include "fuzz_support.h"
#include "peer/peer.h"
#include "runtime/log.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <netinet/tcp.h>
#include <set>

using namespace zel;

namespace {

constexpr const char* CIPHER = "rc4secret";

int g_udp = -1; // the channel's UDP socket, kept for the whole run
int g_udp_port = 0;

sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// Takes what waits on fd; only datagrams from port `from` are kept (other
// programs on a shared machine may send to any port).
void drain(int fd, std::vector<std::vector<std::uint8_t>>* into, int from = -1) {
    std::uint8_t buf[2048];
    for (;;) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const ssize_t n =
            ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n < 0)
            return;
        if (into != nullptr && ntohs(sa.sin_port) == from)
            into->emplace_back(buf, buf + n);
    }
}

// The channel table must agree with the events.
void check_table(const peer& p) {
    std::map<std::int32_t, std::map<int, int>> counts;
    std::map<std::int32_t, int> failures;
    for (const auto& e : p.events()) {
        if (e.sig_ok)
            ++counts[e.id][e.type];
        else
            ++failures[e.id];
    }
    for (const auto& [id, ch] : p.channels()) {
        FUZZ_CHECK(ch.sig_failures == failures[id], "channel %d: failures", id);
        FUZZ_CHECK(ch.counts == counts[id], "channel %d: counts", id);
        FUZZ_CHECK(ch.has_link == !counts[id].empty(), "channel %d: link", id);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_set_fd(::open("/dev/null", O_WRONLY));
    g_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = loopback(0);
    if (g_udp < 0 || ::bind(g_udp, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        std::abort();
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(g_udp, reinterpret_cast<sockaddr*>(&bound), &len);
    g_udp_port = ntohs(bound.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reader in(data, size);
    const std::uint8_t flags = in.byte();
    const bool ciphered = (flags & 1) != 0;
    const bool tcp = (flags & 2) != 0;
    std::vector<std::vector<std::uint8_t>> pieces;
    while (!in.empty() && pieces.size() < 64) {
        const auto b = in.bytes(in.byte());
        pieces.emplace_back(b.begin(), b.end());
    }

    peer_config cfg;
    cfg.udp_port = 0;
    cfg.tcp_port = 0;
    cfg.key = "729";
    cfg.cipher = ciphered ? CIPHER : "";
    peer p(cfg);
    FUZZ_CHECK(p.open() == 0, "%s", p.error().c_str());
    p.set_clock([] { return std::int64_t{5000}; });
    const char* cipher = ciphered ? CIPHER : nullptr;

    if (tcp) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback(p.tcp_port());
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Closed with a reset, so that a long run leaves no connections waiting.
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        FUZZ_CHECK(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0);
        p.step(0);
        std::size_t total = 0;
        for (const auto& piece : pieces) {
            if (!piece.empty())
                FUZZ_CHECK(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(piece.size()));
            total += piece.size();
            p.step(0);
        }
        p.step(0);
        ::close(fd);
        for (const auto& e : p.events()) {
            if (e.transport != peer_transport::tcp || e.conn != 1)
                continue; // another program's traffic (any port may be hit on a shared machine)
            FUZZ_CHECK(e.len >= 4 && static_cast<std::size_t>(e.len) <= total);
            FUZZ_CHECK(e.payload.size() == (e.len > HEADER_LEN ? e.len - HEADER_LEN : 0u));
            FUZZ_CHECK(!e.sig_ok || e.len >= HEADER_LEN, "a short packet passed the signature");
        }
        check_table(p);
        return 0;
    }

    drain(g_udp, nullptr);
    const sockaddr_in to = loopback(p.udp_port());
    std::vector<std::vector<std::uint8_t>> opened; // what each datagram opens to, or empty
    for (const auto& piece : pieces) {
        FUZZ_CHECK(::sendto(g_udp, piece.data(), piece.size(), 0,
                            reinterpret_cast<const sockaddr*>(&to),
                            sizeof to) == static_cast<ssize_t>(piece.size()));
        std::vector<std::uint8_t> copy = piece;
        const auto o = open_datagram(copy, cipher);
        opened.emplace_back(o.begin(), o.end());
    }
    const auto want_events = static_cast<std::size_t>(
        std::count_if(opened.begin(), opened.end(), [](const auto& o) { return !o.empty(); }));
    const int dropped = static_cast<int>(opened.size() - want_events);

    // This program's events: other programs on a shared machine may send to any port.
    auto mine = [&p] {
        std::vector<const peer_event*> out;
        for (const auto& e : p.events())
            if (e.transport == peer_transport::udp && e.from_addr == "127.0.0.1" &&
                e.from_port == g_udp_port)
                out.push_back(&e);
        return out;
    };
    // Loopback delivery may be deferred on a busy machine: wait (boundedly) for
    // every datagram to be taken in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((mine().size() < want_events || p.dropped() < dropped) &&
           std::chrono::steady_clock::now() < deadline)
        p.step(10);

    const auto events = mine();
    FUZZ_CHECK(events.size() == want_events, "%zu events, expected %zu", events.size(),
               want_events);
    FUZZ_CHECK(p.dropped() >= dropped, "dropped %d, expected %d", p.dropped(), dropped);
    std::size_t k = 0;
    int answers = 0;
    std::map<std::int32_t, std::set<std::uint32_t>> sim_seqs;
    for (const auto& o : opened) {
        if (o.empty())
            continue;
        const peer_event& e = *events[k++];
        const packet_view v = packet_fields(o);
        FUZZ_CHECK(e.id == v.id && e.type == v.type && e.arg == v.arg && e.seq == v.seq);
        FUZZ_CHECK(e.len == static_cast<int>(o.size()));
        FUZZ_CHECK(e.payload.size() == (o.size() > HEADER_LEN ? o.size() - HEADER_LEN : 0));
        FUZZ_CHECK(std::equal(e.payload.begin(), e.payload.end(), o.begin() + HEADER_LEN));
        FUZZ_CHECK(e.sig_ok == packet_signature_ok(o, "729"));
        bool dup = false;
        if (e.sig_ok && e.type == 0)
            dup = !sim_seqs[e.id].insert(e.seq).second;
        FUZZ_CHECK(e.duplicate == dup, "duplicate flag %d, expected %d", e.duplicate, dup);
        if (e.sig_ok && e.type == static_cast<std::uint8_t>(msg_type::MSG_SINGLE_PORT_CHECK))
            ++answers;
    }
    check_table(p);

    std::vector<std::vector<std::uint8_t>> replies;
    drain(g_udp, &replies, p.udp_port());
    while (static_cast<int>(replies.size()) < answers &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd pf{g_udp, POLLIN, 0};
        ::poll(&pf, 1, 10);
        drain(g_udp, &replies, p.udp_port());
    }
    FUZZ_CHECK(static_cast<int>(replies.size()) == answers, "%zu answers, expected %d",
               replies.size(), answers);
    std::size_t r = 0;
    for (const peer_event* ep : events) {
        const peer_event& e = *ep;
        if (!e.sig_ok || e.type != static_cast<std::uint8_t>(msg_type::MSG_SINGLE_PORT_CHECK))
            continue;
        auto& reply = replies[r++];
        const auto o = open_datagram(reply, cipher);
        FUZZ_CHECK(o.size() == HEADER_LEN, "the answer does not open");
        const packet_view v = packet_fields(o);
        FUZZ_CHECK(v.id == e.id && v.type == 202 && v.seq == static_cast<std::uint32_t>(e.id));
        FUZZ_CHECK(packet_signature_ok(o, "729"), "the answer is not correctly signed");
    }
    return 0;
}
