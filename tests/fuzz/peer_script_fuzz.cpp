// The peer's script parser (peer_script_command), line by line, against a
// peer that has heard a correctly signed keep-alive from channel 1001 on a
// socket of this program, and whose stop flag is set so that no wait, sleep
// or card command waits. Input: the script; bit 0 of its first byte gives
// the peer the cipher key "rc4secret".
//
// Properties: a line that is not a command or fails says why, one that
// succeeds says nothing; a bad line changes no event and uses no sequence
// number; a successful send sends a
// correctly signed packet that opens under the peer's cipher, and "send
// simdata 1001 HEX" one that carries exactly HEX; "echo" prints its text.
#include "fuzz_support.h"
#include "peer/peer_script.h"
#include "proto/cli_packet.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>

using namespace zel;

namespace {

constexpr const char* CIPHER = "rc4secret";
int g_udp = -1;
std::FILE* g_out = nullptr;
volatile std::sig_atomic_t g_stop = 1;

// What waits on the channel's socket from port `from` (other programs on a
// shared machine may send to any port; their datagrams are dropped).
std::vector<std::vector<std::uint8_t>> drain(int from) {
    std::vector<std::vector<std::uint8_t>> got;
    std::uint8_t buf[2048];
    for (;;) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const ssize_t n = ::recvfrom(g_udp, buf, sizeof buf, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sa), &len);
        if (n < 0)
            return got;
        if (ntohs(sa.sin_port) == from)
            got.emplace_back(buf, buf + n);
    }
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < line.size()) {
        while (i < line.size() && blank(line[i]))
            ++i;
        const std::size_t s = i;
        while (i < line.size() && !blank(line[i]))
            ++i;
        if (i > s)
            w.push_back(line.substr(s, i - s));
    }
    return w;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (g_udp < 0 || ::bind(g_udp, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        std::abort();
    g_out = std::tmpfile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bool ciphered = size > 0 && (data[0] & 1) != 0;
    const char* cipher = ciphered ? CIPHER : nullptr;
    peer_config cfg;
    cfg.udp_port = 0;
    cfg.tcp_port = 0;
    cfg.key = "729";
    cfg.cipher = ciphered ? CIPHER : "";
    cfg.stop_flag = &g_stop;
    peer p(cfg);
    FUZZ_CHECK(p.open() == 0, "%s", p.error().c_str());

    // Channel 1001 says hello, so that sends to it have somewhere to go.
    drain(-1);
    seal_args hello{};
    hello.id = 1001;
    hello.key = "729";
    hello.type = msg_type::MSG_KEEPALIVE;
    hello.seq = 1001;
    hello.cipher = cipher;
    sealed_packet pk;
    seal_packet(pk, hello);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(p.udp_port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(g_udp, pk.bytes.data(), static_cast<std::size_t>(pk.len), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // Loopback delivery may be deferred on a busy machine: wait (boundedly).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do
        p.step(10);
    while (p.channel(1001) == nullptr && std::chrono::steady_clock::now() < deadline);
    FUZZ_CHECK(p.channel(1001) != nullptr && p.channel(1001)->has_link);

    const std::string script(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    while (at < script.size()) {
        std::size_t nl = script.find('\n', at);
        if (nl == std::string::npos)
            nl = script.size();
        const std::string line = script.substr(at, nl - at);
        at = nl + 1;

        std::string message;
        const std::size_t events_before = p.events().size();
        const std::uint32_t next_seq_before = p.channel(1001)->next_seq;
        std::rewind(g_out);
        const long before = std::ftell(g_out);
        const script_status s = peer_script_command(p, line, g_out, message);
        std::fflush(g_out);
        const long printed = std::ftell(g_out) - before;
        auto sent = drain(p.udp_port());
        const auto w = words(line);

        if (s == script_status::bad || s == script_status::failed)
            FUZZ_CHECK(!message.empty(), "no reason given for \"%s\"", line.c_str());
        if (s == script_status::ok)
            FUZZ_CHECK(message.empty(), "a reason given for a line that worked");
        if (s == script_status::bad) {
            FUZZ_CHECK(p.events().size() == events_before, "a bad line changed the events");
            FUZZ_CHECK(p.channel(1001)->next_seq == next_seq_before,
                       "a bad line used a sequence number: \"%s\"", line.c_str());
        }
        if (s == script_status::ok && !w.empty() && w[0] == "echo")
            FUZZ_CHECK(printed > 0, "echo printed nothing");
        if (s == script_status::ok && !w.empty() && w[0] == "send") {
            // Every packet the peer sends goes to channel 1001 (the only one it
            // knows); wait (boundedly) for this line's, which may come after a
            // late one of an earlier line.
            std::vector<std::uint8_t> hex;
            const bool simdata = w.size() == 4 && w[1] == "simdata";
            if (simdata)
                FUZZ_CHECK(peer_parse_hex(w[3], hex));
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            bool seen = false;
            for (std::size_t i = 0; !seen;) {
                if (i == sent.size()) {
                    FUZZ_CHECK(std::chrono::steady_clock::now() < until,
                               "a send that worked sent nothing: \"%s\"", line.c_str());
                    pollfd pf{g_udp, POLLIN, 0};
                    ::poll(&pf, 1, 10);
                    for (auto& d : drain(p.udp_port()))
                        sent.push_back(std::move(d));
                    continue;
                }
                auto copy = sent[i++];
                const auto o = open_datagram(copy, cipher);
                FUZZ_CHECK(o.size() >= static_cast<std::size_t>(HEADER_LEN),
                           "the packet sent does not open");
                FUZZ_CHECK(packet_signature_ok(o, "729"),
                           "the packet sent is not correctly signed");
                FUZZ_CHECK(packet_fields(o).id == 1001, "sent to id %d", packet_fields(o).id);
                seen = !simdata || (o.size() == HEADER_LEN + hex.size() &&
                                    std::equal(hex.begin(), hex.end(), o.begin() + HEADER_LEN));
            }
        }
        if (s == script_status::quit)
            break;
    }
    return 0;
}
