// The scheduling-server peer against client packets built with the codec, as
// the service builds them, over loopback UDP and TCP, with and without cipher;
// and the zel_peer program running a script.
#include "peer/peer.h"
#include "proto/cli_packet.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// The one cipher both ends use: the peer's configuration takes it and the client seals and splits
// with it, so the enciphered links agree; the program test passes the same value with --cipher.
constexpr const char* CIPHER = "rc4secret";

// The single-port check of channel id 1 under key 729, computed outside the project.
// The server's answer has the same bytes: arg is 1 and seq is the id in both.
const bytes GOLDEN_202_ID1 = {0x78, 0x56, 0x21, 0x43, 0x01, 0x00, 0x00, 0x00, 0xca, 0x00, 0x01,
                              0x00, 0x01, 0x00, 0x00, 0x00, 0xf5, 0xc5, 0xdb, 0xd6, 0x6b, 0x2f,
                              0x7c, 0x9e, 0xae, 0x94, 0x1c, 0xe0, 0xb7, 0xf4, 0xe4, 0xa5};

// Milliseconds on the monotonic clock, used only for the tests' own deadlines; the peer's time
// comes from the injected clock. For example, tv_sec 3 and tv_nsec 250000000 give 3250.
std::int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Takes an int because ports come from the peer's accessors and from sscanf; the value is narrowed
// to 16 bits before htons.
sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// One transport and cipher combination; the parameterized suite runs every PeerLink test once for
// each of the four values.
struct link_kind {
    bool tcp;
    const char* cipher; // nullptr: none
};

// Gives each parameter a distinct test-name suffix, such as "tcp_cipher" or "udp_plain".
std::string kind_name(const testing::TestParamInfo<link_kind>& info) {
    return std::string(info.param.tcp ? "tcp" : "udp") + (info.param.cipher ? "_cipher" : "_plain");
}

// A channel client as the service would be: packets sealed by the codec, sent to
// the peer on loopback; what comes back is cut into packets by the codec.
class client {
  public:
    // The carry is reset before any read, so the framed splitter starts with no partial frame left
    // over.
    client(zel::peer& p, link_kind k) : p_(p), k_(k) {
        zel::frame_carry_reset(carry_);
        fd_ = socket(AF_INET, k.tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (k.tcp) {
            sockaddr_in sa = loopback(p.tcp_port());
            // connect runs while the socket is still blocking, so the connection is complete
            // before the wait for the peer's accept; connect_ok_ holds the connect result here and
            // the bind result for UDP.
            connect_ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            // Let the peer accept before anything is sent.
            for (int i = 0; i < 100 && p.tcp_connections() == 0; ++i) {
                // Each step lets the peer accept; after 100 steps (about 1 s) the loop gives up,
                // and a failure then shows later as nothing received.
                p.step(10);
            }
        } else {
            sockaddr_in sa = loopback(0);
            // A bound UDP socket has a fixed source port, which getsockname reports and the tests
            // compare with the port the peer records.
            connect_ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        }
        sockaddr_in me{};
        socklen_t len = sizeof me;
        // The local port read here is the source port the peer sees, for either transport.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
        port_ = ntohs(me.sin_port);
        // Non-blocking is set only after connect; reads also pass MSG_DONTWAIT, so read_some never
        // waits.
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~client() { close(fd_); }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    bool ok() const { return connect_ok_; }
    int port() const { return port_; }

    // A failed ASSERT here returns only from send_raw, but gtest still marks the test as failed.
    void send_raw(const bytes& b) {
        if (k_.tcp) {
            ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(b.size()));
        } else {
            sockaddr_in sa = loopback(p_.udp_port());
            ASSERT_EQ(
                sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
                static_cast<ssize_t>(b.size()));
        }
    }

    // Seals as the client does (arg 1) and sends.
    // tamper flips a bit of the digest's last byte (works enciphered too: RC4 is a
    // stream of XORs).
    void send(std::int32_t id, zel::msg_type type, std::uint32_t seq, const bytes& payload = {},
              std::string_view key = "729", bool tamper = false) {
        // Only the fields set here shape the packet; tcp and cipher tell the codec whether to
        // frame and whether to encipher, mirroring the link.
        zel::seal_args a{};
        a.id = id;
        a.key = key;
        a.type = type;
        a.seq = seq;
        a.payload = payload;
        a.tcp = k_.tcp;
        a.cipher = k_.cipher;
        zel::sealed_packet out{};
        zel::seal_packet(out, a);
        if (tamper) {
            // The index is counted back from the end, so a leading frame does not move it: with no
            // payload and a 36-byte framed packet it is 35; with a 1-byte payload and a 33-byte
            // packet it is 31.
            out.bytes[static_cast<std::size_t>(out.len - 1 - payload.size())] ^= 0x10;
        }
        // Only len bytes are sent, because the sealed buffer is larger than the packet.
        send_raw(bytes(out.bytes.begin(), out.bytes.begin() + out.len));
    }

    // Drives the peer until n packets have come back (or 3 s pass); returns them.
    std::vector<bytes> receive(std::size_t n, int timeout_ms = 3000) {
        // Each round steps the peer 5 ms and then makes one read, so the peer's answer can be
        // produced and picked up in the same loop.
        const std::int64_t end = mono_ms() + timeout_ms;
        while (got_.size() < n && mono_ms() < end) {
            p_.step(5);
            read_some();
        }
        // The swap empties got_, so the next receive or silent starts with no packets; the result
        // may hold fewer than n packets on timeout, or more if one TCP read carried several.
        std::vector<bytes> out;
        out.swap(got_);
        return out;
    }

    // Drives the peer for a moment and reports whether anything came back.
    bool silent(int ms = 100) {
        // Unlike receive, got_ is not cleared here: anything caught stays queued for the next
        // receive.
        const std::int64_t end = mono_ms() + ms;
        while (mono_ms() < end) {
            p_.step(5);
            read_some();
        }
        return got_.empty();
    }

  private:
    // Callback for the stream splitters; user is the client passed in read_some.
    static void sink(void* user, std::span<const std::uint8_t> packet) {
        static_cast<client*>(user)->got_.emplace_back(packet.begin(), packet.end());
    }

    void read_some() {
        // One recv per call, of at most 2048 bytes, so a larger TCP burst is read over several
        // steps.
        std::array<std::uint8_t, 2048> buf{};
        ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        // Zero or less covers both nothing waiting and the peer closing the connection; either way
        // nothing is queued.
        if (n <= 0) {
            return;
        }
        std::span<std::uint8_t> chunk(buf.data(), static_cast<std::size_t>(n));
        if (!k_.tcp) {
            // Each datagram is one packet; open_datagram returns empty for one it rejects, and
            // that one is dropped.
            auto packet = zel::open_datagram(chunk, k_.cipher);
            if (!packet.empty()) {
                got_.emplace_back(packet.begin(), packet.end());
            }
        } else if (k_.cipher) {
            // Framed streams need carry_ across calls, because a frame can be split between two
            // reads.
            zel::split_framed_stream(carry_, chunk, k_.cipher, &client::sink, this);
        } else {
            zel::split_unframed_stream(chunk, &client::sink, this);
        }
    }

    // A reference: the peer must outlive the client, which PeerLink ensures by declaring p before
    // c.
    zel::peer& p_;
    link_kind k_;
    int fd_ = -1;
    int port_ = 0;
    bool connect_ok_ = false;
    zel::frame_carry carry_{};
    // Packets cut out by read_some, waiting for receive.
    std::vector<bytes> got_;
};

// Port 0 lets the system pick both ports; key "729" matches the default key the client signs with,
// and an empty cipher string stands for none.
zel::peer_config test_config(const char* cipher) {
    zel::peer_config c;
    c.udp_port = 0;
    c.tcp_port = 0;
    c.key = "729";
    c.cipher = cipher ? cipher : "";
    return c;
}

// The event keeps the type as one byte, so the enum is cast before comparing.
bool is_type(const zel::peer_event& e, std::int32_t id, zel::msg_type t) {
    return e.id == id && e.type == static_cast<std::uint8_t>(t);
}

class PeerLink : public testing::TestWithParam<link_kind> {
  protected:
    // SetUp only checks what the member initializers did: those run in declaration order (now, p,
    // opened, c), so the peer is open before the client connects. The clock lambda reads now on
    // every call, so a test moves time by assigning to now.
    void SetUp() override {
        ASSERT_TRUE(opened) << p.error();
        p.set_clock([this] { return now; });
        ASSERT_TRUE(c.ok());
    }
    std::int64_t now = 1000;
    zel::peer p{test_config(GetParam().cipher)};
    // Opening in an initializer puts the open before c's constructor; SetUp reports a failure with
    // the peer's error text.
    bool opened = p.open() == 0; // before the client connects
    client c{p, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Links, PeerLink,
                         testing::Values(link_kind{false, nullptr}, link_kind{false, CIPHER},
                                         link_kind{true, nullptr}, link_kind{true, CIPHER}),
                         kind_name);

// now is set before sending, so the event's clock_ms and the channel's last_keepalive_ms can both
// be checked against 4242.
TEST_P(PeerLink, KeepAliveEntersTableAndSinglePortCheckIsAnswered) {
    now = 4242;
    c.send(5001, zel::msg_type::MSG_KEEPALIVE, 5001);
    auto e = p.wait_for(
        [](const auto& ev) { return is_type(ev, 5001, zel::msg_type::MSG_KEEPALIVE); }, 3000);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->sig_ok);
    EXPECT_EQ(e->seq, 5001u);
    // 32 is a packet with no payload.
    EXPECT_EQ(e->len, 32);
    EXPECT_EQ(e->from_addr, "127.0.0.1");
    EXPECT_EQ(e->from_port, c.port());
    EXPECT_EQ(e->transport, GetParam().tcp ? zel::peer_transport::tcp : zel::peer_transport::udp);
    EXPECT_EQ(e->clock_ms, 4242);

    const zel::peer_channel* ch = p.channel(5001);
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(ch->has_link);
    EXPECT_EQ(ch->port, c.port());
    EXPECT_EQ(ch->transport, e->transport);
    // conn is 1 for the first TCP connection and 0 over UDP.
    EXPECT_EQ(ch->conn, GetParam().tcp ? 1 : 0);
    EXPECT_EQ(ch->last_keepalive_ms, 4242);
    // counts is keyed by type number; the keep-alive is type 1.
    EXPECT_EQ(ch->counts.at(1), 1);
    EXPECT_EQ(ch->sig_failures, 0);
    EXPECT_TRUE(c.silent(50)) << "a keep-alive is not answered";

    // The check goes out through channel 1; the answer is the golden packet.
    c.send(1, zel::msg_type::MSG_SINGLE_PORT_CHECK, 1);
    auto got = c.receive(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], GOLDEN_202_ID1);
    // A timeout of 0 is enough: receive already stepped the peer, which recorded the event.
    EXPECT_TRUE(p.wait_for(
        [](const auto& ev) { return is_type(ev, 1, zel::msg_type::MSG_SINGLE_PORT_CHECK); }, 0));
}

TEST_P(PeerLink, SinglePortCheckLeftUnansweredWhenConfigured) {
    zel::peer_config cfg = test_config(GetParam().cipher);
    cfg.answer_single_port = false;
    // A second peer and client of its own; the fixture's p and c take no part in this test.
    zel::peer quiet(cfg);
    ASSERT_EQ(quiet.open(), 0);
    client c2(quiet, GetParam());
    c2.send(1, zel::msg_type::MSG_SINGLE_PORT_CHECK, 1);
    EXPECT_TRUE(c2.silent(200));
    // The check is still counted as type 202 although it goes unanswered.
    EXPECT_EQ(quiet.channel(1)->counts.at(202), 1);
}

// Every server message: the bytes the client receives decode to the header and
// payload asked for and carry the signature of the channel key.
TEST_P(PeerLink, EveryServerMessageArrivesSigned) {
    c.send(5001, zel::msg_type::MSG_KEEPALIVE, 5001);
    // The keep-alive tells the peer where channel 5001 is; until then its sends fail.
    ASSERT_TRUE(p.wait_for([](const auto&) { return true; }, 3000));

    const bytes card = {0xa0, 0xa4, 0x00, 0x00, 0x02};
    const bytes check = {1, 2, 3, 4, 5, 6, 7, 8};
    struct expected {
        const char* what;
        std::function<int()> send;
        zel::msg_type type;
        std::uint32_t seq;
        std::uint16_t arg;
        bytes payload;
    };
    // SIM data takes its seq from a per-channel counter (1, then 2) unless one is given; the net
    // check carries the given 7; the others use the id. arg is 1 except for disable, which carries
    // its value (1, 0, 300).
    const std::vector<expected> cases = {
        {"simdata", [&] { return p.send_sim_data(5001, card); }, zel::msg_type::MSG_SIM_DATA, 1, 1,
         card},
        {"simdata again", [&] { return p.send_sim_data(5001, check); }, zel::msg_type::MSG_SIM_DATA,
         2, 1, check},
        {"simdata seq", [&] { return p.send_sim_data_seq(5001, 0xfffffffe, card); },
         zel::msg_type::MSG_SIM_DATA, 0xfffffffe, 1, card},
        {"keepalive",
         [&] { return p.send_keepalive(5001); },
         zel::msg_type::MSG_KEEPALIVE,
         5001,
         1,
         {}},
        {"reset", [&] { return p.send_reset(5001); }, zel::msg_type::MSG_RESET_SIM, 5001, 1, {}},
        {"reboot", [&] { return p.send_reboot(5001); }, zel::msg_type::MSG_REBOOT, 5001, 1, {}},
        {"disable",
         [&] { return p.send_disable(5001, 1); },
         zel::msg_type::MSG_CHANNEL_DISABLE,
         5001,
         1,
         {}},
        {"enable",
         [&] { return p.send_disable(5001, 0); },
         zel::msg_type::MSG_CHANNEL_DISABLE,
         5001,
         0,
         {}},
        {"disable 300",
         [&] { return p.send_disable(5001, 300); },
         zel::msg_type::MSG_CHANNEL_DISABLE,
         5001,
         300,
         {}},
        {"netcheck", [&] { return p.send_net_check(5001, 7, check); }, zel::msg_type::MSG_NET_CHECK,
         7, 1, check},
        {"query",
         [&] { return p.send_state_query(5001); },
         zel::msg_type::MSG_STATE_QUERY,
         5001,
         1,
         {}},
    };
    for (const auto& x : cases) {
        SCOPED_TRACE(x.what);
        // Only TCP with cipher adds a 4-byte frame, and the return value counts it: the 8-byte net
        // check gives 40 bytes, or 44 on that link.
        const int frame = (GetParam().tcp && GetParam().cipher) ? 4 : 0;
        EXPECT_EQ(x.send(), 32 + static_cast<int>(x.payload.size()) + frame);
        auto got = c.receive(1);
        ASSERT_EQ(got.size(), 1u);
        const bytes& pk = got[0];
        // The client's splitters strip the frame and decipher, so the packet is the bare 32 bytes
        // plus payload.
        ASSERT_EQ(pk.size(), 32 + x.payload.size());
        zel::packet_view v = zel::packet_fields(pk);
        EXPECT_EQ(v.magic, zel::PACKET_MAGIC);
        EXPECT_EQ(v.id, 5001);
        EXPECT_EQ(v.type, static_cast<std::uint8_t>(x.type));
        EXPECT_EQ(pk[9], 0) << "high byte of the type";
        EXPECT_EQ(v.seq, x.seq);
        EXPECT_EQ(v.arg, x.arg);
        EXPECT_TRUE(zel::packet_signature_ok(pk, "729"));
        EXPECT_EQ(bytes(pk.begin() + 32, pk.begin() + 32 + static_cast<long>(x.payload.size())),
                  x.payload);
    }
}

// The repeat waits on the injected clock, not on real time.
TEST_P(PeerLink, SimDataTwiceRepeatsSameBytesAfterTwentyMs) {
    c.send(7, zel::msg_type::MSG_KEEPALIVE, 7);
    ASSERT_TRUE(p.wait_for([](const auto&) { return true; }, 3000));
    const bytes card = {0x3b, 0x99};
    ASSERT_GT(p.send_sim_data(7, card, true), 0);
    auto first = c.receive(1);
    ASSERT_EQ(first.size(), 1u);
    now += 19;
    // 50 real milliseconds pass, but the peer's clock reads 1019, so no repeat may go out yet.
    EXPECT_TRUE(c.silent(50)) << "repeat before 20 ms";
    now += 1;
    auto second = c.receive(1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0], second[0]);
    // The first SIM data the peer sends on a channel has seq 1.
    EXPECT_EQ(zel::packet_fields(first[0]).seq, 1u);
    EXPECT_TRUE(c.silent(50)) << "only one repeat";
}

// The service's own window: a seq is remembered for 2 s from its first copy;
// copies inside the window are duplicates and do not extend it.
TEST_P(PeerLink, DuplicateSimDataSuppressedWithinTwoSeconds) {
    struct step_case {
        std::int64_t at;
        std::int32_t id;
        std::uint32_t seq;
        bytes payload;
        bool duplicate;
    };
    const std::vector<step_case> steps = {
        {1000, 9, 7, {0x01}, false}, // first copy
        {1020, 9, 7, {0x01}, true},  // the repeat
        {1020, 8, 7, {0x08}, false}, // same seq on another channel
        {1500, 9, 8, {0x02}, false}, // next seq
        {2999, 9, 7, {0x01}, true},  // still within 2 s of the first copy
        {3000, 9, 7, {0x03}, false}, // 2 s passed: delivered again
        {3499, 9, 8, {0x02}, true},  // seq 8 seen at 1500
        {3500, 9, 8, {0x02}, false}, // expired too
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        now = s.at;
        c.send(s.id, zel::msg_type::MSG_SIM_DATA, s.seq, s.payload);
        // The always-true predicate takes the next event, which relies on each send producing
        // exactly one event.
        auto e = p.wait_for([](const auto&) { return true; }, 3000);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->duplicate, s.duplicate);
        // A duplicate still appears as an event with its payload; it is just not added to
        // sim_data.
        EXPECT_EQ(e->payload, s.payload);
    }
    const zel::peer_channel* ch = p.channel(9);
    ASSERT_NE(ch, nullptr);
    // Delivered in order: 0x01 at 1000, 0x02 at 1500, 0x03 at 3000 and 0x02 at 3500; the
    // duplicates were at 1020, 2999 and 3499.
    EXPECT_EQ(ch->sim_data, (std::vector<bytes>{{0x01}, {0x02}, {0x03}, {0x02}}));
    EXPECT_EQ(ch->duplicates, 3);
    EXPECT_EQ(ch->last_sim_data, bytes{0x02});
    // Every SIM data (type 0) to channel 9 is counted, duplicates included: seven of the eight
    // steps.
    EXPECT_EQ(ch->counts.at(0), 7);
    EXPECT_EQ(p.channel(8)->sim_data, std::vector<bytes>{{0x08}});
}

TEST_P(PeerLink, BadSignaturesCountedNotAnsweredNotDelivered) {
    // "730" differs from the configured key "729", so the signature fails.
    c.send(1, zel::msg_type::MSG_SINGLE_PORT_CHECK, 1, {}, "730");
    c.send(1, zel::msg_type::MSG_SIM_DATA, 3, {0x55}, "730");
    c.send(1, zel::msg_type::MSG_KEEPALIVE, 1, {}, "729", true); // right key, digest damaged
    EXPECT_TRUE(c.silent(200)) << "a badly signed single-port check is not answered";
    // Each of the three packets still becomes an event, marked with sig_ok false.
    ASSERT_EQ(p.events().size(), 3u);
    for (const auto& e : p.events()) {
        EXPECT_FALSE(e.sig_ok);
    }
    const zel::peer_channel* ch = p.channel(1);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->sig_failures, 3);
    // A badly signed packet does not record where the channel can be reached, so nothing can be
    // sent to it.
    EXPECT_FALSE(ch->has_link);
    EXPECT_TRUE(ch->counts.empty());
    EXPECT_TRUE(ch->sim_data.empty());
    EXPECT_EQ(p.send_reset(1), -1) << "nowhere to send yet";
    EXPECT_NE(p.error().find("not heard from"), std::string::npos);
}

TEST_P(PeerLink, GarbageIgnored) {
    // Kept in scope for the whole test so the splitter's messages land in the capture.
    zel::test::log_capture quiet_splitter; // the unframed splitter logs what it skips
    std::vector<bytes> junk = {
        {0x00, 0x01, 0x02},
        bytes(100, 0xee),
        {0x78, 0x56, 0x21, 0x43},
    };
    bytes noise(300);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        // A fixed byte pattern: byte i is (i*37+11) mod 256, so byte 7 is 270 mod 256 = 14.
        noise[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    junk.push_back(noise);
    for (const auto& j : junk) {
        c.send_raw(j);
    }
    // Checked before the good packet, so any answer here would come from the garbage.
    EXPECT_TRUE(c.silent(100));
    // A good packet after the garbage still gets through and is answered.
    c.send(1, zel::msg_type::MSG_SINGLE_PORT_CHECK, 1);
    auto got = c.receive(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(zel::packet_fields(got[0]).type, 202);
    ASSERT_TRUE(p.channel(1));
    EXPECT_EQ(p.channel(1)->counts.at(202), 1);
    // Only the good packet may pass its signature.
    for (const auto& e : p.events()) {
        if (e.sig_ok) {
            EXPECT_EQ(e.id, 1);
        }
    }
    // dropped is only checked for UDP datagrams.
    if (!GetParam().tcp) {
        // Wrong magic (after deciphering) drops a datagram; a 4-byte magic-only
        // datagram without cipher is a short packet that fails its signature.
        EXPECT_GE(p.dropped(), 3);
    }
}

TEST(Peer, ShortDatagramReadsAsZeroFilledHeader) {
    zel::peer p(test_config(nullptr));
    ASSERT_EQ(p.open(), 0);
    client c(p, {false, nullptr});
    // 20 bytes: magic, id 5, type 1, arg 1, seq 5; no digest.
    c.send_raw({0x78, 0x56, 0x21, 0x43, 5, 0, 0, 0, 1, 0, 1, 0, 5, 0, 0, 0, 0, 0, 0, 0});
    // Twenty bytes are still read as a header, with the missing bytes taken as zero.
    auto e = p.wait_for([](const auto&) { return true; }, 3000);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, 5);
    EXPECT_EQ(e->type, 1);
    // len is the received length, not a header field.
    EXPECT_EQ(e->len, 20);
    EXPECT_FALSE(e->sig_ok);
    EXPECT_EQ(p.channel(5)->sig_failures, 1);
}

// The peer tracks a channel by its latest signed packet: first UDP, then a TCP connection, then
// UDP again after the connection closes.
TEST(Peer, FollowsChannelToNewPortAndConnection) {
    zel::peer p(test_config(nullptr));
    ASSERT_EQ(p.open(), 0);
    client a(p, {false, nullptr});
    a.send(3, zel::msg_type::MSG_KEEPALIVE, 3);
    ASSERT_TRUE(p.wait_for([](const auto&) { return true; }, 3000));
    EXPECT_EQ(p.channel(3)->port, a.port());
    {
        client b(p, {true, nullptr});
        b.send(3, zel::msg_type::MSG_KEEPALIVE, 3);
        ASSERT_TRUE(p.wait_for([](const auto&) { return true; }, 3000));
        EXPECT_EQ(p.channel(3)->transport, zel::peer_transport::tcp);
        EXPECT_GT(p.send_state_query(3), 0);
        auto got = b.receive(1);
        ASSERT_EQ(got.size(), 1u);
        // The older UDP client gets nothing, because the channel now points at b's connection.
        EXPECT_TRUE(a.silent(50));
    }
    // The connection closed: sending to the channel fails until it is heard again.
    for (int i = 0; i < 100 && p.tcp_connections() > 0; ++i) {
        p.step(10);
    }
    EXPECT_EQ(p.tcp_connections(), 0);
    // With the connection gone, the channel has nowhere to send until it is heard again.
    EXPECT_EQ(p.send_state_query(3), -1);
    a.send(3, zel::msg_type::MSG_KEEPALIVE, 3);
    ASSERT_TRUE(p.wait_for([](const auto&) { return true; }, 3000));
    EXPECT_GT(p.send_state_query(3), 0);
    EXPECT_EQ(a.receive(1).size(), 1u);
}

// ---- the program ----

// A started zel_peer with its standard output on a pipe, ended by its PID.
class program {
  public:
    // ZEL_TEST_EMULATOR is split on white space and put in front of the command, so the program
    // runs under that emulator. argv points into words, which stays alive past execvp.
    explicit program(const std::vector<std::string>& args, const std::string& err_path) {
        const char* dir = std::getenv("ZEL_BIN_DIR");
        std::vector<std::string> words;
        if (const char* emu = std::getenv("ZEL_TEST_EMULATOR")) {
            std::istringstream in(emu);
            for (std::string w; in >> w;) {
                words.push_back(w);
            }
        }
        words.push_back(std::string(dir ? dir : ".") + "/zel_peer");
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        int out[2];
        // If the pipe fails, pid_ and out_ stay -1 and every later call sees a program that never
        // started.
        if (pipe(out) != 0) {
            return;
        }
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            // In the child, standard output goes to the pipe and standard error to err_path.
            dup2(out[1], 1);
            dup2(err, 2);
            execvp(argv[0], argv.data());
            // _exit, not exit, so a failed exec does not run the test process's exit handlers in
            // the child; 127 is the usual status for a command that cannot run.
            _exit(127);
        }
        // The parent closes its copy of the write end, so reads see end of file once the child is
        // gone.
        close(out[1]);
        close(err);
        out_ = out[0];
    }
    ~program() {
        // Only a child not yet reaped (status_ still -1) is killed and waited for.
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }

    // Reads standard output until it holds `text` or timeout_ms pass.
    bool read_until(const std::string& text, int timeout_ms = 20000) {
        const std::int64_t end = mono_ms() + timeout_ms;
        while (output_.find(text) == std::string::npos) {
            const std::int64_t left = end - mono_ms();
            if (left <= 0) {
                return false;
            }
            pollfd pfd{out_, POLLIN, 0};
            // A timeout or an interrupted poll just loops and checks the deadline again.
            if (poll(&pfd, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char buf[1024];
            ssize_t n = read(out_, buf, sizeof buf);
            // At end of file or on an error, the answer is whether the text came before it.
            if (n <= 0) {
                return output_.find(text) != std::string::npos;
            }
            output_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads what is left in the pipe after the program ended.
    void drain() {
        // Blocking reads that end at end of file, which comes once the exited program's write end
        // is closed.
        char buf[1024];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0) {
            output_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // The UDP and TCP ports from the "listening" line.
    bool ports(int& udp, int& tcp) {
        // The first newline ends the listening line; sscanf parses from the start of the output,
        // so that line must come first, as in "listening X udp 40001 tcp 40002".
        if (!read_until("\n")) {
            return false;
        }
        char addr[64];
        return std::sscanf(output_.c_str(), "listening %63s udp %d tcp %d", addr, &udp, &tcp) == 3;
    }

    // The exit status, waiting at most timeout_ms; -1 if it is still running.
    int wait_exit(int timeout_ms = 20000) {
        const std::int64_t end = mono_ms() + timeout_ms;
        for (;;) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                // Death by a signal becomes 128 plus the signal number: SIGKILL (9) gives 137.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                drain();
                return status_;
            }
            // waitpid is tried before the deadline check, so an exit right at the deadline is
            // still seen; it polls every 10 ms.
            if (mono_ms() > end) {
                return -1;
            }
            usleep(10000);
        }
    }

    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string output_;
};

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PeerProgram : public testing::Test {
  protected:
    void SetUp() override {
        // These tests run the built program and need to know where it is.
        if (!std::getenv("ZEL_BIN_DIR")) {
            GTEST_SKIP() << "ZEL_BIN_DIR not set";
        }
    }
    std::string write_script(const std::string& text) {
        std::string path = dir.path() + "/script";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // it, so the file is complete before the program reads it.
        std::ofstream(path) << text;
        return path;
    }
    zel::test::temp_dir dir;
};

// A UDP socket in the test plays the channel; the script plays the server.
TEST_F(PeerProgram, RunsScriptAgainstClient) {
    // The script waits for the keep-alive, sends a reset, SIM data twice and a net check, then
    // waits for SIM data 9000 and for a type 201 packet from the channel.
    const std::string script = write_script("# a short exchange\n"
                                            "wait keepalive 5001 20000\n"
                                            "send reset 5001\n"
                                            "send simdata 5001 a0a40000 --twice\n"
                                            "send netcheck 5001 7 0102030405060708\n"
                                            "expect simdata 5001 9000 20000\n"
                                            "wait type 201 5001 20000\n"
                                            "print table\n"
                                            "quit\n");
    program prog({"run", script, "--udp-port", "0", "--tcp-port", "0"}, dir.path() + "/err");
    int udp = 0, tcp = 0;
    // The ports come from the program's first line, so the test can send to its UDP port.
    ASSERT_TRUE(prog.ports(udp, tcp)) << prog.output();

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = loopback(0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    sockaddr_in to = loopback(udp);
    // Plain UDP sealing, without framing or cipher, to match the program started without --cipher.
    auto send_packet = [&](zel::msg_type type, std::uint32_t seq, const bytes& payload) {
        zel::seal_args a{};
        a.id = 5001;
        a.key = "729";
        a.type = type;
        a.seq = seq;
        a.payload = payload;
        zel::sealed_packet out{};
        zel::seal_packet(out, a);
        sendto(fd, out.bytes.data(), static_cast<std::size_t>(out.len), 0,
               reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    // Waits up to 20 s for one datagram and returns it, or returns empty on timeout.
    auto receive = [&]() -> bytes {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 20000) <= 0) {
            return {};
        }
        bytes b(600);
        ssize_t n = recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return b;
    };

    // The keep-alive satisfies the script's first wait and tells the program where the channel is.
    send_packet(zel::msg_type::MSG_KEEPALIVE, 5001, {});
    bytes reset = receive();
    ASSERT_EQ(reset.size(), 32u);
    EXPECT_EQ(zel::packet_fields(reset).type, 50);
    EXPECT_TRUE(zel::packet_signature_ok(reset, "729"));
    // The net check goes out before the SIM data's repeat, 20 ms later.
    bytes sim1 = receive();
    // Received in this order because the repeat waits 20 ms and the net check goes out
    // immediately.
    bytes check = receive();
    bytes sim2 = receive();
    // 36 bytes is 32 plus the four SIM bytes; the net check below is 32 plus eight.
    ASSERT_EQ(sim1.size(), 36u);
    EXPECT_EQ(zel::packet_fields(sim1).type, 0);
    EXPECT_EQ(zel::packet_fields(sim1).seq, 1u) << "the peer's first SIM data of the channel";
    EXPECT_TRUE(zel::packet_signature_ok(sim1, "729"));
    EXPECT_EQ(bytes(sim1.begin() + 32, sim1.end()), (bytes{0xa0, 0xa4, 0x00, 0x00}));
    EXPECT_EQ(sim1, sim2) << "the repeat carries the same bytes";
    ASSERT_EQ(check.size(), 40u);
    EXPECT_EQ(zel::packet_fields(check).type, 100);
    EXPECT_EQ(zel::packet_fields(check).seq, 7u);
    EXPECT_EQ(bytes(check.begin() + 32, check.end()), (bytes{1, 2, 3, 4, 5, 6, 7, 8}));

    // Two copies with the same seq: the second is reported as a duplicate.
    send_packet(zel::msg_type::MSG_SIM_DATA, 77, {0x90, 0x00});
    send_packet(zel::msg_type::MSG_SIM_DATA, 77, {0x90, 0x00});
    // Type 201 satisfies the script's last wait, after which it prints the table and quits.
    send_packet(zel::msg_type::MSG_STATE_REPLY, 5001, {});
    // The error file is shown only if the exit status is wrong.
    EXPECT_EQ(prog.wait_exit(), 0) << file_text(dir.path() + "/err");
    socklen_t len = sizeof me;
    // The test socket's own port, which the program prints as the source of the keep-alive.
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    close(fd);

    const std::string& out = prog.output();
    EXPECT_NE(out.find(" udp 127.0.0.1:" + std::to_string(ntohs(me.sin_port)) +
                       " id=5001 type=1 seq=5001 len=32 sig=ok\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("id=5001 type=1 seq=5001 len=32 sig=ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("id=5001 type=0 seq=77 len=34 sig=ok data=9000\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("id=5001 type=0 seq=77 len=34 sig=ok data=9000 dup\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("channel id=5001 link=udp 127.0.0.1:"), std::string::npos) << out;
    // counts 0:2 are both SIM data copies, 1:1 the keep-alive, 201:1 the state reply; only one
    // copy is kept in sim_data.
    EXPECT_NE(out.find("duplicates=1 sim_data=1 counts=0:2,1:1,201:1 last=9000"), std::string::npos)
        << out;
}

TEST_F(PeerProgram, FailedExpectEndsWithStatusOne) {
    // Nothing is sent, so the 100 ms expect fails and the program ends with status 1.
    const std::string script = write_script("expect simdata 5001 9000 100\nquit\n");
    program prog({"run", script, "--udp-port", "0", "--tcp-port", "0"}, dir.path() + "/err");
    EXPECT_EQ(prog.wait_exit(), 1);
    EXPECT_NE(file_text(dir.path() + "/err")
                  .find("zel_peer: line 1: expect simdata 5001 9000 100: FAILED: no SIM data "
                        "from 5001 within 100 ms"),
              std::string::npos)
        << file_text(dir.path() + "/err");
}

TEST_F(PeerProgram, BadScriptLineEndsWithStatusTwo) {
    // An unknown send kind is a script error, which ends with status 2.
    const std::string script = write_script("send nonsense 1\n");
    program prog({"run", script, "--udp-port", "0", "--tcp-port", "0"}, dir.path() + "/err");
    EXPECT_EQ(prog.wait_exit(), 2);
}

TEST_F(PeerProgram, ServePrintsEventsAndStopsOnSigterm) {
    program prog({"serve", "--udp-port", "0", "--tcp-port", "0", "--cipher", CIPHER},
                 dir.path() + "/err");
    int udp = 0, tcp = 0;
    ASSERT_TRUE(prog.ports(udp, tcp)) << prog.output();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = loopback(tcp);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    zel::seal_args a{};
    a.id = 5001;
    a.key = "729";
    a.type = zel::msg_type::MSG_SINGLE_PORT_CHECK;
    a.seq = 5001;
    a.tcp = true;
    a.cipher = CIPHER;
    zel::sealed_packet out{};
    zel::seal_packet(out, a);
    // 36 bytes is the 32-byte packet plus the 4-byte frame used on TCP with cipher.
    ASSERT_EQ(send(fd, out.bytes.data(), static_cast<std::size_t>(out.len), 0), 36);
    EXPECT_TRUE(prog.read_until("id=5001 type=202 seq=5001 len=32 sig=ok\n")) << prog.output();
    EXPECT_NE(prog.output().find("# tcp#1 connected from 127.0.0.1:"), std::string::npos);
    // The answer: the same check, framed and enciphered, for this id.
    bytes answer(36);
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 20000), 1);
    ASSERT_EQ(recv(fd, answer.data(), answer.size(), MSG_WAITALL), 36);
    // The answer has exactly the bytes that were sent, frame included.
    EXPECT_EQ(answer, bytes(out.bytes.begin(), out.bytes.begin() + 36));
    close(fd);

    // SIGTERM ends serve mode with status 0.
    kill(prog.pid(), SIGTERM);
    EXPECT_EQ(prog.wait_exit(), 0);
}

} // namespace
