// The pure pieces of the PC/SC bridge and the reader slot: the vpcd message
// parser, the APDU to T=0 mapping, the instruction direction table, the T=0
// card side of a reader slot, and the --pcsc argument; then the bridge itself
// between a channel and a vpcd played over loopback, on the peer's clock:
// power off and on in both power modes, the command limit, and the card
// leaving the reader when its channel goes down.
#include "peer/card_client.h"
#include "peer/vpcd.h"
#include "peer/vpcd_bridge.h"
#include "proto/cli_packet.h"
#include "proto/t0_ins.h"
#include "sim/pcsc_slot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

bytes hex(const std::string& text) {
    bytes out;
    EXPECT_TRUE(zel::peer_parse_hex(text, out)) << text;
    return out;
}

TEST(VpcdParse, SplitsWholeMessagesAndKeepsTheRest) {
    // power off, power on, reset, ATR request, unknown control, empty, APDU, then half a message
    const bytes in = hex("000100"
                         "000101"
                         "000102"
                         "000104"
                         "000107"
                         "0000"
                         "0005a0a4000002"
                         "000a00");
    std::vector<zel::vpcd_message> msgs;
    const std::size_t used = zel::vpcd_parse(in, msgs);
    EXPECT_EQ(used, in.size() - 3);
    const zel::vpcd_kind want[] = {zel::vpcd_kind::power_off, zel::vpcd_kind::power_on,
                                   zel::vpcd_kind::reset,     zel::vpcd_kind::atr,
                                   zel::vpcd_kind::unknown,   zel::vpcd_kind::empty,
                                   zel::vpcd_kind::apdu};
    ASSERT_EQ(msgs.size(), std::size(want));
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(msgs[i].kind, want[i]) << i;
    }
    EXPECT_EQ(msgs.back().bytes, hex("a0a4000002"));
}

TEST(VpcdParse, ByteByByteGivesTheSameMessages) {
    const bytes all = hex("000104"
                          "0007a0a40000027f20");
    bytes buf;
    std::vector<zel::vpcd_message> msgs;
    for (const std::uint8_t b : all) {
        buf.push_back(b);
        buf.erase(buf.begin(),
                  buf.begin() + static_cast<std::ptrdiff_t>(zel::vpcd_parse(buf, msgs)));
    }
    EXPECT_TRUE(buf.empty());
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].bytes, hex("a0a40000027f20"));
}

TEST(VpcdParse, LongestMessageAndFrameRoundTrip) {
    const bytes payload(0xFFFF, 0x5A);
    const bytes framed = zel::vpcd_frame(payload);
    ASSERT_EQ(framed.size(), payload.size() + 2);
    EXPECT_EQ(framed[0], 0xFF);
    EXPECT_EQ(framed[1], 0xFF);
    std::vector<zel::vpcd_message> msgs;
    EXPECT_EQ(zel::vpcd_parse(framed, msgs), framed.size());
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].bytes, payload);
    EXPECT_EQ(zel::vpcd_frame(bytes{}), hex("0000"));
}

TEST(ApduToT0, Cases) {
    struct row {
        const char* apdu;
        const char* t0; // nullptr: refused
        int le;
    };
    const row rows[] = {
        {"a0fa0000", "a0fa000000", 0},             // case 1 (SLEEP)
        {"a0f2000016", "a0f2000016", 0x16},        // case 2 STATUS
        {"a0b0000000", "a0b0000000", 256},         // case 2, P3 0 = 256
        {"a004000000", "a004000000", 0},           // INVALIDATE written with P3 0
        {"a0a40000027f20", "a0a40000027f20", 0},   // case 3 SELECT
        {"00a40000027f2000", "00a40000027f20", 0}, // case 4: Le dropped
        {"a0a4000002", nullptr, 0},                // names data for the card, carries none
        {"a0a4", nullptr, 0},                      // shorter than a header
        {"a0a40000037f20", nullptr, 0},            // Lc 3, 2 bytes
        {"a0a40000007f20", nullptr, 0},            // Lc 0 with data (extended): refused
    };
    for (const auto& r : rows) {
        std::string why;
        auto c = zel::apdu_to_t0(hex(r.apdu), why);
        if (r.t0 == nullptr) {
            EXPECT_FALSE(c) << r.apdu;
            EXPECT_FALSE(why.empty()) << r.apdu;
            continue;
        }
        ASSERT_TRUE(c) << r.apdu << ": " << why;
        EXPECT_EQ(c->bytes, hex(r.t0)) << r.apdu;
        EXPECT_EQ(c->le, r.le) << r.apdu;
    }
    std::string why;
    bytes longest = hex("a0d60000ff");
    longest.resize(261, 0);
    EXPECT_TRUE(zel::apdu_to_t0(longest, why)) << why; // case 4 with 255 data bytes
    longest.push_back(0);
    EXPECT_FALSE(zel::apdu_to_t0(longest, why));
}

TEST(T0Direction, GsmIsoAndUnknown) {
    using zel::t0_dir;
    EXPECT_EQ(zel::t0_direction(0xA0, 0xA4), t0_dir::to_card);
    EXPECT_EQ(zel::t0_direction(0xA0, 0x88), t0_dir::to_card);
    EXPECT_EQ(zel::t0_direction(0xA0, 0xC0), t0_dir::from_card);
    EXPECT_EQ(zel::t0_direction(0xA0, 0x12), t0_dir::from_card); // FETCH
    EXPECT_EQ(zel::t0_direction(0xA0, 0x14), t0_dir::to_card);   // TERMINAL RESPONSE
    EXPECT_EQ(zel::t0_direction(0x00, 0xCA), t0_dir::from_card); // ISO GET DATA
    EXPECT_EQ(zel::t0_direction(0x00, 0xDA), t0_dir::to_card);   // ISO PUT DATA
    EXPECT_EQ(zel::t0_direction(0xA0, 0xCA), t0_dir::from_card); // not GSM: unknown, reads
    EXPECT_EQ(zel::t0_direction(0x80, 0xA4), t0_dir::from_card); // proprietary class: unknown
    // Every GSM instruction is named once.
    for (const auto& e : zel::T0_GSM_INSTRUCTIONS) {
        int n = 0;
        for (const auto& f : zel::T0_GSM_INSTRUCTIONS) {
            n += f.ins == e.ins;
        }
        EXPECT_EQ(n, 1) << e.name;
    }
}

// The T=0 card side of a reader slot: what the terminal sees for each kind of command.
TEST(T0CardPort, Exchanges) {
    struct row {
        const char* header_and_data; // from the terminal
        const char* at_once;         // answered before the reader is asked
        const char* command;         // sent to the reader ("" none)
        const char* rapdu;           // the reader card's answer
        const char* after;           // then sent to the terminal
    };
    const row rows[] = {
        {"a0a40000027f20", "a4", "a0a40000027f20", "9f16", "9f16"},     // data to card
        {"a0c0000003", "", "a0c0000003", "0102039000", "c00102039000"}, // data from card
        {"a0b0000009", "", "a0b0000009", "9404", "9404"},               // error: SW only
        {"a0fa000000", "", "a0fa0000", "9000", "9000"},                 // case 1
        {"a060000000", "6d00", "", "", ""},                             // INS invalid in T=0
        {"ff1000ef", "ff1000ef", "", "", ""},                           // PPS for T=0: echoed
        {"ff1101ef", "", "", "", ""},                                   // PPS for T=1: ignored
    };
    for (const auto& r : rows) {
        zel::t0_card_port port;
        bytes out;
        for (const std::uint8_t b : hex(r.header_and_data)) {
            port.receive(b, out);
        }
        EXPECT_EQ(zel::peer_hex(out), r.at_once) << r.header_and_data;
        auto cmd = port.take_command();
        if (std::string(r.command).empty()) {
            EXPECT_FALSE(cmd) << r.header_and_data;
            continue;
        }
        ASSERT_TRUE(cmd) << r.header_and_data;
        EXPECT_EQ(zel::peer_hex(*cmd), r.command);
        EXPECT_TRUE(port.waiting());
        out.clear();
        port.receive(0xA0, out); // the terminal talking while the card works: ignored
        port.response(hex(r.rapdu), out);
        EXPECT_EQ(zel::peer_hex(out), r.after) << r.header_and_data;
        EXPECT_FALSE(port.waiting());
    }
}

// Readers that collect the response themselves return data for commands that
// sent data; the slot keeps it for GET RESPONSE as a T=0 card does. Each case
// is a run of exchanges on one port.
TEST(T0CardPort, KeepsResponseDataForGetResponse) {
    struct step {
        std::string terminal; // header (and data) from the terminal; "reset": power cycle
        std::string at_once;  // answered before the reader is asked (or in its place)
        std::string command;  // sent to the reader ("" none)
        std::string rapdu;    // the reader card's answer
        std::string after;    // then sent to the terminal
    };
    const std::string fcp = "621d8202782183023f00a5038001718a01058b032f0601c606900140830101";
    const std::string sres_kc = "0102030405060708090a0b0c";
    const std::string big(512, 'a'); // 256 bytes of aa
    const std::string gr_fcp = "00c000001f";
    struct run {
        const char* what;
        std::vector<step> steps;
    };
    const run runs[] = {
        {"SELECT with its FCP returned directly",
         {{"00a40004023f00", "a4", "00a40004023f00", fcp + "9000", "611f"},
          {gr_fcp, "c0" + fcp + "9000", "", "", ""}}},
        {"GSM class: 9F xx, and the kept status word comes last",
         {{"a088000010" + std::string(32, '5'), "88", "a088000010" + std::string(32, '5'),
           sres_kc + "6282", "9f0c"},
          {"a0c000000c", "c0" + sres_kc + "6282", "", "", ""}}},
        {"Le shorter: that part, then the rest",
         {{"00880081022233", "88", "00880081022233", sres_kc + "9000", "610c"},
          {"00c0000004", "c0010203046108", "", "", ""},
          {"00c0000008", "c005060708090a0b0c9000", "", "", ""},
          {"00c0000008", "", "00c0000008", "6f00", "6f00"}}},
        {"Le longer: the right length, and the data stays",
         {{"a088000010" + std::string(32, '5'), "88", "a088000010" + std::string(32, '5'),
           sres_kc + "9000", "9f0c"},
          {"a0c0000010", "670c", "", "", ""},
          {"00c0000010", "", "00c0000010", "6e00", "6e00"}}},
        {"another command drops the kept data",
         {{"00a40004023f00", "a4", "00a40004023f00", fcp + "9000", "611f"},
          {"00b0000002", "", "00b0000002", "01029000", "b001029000"},
          {gr_fcp, "", gr_fcp, "6985", "6985"}}},
        {"power cycle drops the kept data",
         {{"00a40004023f00", "a4", "00a40004023f00", fcp + "9000", "611f"},
          {"reset", "", "", "", ""},
          {gr_fcp, "", gr_fcp, "6985", "6985"}}},
        {"256 bytes and more: 61 00, Le 00 takes 256",
         {{"002a9e9a03010203", "2a", "002a9e9a03010203", big + "beef9000", "6100"},
          {"00c0000000", "c0" + big + "6102", "", "", ""},
          {"00c0000002", "c0beef9000", "", "", ""}}},
        {"case 2 and a status word alone are passed through",
         {{"00b0000003", "", "00b0000003", "0102039000", "b00102039000"},
          {"00a40004023f01", "a4", "00a40004023f01", "6a82", "6a82"},
          {"00c0000010", "", "00c0000010", "6985", "6985"}}},
    };
    for (const auto& r : runs) {
        zel::t0_card_port port;
        for (const auto& s : r.steps) {
            const std::string at = std::string(r.what) + ": " + s.terminal;
            bytes out;
            if (s.terminal == "reset") {
                port.reset();
                continue;
            }
            for (const std::uint8_t b : hex(s.terminal)) {
                port.receive(b, out);
            }
            EXPECT_EQ(zel::peer_hex(out), s.at_once) << at;
            auto cmd = port.take_command();
            if (s.command.empty()) {
                EXPECT_FALSE(cmd) << at;
                continue;
            }
            ASSERT_TRUE(cmd) << at;
            EXPECT_EQ(zel::peer_hex(*cmd), s.command) << at;
            out.clear();
            port.response(hex(s.rapdu), out);
            EXPECT_EQ(zel::peer_hex(out), s.after) << at;
        }
    }
}

TEST(T0CardPort, FailedCommandSendsNothingAndTakesTheNextHeader) {
    zel::t0_card_port port;
    bytes out;
    for (const std::uint8_t b : hex("a0f2000016")) {
        port.receive(b, out);
    }
    ASSERT_TRUE(port.take_command());
    port.failed();
    EXPECT_TRUE(out.empty());
    for (const std::uint8_t b : hex("a0f2000016")) {
        port.receive(b, out);
    }
    EXPECT_TRUE(port.take_command());
}

TEST(VpcdChannelArg, Forms) {
    zel::vpcd_channel c;
    ASSERT_TRUE(zel::vpcd_parse_channel("1001", c));
    EXPECT_EQ(c.id, 1001);
    EXPECT_EQ(c.port, zel::VPCD_DEFAULT_PORT);
    ASSERT_TRUE(zel::vpcd_parse_channel("1002=35964", c));
    EXPECT_EQ(c.id, 1002);
    EXPECT_EQ(c.port, 35964);
    for (const char* bad : {"", "x", "1001=", "1001=0", "1001=65536", "1001=12a", "=5"}) {
        EXPECT_FALSE(zel::vpcd_parse_channel(bad, c)) << bad;
    }
}

TEST(T0Exchange, AnswerAcrossPacketsWithAtrInFront) {
    zel::t0_exchange x;
    std::string why;
    ASSERT_TRUE(x.start(hex("a0c000000c"), -1, why)) << why;
    EXPECT_EQ(x.feed(hex("3b99180011882233445566770160c0")), zel::t0_exchange::step::more);
    EXPECT_EQ(x.feed(hex("000102030405060708090a0b")), zel::t0_exchange::step::more);
    EXPECT_EQ(x.feed(hex("9000ff")), zel::t0_exchange::step::done);
    EXPECT_EQ(zel::peer_hex(x.response.data), "000102030405060708090a0b");
    EXPECT_EQ(x.response.sw(), 0x9000);
    EXPECT_EQ(x.discarded, 13 + 1);
    ASSERT_TRUE(x.start(hex("a0c000000c"), -1, why));
    EXPECT_EQ(x.feed(hex("42")), zel::t0_exchange::step::bad);
    EXPECT_EQ(x.bad_byte, 0x42);
    EXPECT_FALSE(x.start(hex("a0c000"), -1, why));
}

// ---- The bridge between a channel and vpcd ----

constexpr std::int32_t ID = 1001;
constexpr const char* KEY = "729";
const char* const ATR = "3b9918001188223344556677" "01";

sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

int bound_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A packet the peer sent the channel.
struct sent {
    int type;
    int arg;
    bytes payload;
};

// The peer and its bridge for channel ID, a channel that speaks UDP to the
// peer as the service does, and vpcd's end of the bridge's connection. The
// peer's clock is `now`, moved by hand.
class Bridge {
  public:
    explicit Bridge(zel::vpcd_options opt) {
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback(0);
        EXPECT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(listen_fd, 4), 0);
        chan_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sa = loopback(0);
        EXPECT_EQ(::bind(chan_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

        zel::peer_config cfg;
        cfg.udp_port = 0;
        cfg.tcp_port = 0;
        cfg.key = KEY;
        cfg.keep_events = false;
        p = std::make_unique<zel::peer>(cfg);
        EXPECT_EQ(p->open(), 0) << p->error();
        p->set_clock([this] { return now; });
        bridge = std::make_unique<zel::vpcd_bridge>(
            *p, "127.0.0.1", std::vector<zel::vpcd_channel>{{ID, bound_port(listen_fd)}}, opt);
        p->on_event = [this](const zel::peer_event& e) { bridge->packet(e); };
    }
    ~Bridge() {
        bridge.reset();
        for (int fd : {listen_fd, chan_fd, vpcd_fd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // A few turns of the peer's loop and the bridge's deadlines, at `now`.
    void pump() {
        for (int i = 0; i < 10; ++i) {
            bridge->tick();
            p->step(1);
        }
    }
    void at(std::int64_t t) {
        now = t;
        pump();
    }
    // Time passes up to t with the channel's keep-alives coming as they do.
    void idle_until(std::int64_t t) {
        while (now + 20000 < t) {
            at(now + 20000);
            from_channel(zel::msg_type::MSG_KEEPALIVE);
        }
        at(t);
    }

    void from_channel(zel::msg_type type, const bytes& payload = {}) {
        zel::seal_args a{};
        a.id = ID;
        a.key = KEY;
        a.type = type;
        a.seq = type == zel::msg_type::MSG_SIM_DATA ? ++seq : ID;
        a.payload = payload;
        a.tcp = false;
        a.cipher = nullptr;
        zel::sealed_packet out{};
        zel::seal_packet(out, a);
        const sockaddr_in to = loopback(p->udp_port());
        ASSERT_EQ(::sendto(chan_fd, out.bytes.data(), static_cast<std::size_t>(out.len), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  out.len);
        pump();
    }
    // What the peer sent the channel since the last call.
    std::vector<sent> to_channel() {
        pump();
        std::vector<sent> out;
        std::uint8_t buf[1024];
        for (ssize_t n; (n = ::recv(chan_fd, buf, sizeof buf, 0)) > 0;) {
            auto packet = zel::open_datagram(std::span(buf, static_cast<std::size_t>(n)), nullptr);
            const auto f = zel::packet_fields(packet);
            out.push_back({f.type, f.arg, bytes(packet.begin() + zel::HEADER_LEN, packet.end())});
        }
        return out;
    }

    // The card's answer-to-reset comes; the bridge connects and vpcd takes it.
    void card_arrives() {
        from_channel(zel::msg_type::MSG_SIM_DATA, hex(ATR));
        vpcd_accepts();
    }
    // vpcd takes the bridge's connection (a new one: the old one is closed).
    void vpcd_accepts() {
        if (vpcd_fd >= 0) {
            ::close(vpcd_fd);
            vpcd_fd = -1;
        }
        for (int i = 0; i < 50 && vpcd_fd < 0; ++i) {
            pump();
            vpcd_fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        }
        ASSERT_GE(vpcd_fd, 0);
        pump();
        ASSERT_TRUE(bridge->connected(ID));
        to_channel();
    }
    void vpcd_sends(const bytes& message) {
        const bytes framed = zel::vpcd_frame(message);
        ASSERT_EQ(::send(vpcd_fd, framed.data(), framed.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(framed.size()));
        pump();
    }
    // vpcd's view: the answers so far, "closed" once the bridge hung up.
    std::string vpcd_reads() {
        pump();
        bytes in;
        std::uint8_t buf[1024];
        ssize_t n;
        while ((n = ::recv(vpcd_fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            in.insert(in.end(), buf, buf + n);
        }
        std::vector<zel::vpcd_message> msgs;
        zel::vpcd_parse(in, msgs);
        std::string out;
        for (const auto& m : msgs) {
            out += (out.empty() ? "" : " ") + zel::peer_hex(m.bytes);
        }
        if (n == 0) {
            out += (out.empty() ? "" : " ") + std::string("closed");
        }
        return out;
    }

    std::int64_t now = 1000;
    std::uint32_t seq = 0;
    int listen_fd = -1;
    int chan_fd = -1;
    int vpcd_fd = -1;
    std::unique_ptr<zel::peer> p;
    std::unique_ptr<zel::vpcd_bridge> bridge;
};

std::string types(const std::vector<sent>& packets) {
    std::string out;
    for (const auto& s : packets) {
        out += (out.empty() ? "" : " ") + std::to_string(s.type) +
               (s.type == 92 ? "/" + std::to_string(s.arg) : "");
    }
    return out;
}

const bytes POWER_OFF = {0x00};
const bytes POWER_ON = {0x01};
const bytes RESET = {0x02};
const bytes GET_ATR = {0x04};

TEST(VpcdBridge, PowerOffAndOnInEachMode) {
    struct row {
        zel::vpcd_power mode;
        const char* off;      // packets to the channel on vpcd's power off
        const char* on;       // on its power on
        bool atr_at_once;     // the ATR request after power on is answered at once
    };
    const row rows[] = {
        {zel::vpcd_power::keep, "", "", true},
        {zel::vpcd_power::pass, "92/1", "92/0 50", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.off);
        Bridge b({.command_ms = zel::VPCD_COMMAND_DEFAULT_MS, .power = r.mode});
        b.card_arrives();
        b.vpcd_sends(POWER_OFF);
        EXPECT_EQ(types(b.to_channel()), r.off);
        // A minute idle: a kept card goes on with its keep-alives, one the
        // bridge switched off sends nothing; neither leaves the reader.
        for (int i = 0; i < 3; ++i) {
            b.at(b.now + 20000);
            if (r.mode == zel::vpcd_power::keep) {
                b.from_channel(zel::msg_type::MSG_KEEPALIVE);
            }
        }
        EXPECT_EQ(b.vpcd_reads(), "");
        b.vpcd_sends(POWER_ON);
        EXPECT_EQ(types(b.to_channel()), r.on);
        b.vpcd_sends(GET_ATR);
        if (r.atr_at_once) {
            EXPECT_EQ(b.vpcd_reads(), ATR);
        } else {
            EXPECT_EQ(b.vpcd_reads(), "");
            b.from_channel(zel::msg_type::MSG_SIM_DATA, hex(ATR));
            EXPECT_EQ(b.vpcd_reads(), ATR);
        }
        // A reset resets in both modes, and the ATR request waits for the new one.
        b.vpcd_sends(RESET);
        EXPECT_EQ(types(b.to_channel()), "50");
        b.vpcd_sends(GET_ATR);
        EXPECT_EQ(b.vpcd_reads(), "");
        b.from_channel(zel::msg_type::MSG_SIM_DATA, hex(ATR));
        EXPECT_EQ(b.vpcd_reads(), ATR);
    }
}

TEST(PcscPowerArg, Forms) {
    zel::vpcd_power m = zel::vpcd_power::pass;
    ASSERT_TRUE(zel::vpcd_parse_power("keep", m));
    EXPECT_EQ(m, zel::vpcd_power::keep);
    ASSERT_TRUE(zel::vpcd_parse_power("pass", m));
    EXPECT_EQ(m, zel::vpcd_power::pass);
    for (const char* bad : {"", "Keep", "off", "passthrough"}) {
        EXPECT_FALSE(zel::vpcd_parse_power(bad, m)) << bad;
    }
}

// A slow card: the answer that comes before the limit reaches vpcd; no answer
// by the limit ends the connection.
TEST(VpcdBridge, CommandLimit) {
    for (const int limit : {zel::VPCD_COMMAND_DEFAULT_MS, 2000}) {
        SCOPED_TRACE(limit);
        Bridge b({.command_ms = limit});
        b.card_arrives();
        const std::int64_t t0 = b.now;
        b.vpcd_sends(hex("a0f2000002"));
        EXPECT_EQ(zel::peer_hex(b.to_channel().at(0).payload), "a0f2000002");
        b.idle_until(t0 + limit - 1);
        b.from_channel(zel::msg_type::MSG_SIM_DATA, hex("f20000"));
        b.from_channel(zel::msg_type::MSG_SIM_DATA, hex("9000"));
        EXPECT_EQ(b.vpcd_reads(), "00009000");
        const std::int64_t t1 = b.now;
        b.vpcd_sends(hex("a0f2000002"));
        b.idle_until(t1 + limit - 1);
        EXPECT_EQ(b.vpcd_reads(), "");
        b.at(t1 + limit);
        EXPECT_EQ(b.vpcd_reads(), "closed");
        EXPECT_FALSE(b.bridge->connected(ID));
        // Offered again a second later; the card may still be in the middle of
        // that command, so the power on resets it even in keep mode.
        EXPECT_EQ(zel::peer_hex(b.bridge->atr(ID)), ATR);
        b.at(b.now + zel::VPCD_RECONNECT_MS);
        b.vpcd_accepts();
        b.vpcd_sends(POWER_ON);
        EXPECT_EQ(types(b.to_channel()), "50");
        b.from_channel(zel::msg_type::MSG_SIM_DATA, hex(ATR));
        b.vpcd_sends(POWER_OFF);
        b.vpcd_sends(POWER_ON);
        EXPECT_EQ(types(b.to_channel()), "");
    }
}

// The card leaves the reader within two seconds of its channel going down,
// and comes back with the channel.
TEST(VpcdBridge, ChannelDownRemovesTheCard) {
    const std::int64_t down = zel::VPCD_KEEPALIVE_MS; // silence that means the link is lost
    struct row {
        const char* what;
        zel::vpcd_power mode;
        bool reader_off;      // vpcd powered the card off first
        bool switched_off;    // the channel reports its card switched off (type 11)
        std::int64_t silence; // then nothing from the channel for this long
        bool removed;
    };
    const row rows[] = {
        {"keep-alives on time", zel::vpcd_power::keep, false, false, down - 10, false},
        {"link lost", zel::vpcd_power::keep, false, false, down + 2000, true},
        {"link lost, card off for the reader", zel::vpcd_power::keep, true, false, down + 2000,
         true},
        {"switched off by the bridge: silent", zel::vpcd_power::pass, true, false, 5 * down,
         false},
        {"switched off at the appliance", zel::vpcd_power::keep, false, true, 0, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Bridge b({.power = r.mode});
        b.card_arrives();
        if (r.reader_off) {
            b.vpcd_sends(POWER_OFF);
        }
        b.from_channel(zel::msg_type::MSG_KEEPALIVE);
        const std::int64_t last = b.now;
        if (r.switched_off) {
            b.from_channel(zel::msg_type::MSG_REPORT_OFF);
        }
        b.at(last + r.silence);
        EXPECT_EQ(b.vpcd_reads(), r.removed ? "closed" : "") << b.now - last;
        EXPECT_EQ(b.bridge->atr(ID).empty(), r.removed);
        if (!r.removed) {
            continue;
        }
        // The channel is heard again: a reset fetches its card's answer-to-reset,
        // and the card is offered again.
        b.to_channel();
        b.from_channel(zel::msg_type::MSG_KEEPALIVE);
        EXPECT_EQ(types(b.to_channel()), "50");
        b.card_arrives();
    }
    // Lost at a keep-alive period and the slack, not before.
    Bridge b({});
    b.card_arrives();
    b.from_channel(zel::msg_type::MSG_KEEPALIVE);
    const std::int64_t last = b.now;
    b.at(last + down + zel::VPCD_LINK_SLACK_MS - 1);
    EXPECT_EQ(b.vpcd_reads(), "");
    EXPECT_LE(zel::VPCD_LINK_SLACK_MS, 1000);
    b.at(last + down + zel::VPCD_LINK_SLACK_MS);
    EXPECT_EQ(b.vpcd_reads(), "closed");
}

} // namespace
