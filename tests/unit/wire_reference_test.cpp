// Reference bytes of every packet the service and the scheduling-server peer
// exchange, in every wire form, against both ends. The service and the peer
// share one packet codec, so a mistake made the same way on both sides would
// pass every end-to-end test; these bytes come from outside the project.
//
// How they were made: once, with a short Python script (hashlib.md5 and a
// ten-line RC4), from the packet layout alone: the 32-byte header (magic
// 78 56 21 43, id, type, arg, seq, little-endian), the digest = MD5 of the
// text "%s%d%x" (channel key, seq as a signed decimal, id in lower-case hex),
// the payload; for a link cipher key, RC4 with a fresh key schedule over the
// whole datagram, or, on TCP, over the frame that has the length word (packet
// length + 4) inserted after the magic. The same script gives the reference
// keep-alive of id 5001 that cli_packet_test.cpp holds, byte for byte.
// Channel key "729", channel id 1001 (slot 1, id base 1), cipher "rc4secret".
#include "peer/peer.h"
#include "power_bench.h"
#include "proto/cli_packet.h"
#include "runtime/timer.h"
#include "service/auto_reboot.h"
#include "service/cli_relay.h"
#include "service/cli_report.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zel {
namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::int32_t ID = 1001;
constexpr const char* KEY = "729";
constexpr const char* CIPHER = "rc4secret";

bytes cat_bytes(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes from_hex(std::string_view hex) {
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// One packet: its header fields and payload, and its bytes in each wire form:
// plain (UDP without cipher, and the unframed TCP stream), a UDP datagram
// under the cipher, a TCP frame under the cipher.
struct wire_vector {
    const char* name;
    msg_type type;
    std::uint16_t arg;
    std::uint32_t seq;
    bytes payload;
    const char* plain;
    const char* udp_rc4;
    const char* tcp_frame;
};

const bytes NET_CHECK_BYTES = {1, 2, 3, 4, 5, 6, 7, 8};

// clang-format off
// What the service sends (client packets: arg 1, seq the channel id but for
// SIM data and the network-check answer).
const wire_vector CLIENT_SIM_DATA = {
    // signature text "729-21474836473e9"
    "SIM data", msg_type::MSG_SIM_DATA, 1, 0x80000001, {0x9f, 0x16},
    "78562143e903000000000100010000801ef8787f00572ed17d789da4912848ad9f16",
    "36222d7785993bcfd5fa011d085a960fbb7d540a1d33218bd1dfddea2b4673484930",
    "36222d774a9a3bcf3cf9001d095a978fa4852cf5039c7725acf06e9fc716a641470ec77f2eb1"};
// The keep-alive is the same both ways (the server's carries arg 1 and the id as seq too).
const wire_vector KEEPALIVE = {
    // signature text "72910013e9", as for every packet whose seq is the id
    "keep-alive", msg_type::MSG_KEEPALIVE, 1, ID, {},
    "78562143e903000001000100e903000019059e0ab28b062f5e9e0d224ccc3d6e",
    "36222d7785993bcfd4fa011de059968fbc80b27fafef0975f2394d6cf6a2068b",
    "36222d77489a3bcf3cf9001d085a978f4c862c75046191501e2c4661e4f036c79aeab2bc"};
const wire_vector POWER_ON = {
    "power-on report", msg_type::MSG_REPORT_POWER_ON, 1, ID, {},
    "78562143e90300000a000100e903000019059e0ab28b062f5e9e0d224ccc3d6e",
    "36222d7785993bcfdffa011de059968fbc80b27fafef0975f2394d6cf6a2068b",
    "36222d77489a3bcf3cf9001d035a978f4c862c75046191501e2c4661e4f036c79aeab2bc"};
const wire_vector OFF = {
    "off report", msg_type::MSG_REPORT_OFF, 1, ID, {},
    "78562143e90300000b000100e903000019059e0ab28b062f5e9e0d224ccc3d6e",
    "36222d7785993bcfdefa011de059968fbc80b27fafef0975f2394d6cf6a2068b",
    "36222d77489a3bcf3cf9001d025a978f4c862c75046191501e2c4661e4f036c79aeab2bc"};
const wire_vector ENABLE_NOTICE = {
    "enable notice", msg_type::MSG_ENABLE_NOTICE, 1, ID, {},
    "78562143e90300005d000100e903000019059e0ab28b062f5e9e0d224ccc3d6e",
    "36222d7785993bcf88fa011de059968fbc80b27fafef0975f2394d6cf6a2068b",
    "36222d77489a3bcf3cf9001d545a978f4c862c75046191501e2c4661e4f036c79aeab2bc"};
// The network check with seq 0xfffffff9 and its answer are the same bytes.
const wire_vector NET_CHECK = {
    // signature text "729-73e9"
    "network check", msg_type::MSG_NET_CHECK, 1, 0xfffffff9, NET_CHECK_BYTES,
    "78562143e903000064000100f9ffffff275d636049b6ae95f72962e184d9041b0102030405060708",
    "36222d7785993bcfb1fa011df0a5697082d84f1554d2a1cf5b8e22af3eb73ffed7248cd6b4a168fc",
    "36222d77409a3bcf3cf9001d6d5a978f5c7ad38a3a396c3ae511eedb4d47590452ff8bc9b0a56cf02a3a922b"};
const wire_vector STATE_REPLY = {
    "state reply", msg_type::MSG_STATE_REPLY, 1, ID, {},
    "78562143e9030000c9000100e903000019059e0ab28b062f5e9e0d224ccc3d6e",
    "36222d7785993bcf1cfa011de059968fbc80b27fafef0975f2394d6cf6a2068b",
    "36222d77489a3bcf3cf9001dc05a978f4c862c75046191501e2c4661e4f036c79aeab2bc"};
// The single-port check and the server's confirmation are the same bytes.
const wire_vector SINGLE_PORT = {
    "single-port check", msg_type::MSG_SINGLE_PORT_CHECK, 1, ID, {},
    "78562143e9030000ca000100e903000019059e0ab28b062f5e9e0d224ccc3d6e",
    "36222d7785993bcf1ffa011de059968fbc80b27fafef0975f2394d6cf6a2068b",
    "36222d77489a3bcf3cf9001dc35a978f4c862c75046191501e2c4661e4f036c79aeab2bc"};

// What the peer sends (server packets).
const wire_vector SERVER_SIM_DATA = {
    // signature text "7293054198963e9"
    "SIM data", msg_type::MSG_SIM_DATA, 1, 0x12345678, {0xa0, 0xf2, 0x00, 0x00, 0x16},
    "78562143e903000000000100785634122858bd82b989c2b933c09e6e98c9164ea0f2000016",
    "36222d7785993bcfd5fa011d710ca29d8ddd91f7a4edcde39f67de2022a72dab76d48fd2a7",
    "36222d77459a3bcf3cf9001d095a978fddd31867353cb2d8152e82f789aea58b4eef999c11556ff439"};
const wire_vector RESET = {
    "reset", msg_type::MSG_RESET_SIM, 1, ID, {},
    "78562143e903000032000100e903000019059e0ab28b062f5e9e0d224ccc3d6e",
    "36222d7785993bcfe7fa011de059968fbc80b27fafef0975f2394d6cf6a2068b",
    "36222d77489a3bcf3cf9001d3b5a978f4c862c75046191501e2c4661e4f036c79aeab2bc"};
const wire_vector REBOOT = {
    "reboot", msg_type::MSG_REBOOT, 1, ID, {},
    "78562143e90300003c000100e903000019059e0ab28b062f5e9e0d224ccc3d6e",
    "36222d7785993bcfe9fa011de059968fbc80b27fafef0975f2394d6cf6a2068b",
    "36222d77489a3bcf3cf9001d355a978f4c862c75046191501e2c4661e4f036c79aeab2bc"};
const wire_vector DISABLE = {
    "disable", msg_type::MSG_CHANNEL_DISABLE, 1, ID, {},
    "78562143e90300005c000100e903000019059e0ab28b062f5e9e0d224ccc3d6e",
    "36222d7785993bcf89fa011de059968fbc80b27fafef0975f2394d6cf6a2068b",
    "36222d77489a3bcf3cf9001d555a978f4c862c75046191501e2c4661e4f036c79aeab2bc"};
const wire_vector ENABLE = {
    "enable", msg_type::MSG_CHANNEL_DISABLE, 0, ID, {},
    "78562143e90300005c000000e903000019059e0ab28b062f5e9e0d224ccc3d6e",
    "36222d7785993bcf89fa001de059968fbc80b27fafef0975f2394d6cf6a2068b",
    "36222d77489a3bcf3cf9001d555a968f4c862c75046191501e2c4661e4f036c79aeab2bc"};
const wire_vector STATE_QUERY = {
    "state query", msg_type::MSG_STATE_QUERY, 1, ID, {},
    "78562143e9030000c8000100e903000019059e0ab28b062f5e9e0d224ccc3d6e",
    "36222d7785993bcf1dfa011de059968fbc80b27fafef0975f2394d6cf6a2068b",
    "36222d77489a3bcf3cf9001dc15a978f4c862c75046191501e2c4661e4f036c79aeab2bc"};

// clang-format on

const wire_vector* const ALL[] = {
    &CLIENT_SIM_DATA, &KEEPALIVE,   &POWER_ON,        &OFF,   &ENABLE_NOTICE, &NET_CHECK,
    &STATE_REPLY,     &SINGLE_PORT, &SERVER_SIM_DATA, &RESET, &REBOOT,        &DISABLE,
    &ENABLE,          &STATE_QUERY,
};

// A wire form: the link's transport and cipher.
struct wire_form {
    bool tcp;
    bool cipher;
};

std::string form_name(const testing::TestParamInfo<wire_form>& info) {
    return std::string(info.param.tcp ? "tcp" : "udp") + (info.param.cipher ? "_rc4" : "_plain");
}

const auto FORMS = testing::Values(wire_form{false, false}, wire_form{false, true},
                                   wire_form{true, false}, wire_form{true, true});

// The vector's bytes as they travel in the form.
bytes on_wire(const wire_vector& v, wire_form f) {
    if (!f.cipher)
        return from_hex(v.plain);
    return from_hex(f.tcp ? v.tcp_frame : v.udp_rc4);
}

// The codec itself: every packet sealed as the reference says, and read back
// from the reference bytes to the same fields with a valid signature.
TEST(WireReference, CodecSealsAndReadsEveryPacketInEveryForm) {
    for (const wire_vector* v : ALL)
        for (const wire_form f : {wire_form{false, false}, wire_form{false, true},
                                  wire_form{true, false}, wire_form{true, true}}) {
            SCOPED_TRACE(testing::Message()
                         << v->name << (f.tcp ? " tcp" : " udp") << (f.cipher ? " rc4" : " plain"));
            sealed_packet p;
            seal_packet(p, {.id = ID,
                            .key = KEY,
                            .type = v->type,
                            .seq = v->seq,
                            .payload = v->payload,
                            .tcp = f.tcp,
                            .cipher = f.cipher ? CIPHER : nullptr,
                            .arg = v->arg});
            EXPECT_EQ(bytes(p.bytes.begin(), p.bytes.begin() + p.len), on_wire(*v, f));

            const bytes plain = from_hex(v->plain);
            const auto fields = packet_fields(plain);
            EXPECT_EQ(fields.magic, PACKET_MAGIC);
            EXPECT_EQ(fields.id, ID);
            EXPECT_EQ(fields.type, static_cast<std::uint8_t>(v->type));
            EXPECT_EQ(fields.arg, v->arg);
            EXPECT_EQ(fields.seq, v->seq);
            EXPECT_TRUE(packet_signature_ok(plain, KEY));
            EXPECT_FALSE(packet_signature_ok(plain, "730"));
        }
}

// ---- The service's end: its senders and its receive path ----

// The service with channel 1 (id 1001) on a link to a stand-in server made of
// raw sockets, which sees exactly the bytes on the wire.
class ServiceWire : public test::power_bench, public testing::WithParamInterface<wire_form> {
  protected:
    void SetUp() override {
        power_bench::SetUp();
        form_ = GetParam();
        set_cipher(form_.cipher ? CIPHER : "");
        g_settings.dev_ch_en = 1;
        server_ = ::socket(AF_INET, form_.tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ASSERT_EQ(::bind(server_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(::getsockname(server_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
        if (form_.tcp) {
            ASSERT_EQ(::listen(server_, 4), 0);
        }
        // The service adds 200 to the port when a cipher key is set.
        const int port = ntohs(sa.sin_port) - (form_.cipher ? CIPHER_PORT_OFFSET : 0);
        link_ = net_dev_create(("127.0.0.1:" + std::to_string(port)).c_str(), form_.tcp ? 1 : 0, 1,
                               nullptr);
        ASSERT_NE(link_, nullptr);
        c_ = channel(1, link_);
        ASSERT_EQ(c_->id, ID);
        net_dev_start(link_); // greets the server, or connects to it
        if (form_.tcp) {
            conn_ = ::accept(server_, nullptr, nullptr);
            ASSERT_GE(conn_, 0);
            int on = 1; // each write leaves at once, as a server's packets do
            ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // The loop finishes the connect, and the greeting follows.
            for (int i = 0; i < 100 && link_->fd < 0; ++i)
                pump(1);
            ASSERT_GE(link_->fd, 0);
        }
    }
    void TearDown() override {
        if (conn_ >= 0)
            ::close(conn_);
        ::close(server_);
        auto_reboot_reset_for_tests();
        g_settings.dev_ch_en = 0;
        power_bench::TearDown();
    }

    int wire_fd() const { return form_.tcp ? conn_ : server_; }

    // The next n bytes of the stream, or the next datagram (n unused), as they
    // came; waits a moment at most (the kernel may hold a small TCP write back
    // until the one before it is acknowledged).
    bytes take(std::size_t n) {
        bytes out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{wire_fd(), POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            std::uint8_t buf[2048];
            const std::size_t want = form_.tcp ? n - out.size() : sizeof buf;
            const ssize_t got = ::recv(wire_fd(), buf, want, 0);
            if (got <= 0)
                break;
            out.insert(out.end(), buf, buf + got);
            if (!form_.tcp || out.size() >= n)
                break;
        }
        return out;
    }
    // Whatever came and is not looked at.
    void drain() {
        std::uint8_t buf[4096];
        while (!quiet())
            if (::recv(wire_fd(), buf, sizeof buf, 0) <= 0)
                return;
    }
    // Nothing more came.
    bool quiet() {
        pollfd p{wire_fd(), POLLIN, 0};
        return ::poll(&p, 1, 20) == 0;
    }

    // Checks that the vector went out once, and on UDP, for a repeating
    // sender, once more 20 ms later, byte for byte the same.
    void expect_sent(const wire_vector& v, bool repeats) {
        SCOPED_TRACE(v.name);
        const bytes want = on_wire(v, form_);
        EXPECT_EQ(take(want.size()), want);
        pump(25);
        if (!form_.tcp && repeats) {
            EXPECT_EQ(take(want.size()), want) << "the repeat";
        }
        EXPECT_TRUE(quiet());
    }

    // The server sends the vector's bytes; they wait in the service's socket
    // (loopback takes a moment at most) for its next turn.
    void receive(const wire_vector& v) {
        const bytes b = on_wire(v, form_);
        ASSERT_EQ(::send(wire_fd(), b.data(), b.size(), 0), static_cast<ssize_t>(b.size()))
            << std::strerror(errno);
        for (int i = 0; i < 2000; ++i) {
            int waiting = 0;
            ::ioctl(link_->fd, FIONREAD, &waiting);
            if (waiting >= static_cast<int>(b.size()))
                return;
            ::usleep(1000);
        }
        FAIL() << "the bytes did not reach the service's socket";
    }
    // The UDP server's sends go to the link's local port.
    void connect_datagrams() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(link_->local_port));
        ASSERT_EQ(::connect(server_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }

    wire_form form_{};
    int server_ = -1;
    int conn_ = -1;
    net_dev* link_ = nullptr;
    cli* c_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Forms, ServiceWire, FORMS, form_name);

// Every packet the service sends, sent by the code that sends it: the bytes on
// the wire are the reference bytes.
TEST_P(ServiceWire, SendsTheReferenceBytes) {
    // The greeting (or the connection): the keep-alive, then the single-port check.
    {
        const bytes ka = on_wire(KEEPALIVE, form_);
        const bytes check = on_wire(SINGLE_PORT, form_);
        if (form_.tcp) {
            EXPECT_EQ(take(ka.size() + check.size()), cat_bytes(ka, check));
        } else {
            EXPECT_EQ(take(0), ka);
            EXPECT_EQ(take(0), check);
        }
        pump(25);
        if (!form_.tcp) {
            EXPECT_EQ(take(0), ka) << "the keep-alive's repeat";
        }
        EXPECT_TRUE(quiet());
    }
    c_->seq = 0x80000001;
    send_uart_msg(c_, bytes{0x9f, 0x16});
    expect_sent(CLIENT_SIM_DATA, true);
    EXPECT_EQ(c_->seq, 0x80000002u);
    keepAlive(c_);
    expect_sent(KEEPALIVE, true);
    sim_state_report(c_, msg_type::MSG_REPORT_POWER_ON);
    expect_sent(POWER_ON, true);
    sim_state_report(c_, msg_type::MSG_REPORT_OFF);
    expect_sent(OFF, true);
    sim_state_report(c_, msg_type::MSG_ENABLE_NOTICE);
    expect_sent(ENABLE_NOTICE, true);
    sim_state_report(c_, msg_type::MSG_STATE_REPLY);
    expect_sent(STATE_REPLY, true);
    // The answer echoes the first 8 payload bytes of the check.
    network_checking(c_, 0xfffffff9, bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
    expect_sent(NET_CHECK, false);
}

// Every packet the server sends, as reference bytes into the link: each is
// accepted with its signature and carried out; the two that are answered get
// the reference bytes back.
TEST_P(ServiceWire, ActsOnTheReferenceBytes) {
    // What the greeting or connection sent.
    take(on_wire(KEEPALIVE, form_).size() + on_wire(SINGLE_PORT, form_).size());
    pump(25);
    drain();
    if (!form_.tcp)
        connect_datagrams();
    ASSERT_NE(link_->single_port_timer.firing, nullptr);

    receive(SERVER_SIM_DATA);
    pump(31); // on the unframed stream, SIM data waits for its rest until due at the card
    const byte_ring& r = c_->to_sim;
    bytes for_card;
    for (int i = 0; i < r.count; ++i)
        for_card.push_back(r.storage[(r.tail + i) % r.capacity]);
    EXPECT_EQ(for_card, SERVER_SIM_DATA.payload);

    timer_stop(&link_->watchdog);
    receive(KEEPALIVE);
    pump(1);
    EXPECT_NE(link_->watchdog.firing, nullptr) << "a keep-alive restarts the watchdog";

    receive(STATE_QUERY);
    pump(1);
    expect_sent(STATE_REPLY, true);
    receive(NET_CHECK);
    pump(1);
    expect_sent(NET_CHECK, false);

    receive(SINGLE_PORT);
    pump(1);
    EXPECT_EQ(link_->single_port_timer.firing, nullptr) << "the confirmation stops the check";

    gpio_->clear();
    receive(DISABLE);
    pump(1);
    EXPECT_EQ(writes(), (std::vector<std::string>{"P1=1", "R1=0"}));
    EXPECT_EQ(c_->off, 1);
    gpio_->clear();
    receive(ENABLE);
    pump(1);
    EXPECT_EQ(writes(), (std::vector<std::string>{"P1=0"}));
    EXPECT_EQ(c_->off, 0);
    gpio_->clear();
    receive(RESET);
    pump(1);
    EXPECT_EQ(writes(), (std::vector<std::string>{"P1=1", "R1=0"}));
    EXPECT_EQ(c_->reset.holding_off(), 1);

    log_->clear();
    receive(REBOOT);
    pump(1);
    EXPECT_EQ(log_->count(": It is time to reboot!"), 1) << log_->text();

    EXPECT_EQ(c_->stats.server_packets, 9u);
    EXPECT_EQ(c_->stats.bad_signatures, 0u);
}

// ---- The peer's end ----

// A channel client made of a raw socket, talking to the peer on loopback.
class PeerWire : public testing::TestWithParam<wire_form> {
  protected:
    void SetUp() override {
        form_ = GetParam();
        peer_config cfg;
        cfg.udp_port = 0;
        cfg.tcp_port = 0;
        cfg.key = KEY;
        cfg.cipher = form_.cipher ? CIPHER : "";
        peer_ = std::make_unique<peer>(cfg);
        ASSERT_EQ(peer_->open(), 0) << peer_->error();
        fd_ = ::socket(AF_INET, form_.tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port =
            htons(static_cast<std::uint16_t>(form_.tcp ? peer_->tcp_port() : peer_->udp_port()));
        ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        for (int i = 0; i < 100 && form_.tcp && peer_->tcp_connections() == 0; ++i)
            peer_->step(10);
    }
    void TearDown() override { ::close(fd_); }

    void send(const wire_vector& v) {
        const bytes b = on_wire(v, form_);
        ASSERT_EQ(::send(fd_, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    }
    // The next n bytes (TCP) or the next datagram the peer sent, as they came.
    bytes take(std::size_t n) {
        bytes out;
        for (int i = 0; i < 200; ++i) {
            peer_->step(5);
            std::uint8_t buf[2048];
            const std::size_t want = form_.tcp ? n - out.size() : sizeof buf;
            const ssize_t got = ::recv(fd_, buf, want, MSG_DONTWAIT);
            if (got > 0)
                out.insert(out.end(), buf, buf + got);
            if (got > 0 && (!form_.tcp || out.size() >= n))
                break;
        }
        return out;
    }
    void expect_sent(const wire_vector& v) {
        SCOPED_TRACE(v.name);
        const bytes want = on_wire(v, form_);
        EXPECT_EQ(take(want.size()), want);
    }

    wire_form form_{};
    std::unique_ptr<peer> peer_;
    int fd_ = -1;
};

INSTANTIATE_TEST_SUITE_P(Forms, PeerWire, FORMS, form_name);

// Every packet the service sends, as reference bytes: the peer reads each to
// its header and payload with a valid signature, and answers the single-port
// check with the reference bytes.
TEST_P(PeerWire, ReadsTheReferenceBytes) {
    for (const wire_vector* v : {&KEEPALIVE, &CLIENT_SIM_DATA, &POWER_ON, &OFF, &ENABLE_NOTICE,
                                 &NET_CHECK, &STATE_REPLY, &SINGLE_PORT}) {
        SCOPED_TRACE(v->name);
        send(*v);
        const auto e = peer_->wait_for(
            [&](const peer_event& ev) { return ev.type == static_cast<std::uint8_t>(v->type); },
            3000);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->id, ID);
        EXPECT_EQ(e->arg, v->arg);
        EXPECT_EQ(e->seq, v->seq);
        EXPECT_EQ(e->payload, v->payload);
        EXPECT_EQ(e->len, HEADER_LEN + static_cast<int>(v->payload.size()));
        EXPECT_TRUE(e->sig_ok);
        EXPECT_FALSE(e->duplicate);
    }
    expect_sent(SINGLE_PORT); // the confirmation
    const peer_channel* ch = peer_->channel(ID);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->sig_failures, 0);
    EXPECT_EQ(ch->sim_data, std::vector<bytes>{CLIENT_SIM_DATA.payload});
}

// Every server message the peer sends: the bytes on the wire are the reference bytes.
TEST_P(PeerWire, SendsTheReferenceBytes) {
    send(KEEPALIVE); // the peer learns where channel 1001 is
    ASSERT_TRUE(peer_->wait_for([](const peer_event& e) { return e.id == ID; }, 3000));
    ASSERT_GT(peer_->send_sim_data_seq(ID, 0x12345678, SERVER_SIM_DATA.payload), 0);
    expect_sent(SERVER_SIM_DATA);
    ASSERT_GT(peer_->send_keepalive(ID), 0);
    expect_sent(KEEPALIVE);
    ASSERT_GT(peer_->send_reset(ID), 0);
    expect_sent(RESET);
    ASSERT_GT(peer_->send_reboot(ID), 0);
    expect_sent(REBOOT);
    ASSERT_GT(peer_->send_disable(ID, 1), 0);
    expect_sent(DISABLE);
    ASSERT_GT(peer_->send_disable(ID, 0), 0);
    expect_sent(ENABLE);
    ASSERT_GT(peer_->send_net_check(ID, 0xfffffff9, NET_CHECK_BYTES), 0);
    expect_sent(NET_CHECK);
    ASSERT_GT(peer_->send_state_query(ID), 0);
    expect_sent(STATE_QUERY);
}

} // namespace
} // namespace zel
