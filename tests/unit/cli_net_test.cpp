// Links, channels, keep-alives, the SIM-data relay and state reports, against
// the scheduling-server peer over loopback, with the clock set by hand.
#include "runtime/log_limit.h"
#include "runtime/net_utils.h"
#include "runtime/timer.h"
#include "service/cli.h"
#include "service/cli_dispatch.h"
#include "service/cli_net_dev.h"
#include "service/cli_relay.h"
#include "service/cli_report.h"
#include "service/timings.h"
#include "service/uart.h"
#include "support/net_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zel {
namespace {

using test::net_bench;

// The UDP repeat's and the send quiet's periods.
constexpr double UDP_REPEAT_MS = timing_ms(T_UDP_REPEAT);
constexpr int NET_WRITE_MS = timing_ms(T_NET_WRITE);

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> v;
    for (int b : list)
        v.push_back(static_cast<std::uint8_t>(b));
    return v;
}

// Packets of one type and id the peer received, in order.
std::vector<peer_event> received(const peer& p, std::int32_t id, msg_type type) {
    std::vector<peer_event> out;
    for (const auto& e : p.events())
        if (e.id == id && e.type == static_cast<std::uint8_t>(type))
            out.push_back(e);
    return out;
}

// The channel's first packet waiting for its repeat, or null.
rsmsg* pending_repeat(cli* c) {
    for (rsmsg& r : c->resend_list.slot)
        if (r.busy != 0)
            return &r;
    return nullptr;
}

void queue_card_bytes(cli* c, std::initializer_list<int> list) {
    for (int b : list)
        c->to_net[static_cast<std::size_t>(c->to_net_len++)] = static_cast<std::uint8_t>(b);
    timer_start(&c->net_write_timer);
}

class Link : public net_bench {};

TEST_F(Link, UdpGreetingRepeatsEveryPacketAndKeepsTheConfirmedSharedLink) {
    start_peer();
    net_dev* shared = net_dev_create(server_text(false).c_str(), 0, 1, nullptr);
    ASSERT_NE(shared, nullptr);
    cli* c1 = make_channel(1, 5, shared);
    make_channel(2, 5, shared);
    net_dev_start(shared);
    pump(100);

    for (int id : {5001, 5002}) {
        const auto ka = received(*peer_, id, msg_type::MSG_KEEPALIVE);
        ASSERT_EQ(ka.size(), 2u) << id;
        EXPECT_EQ(ka[0].from_port, base_port_);
        EXPECT_NEAR(static_cast<double>(ka[1].clock_ms - ka[0].clock_ms), UDP_REPEAT_MS, 1.0);
        EXPECT_TRUE(ka[0].sig_ok);
    }
    // The single-port check goes out once, through channel 1, after the keep-alives.
    const auto check = received(*peer_, 5001, msg_type::MSG_SINGLE_PORT_CHECK);
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0].seq, 5001u);

    pump(3000, 5);
    EXPECT_EQ(c1->link, shared); // answered: the shared link stays
    EXPECT_EQ(log_->count("single_port"), 0);
}

TEST_F(Link, SilentServerGivesEveryChannelItsOwnLink) {
    start_peer("", /*answer_single_port=*/false);
    net_dev* shared = net_dev_create(server_text(false).c_str(), 0, 1, nullptr);
    cli* c1 = make_channel(1, 0, shared);
    cli* c5 = make_channel(5, 0, shared);
    net_dev_start(shared);
    pump(1990, 5);
    EXPECT_EQ(c1->link, shared);
    peer_->clear_events();
    pump(20);
    ASSERT_NE(c1->link, shared);
    ASSERT_NE(c1->link, nullptr);
    ASSERT_NE(c5->link, nullptr);
    EXPECT_EQ(c1->link->owner, c1);
    EXPECT_EQ(c1->link->local_port, base_port_ + 1);
    EXPECT_EQ(c5->link->local_port, base_port_ + 5);
    // Each own link greets the server from its own port; no further single-port check.
    EXPECT_EQ(received(*peer_, 1, msg_type::MSG_KEEPALIVE).at(0).from_port, base_port_ + 1);
    EXPECT_EQ(received(*peer_, 5, msg_type::MSG_KEEPALIVE).at(0).from_port, base_port_ + 5);
    EXPECT_TRUE(received(*peer_, 1, msg_type::MSG_SINGLE_PORT_CHECK).empty());

    // From now on a server packet on an own link is for its owner, whatever its id says.
    peer_->clear_events();
    seal_args q{};
    q.id = 5;
    q.key = "729";
    q.type = msg_type::MSG_STATE_QUERY;
    q.seq = 5;
    sealed_packet p;
    seal_packet(p, q);
    dispatch_packet(c1->link, {p.bytes.data(), static_cast<std::size_t>(p.len)}, timer_now_us());
    pump(10);
    EXPECT_EQ(received(*peer_, 1, msg_type::MSG_STATE_REPLY).size(), 1u);
}

TEST_F(Link, NoSinglePortCheckWithoutChannelOne) {
    start_peer("", false);
    net_dev* shared = net_dev_create(server_text(false).c_str(), 0, 1, nullptr);
    cli* c2 = make_channel(2, 0, shared);
    net_dev_start(shared);
    pump(5000, 10);
    EXPECT_EQ(c2->link, shared);
    EXPECT_EQ(received(*peer_, 2, msg_type::MSG_KEEPALIVE).size(), 2u);
}

TEST_F(Link, ServerPortRules) {
    const struct {
        const char* server;
        int tcp;
        const char* cipher;
        int port;
    } cases[] = {
        {"127.0.0.1", 0, "", 56011},      {"127.0.0.1", 0, "k", 56211},
        {"127.0.0.1:7000", 0, "k", 7200}, {"127.0.0.1", 1, "", 56012},
        {"127.0.0.1", 1, "k", 56212},     {"127.0.0.1:0x1B58", 0, "", 7000},
        {"127.0.0.1:010", 0, "", 8},
    };
    for (const auto& c : cases) {
        set_cipher(c.cipher);
        net_dev* link = net_dev_create(c.server, c.tcp, 0, nullptr);
        ASSERT_NE(link, nullptr);
        keep(link);
        if (c.tcp == 0)
            link->single_port = 0; // no channel 1 to greet with: only the address matters
        fixed_server(link);
        EXPECT_EQ(ntohs(link->server_addr.sin_port), c.port) << c.server << " tcp=" << c.tcp;
        EXPECT_EQ(link->server_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(log_->count("server ip: 127.0.0.1:" + std::to_string(c.port)), 1);
        log_->clear();
        ::close(link->fd);
        link->fd = -1;
    }
}

TEST_F(Link, HostsFileReadsTenLinesAndOnlyTheFirstName) {
    std::string hosts;
    for (int i = 1; i <= 9; ++i)
        hosts += "10.0.0." + std::to_string(i) + " host" + std::to_string(i) + "\n";
    hosts += "127.0.0.7 tenth alias\n";
    hosts += "127.0.0.8 eleventh\n";
    write_hosts(hosts);
    const struct {
        const char* host;
        int found;
        const char* addr;
    } cases[] = {{"host3", 0, "10.0.0.3"},
                 {"tenth", 0, "127.0.0.7"},
                 {"alias", -1, ""},
                 {"eleventh", -1, ""},
                 {"host", -1, ""}};
    for (const auto& c : cases) {
        char addr[46] = {};
        EXPECT_EQ(local_hosts(c.host, addr), c.found) << c.host;
        if (c.found == 0) {
            EXPECT_STREQ(addr, c.addr);
        }
    }
    // A physical line longer than the line buffer counts as several of the ten
    // (1300 characters: eleven pieces of at most 127).
    write_hosts("10.9.9.9 " + std::string(1300, 'x') + "\n127.0.0.9 late\n");
    char addr[46] = {};
    EXPECT_EQ(local_hosts("late", addr), -1);
    write_hosts("10.9.9.9 " + std::string(100, 'x') + "\n127.0.0.9 late\n");
    EXPECT_EQ(local_hosts("late", addr), 0);
}

TEST_F(Link, UnresolvableServerIsReportedAndNeverGreeted) {
    start_peer();
    net_dev* shared = net_dev_create("no-such-host:7000", 0, 1, nullptr);
    make_channel(1, 0, shared);
    testing::internal::CaptureStderr();
    net_dev_start(shared);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("gethostbyname error for host no-such-host:"), std::string::npos) << err;
    EXPECT_EQ(err.find("dns name error:"), std::string::npos); // a log line now
    EXPECT_EQ(log_->count("  fixed_server(): cli_net_dev.cpp: "), 1) << log_->text();
    EXPECT_EQ(log_->count(": dns name error:"), 1) << log_->text();
    pump(3000, 10);
    EXPECT_TRUE(peer_->events().empty());
    EXPECT_EQ(shared->server_addr.sin_port, 0); // never resolved
}

TEST_F(Link, UnresolvedUdpServerIsTriedAgainUntilItResolves) {
    start_peer();
    const std::string port = std::to_string(peer_->udp_port());
    net_dev* shared = net_dev_create(("zel-server:" + port).c_str(), 0, 1, nullptr);
    make_channel(1, 0, shared);
    log_->clear();
    // At first no hosts file at all, then one without the name: each try
    // fails, and only the first says so.
    const std::string hosts = root_.path() + "/etc/hosts";
    ASSERT_EQ(::unlink(hosts.c_str()), 0);
    testing::internal::CaptureStderr(); // the test resolver's own lines
    net_dev_start(shared);
    EXPECT_EQ(log_->count("  SYSERROR: local_hosts(): cli_net_dev.cpp: "), 1) << log_->text();
    EXPECT_EQ(log_->count("  fixed_server(): cli_net_dev.cpp: "), 1) << log_->text();
    EXPECT_EQ(log_->count(": dns name error:"), 1);
    pump(RESOLVE_RETRY_MS, 10);
    write_hosts("127.0.0.1 localhost\n");
    pump(2 * RESOLVE_RETRY_MS, 10);
    EXPECT_TRUE(peer_->events().empty());
    EXPECT_EQ(shared->server_addr.sin_port, 0);
    EXPECT_EQ(log_->count(""), 2) << log_->text(); // the first try's two lines, no more

    // The name comes into the hosts file: the next try finds it and greets.
    write_hosts("127.0.0.1 localhost\n127.0.0.1 zel-server\n");
    pump(RESOLVE_RETRY_MS - 10, 10);
    EXPECT_TRUE(peer_->events().empty());
    pump(100, 10);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(log_->count(": server ip: 127.0.0.1:" + port), 1) << log_->text();
    EXPECT_EQ(ntohs(shared->server_addr.sin_port), peer_->udp_port());
    EXPECT_FALSE(received(*peer_, 1, msg_type::MSG_KEEPALIVE).empty());
    EXPECT_FALSE(received(*peer_, 1, msg_type::MSG_SINGLE_PORT_CHECK).empty());
    // Resolved for good: no more tries.
    const int lines = log_->count("");
    pump(2 * RESOLVE_RETRY_MS, 50);
    EXPECT_EQ(log_->count("server ip"), 1);
    EXPECT_EQ(log_->count("dns name error"), 1);
    EXPECT_EQ(log_->count(""), lines) << log_->text();
}

TEST_F(Link, PortTakenFailsCreationCleanly) {
    const int holder = socket_init(static_cast<std::uint16_t>(base_port_));
    ASSERT_GE(holder, 0);
    // socket_init sets SO_REUSEADDR; take the port again without it.
    const int taker = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(base_port_ + 1));
    ASSERT_EQ(::bind(taker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    g_settings.base_local_port = base_port_ + 1;
    const int next_fd = ::dup(0);
    ::close(next_fd);
    EXPECT_EQ(net_dev_create("127.0.0.1", 0, 1, nullptr), nullptr);
    EXPECT_EQ(log_->count("listen sock failed!: Address already in use"), 1) << log_->text();
    const int after = ::dup(0);
    ::close(after);
    EXPECT_EQ(after, next_fd); // nothing leaked
    ::close(taker);
    ::close(holder);
}

TEST_F(Link, LocalPortWalk) {
    g_settings.base_local_port = 30000;
    net_dev shared{};
    cli owner{};
    owner.index = 5;
    net_dev own{};
    own.owner = &owner;
    int port = 30000;
    for (int i = 0; i < 150; ++i)
        port = next_local_port(&shared, port);
    EXPECT_EQ(port, 60000);
    EXPECT_EQ(next_local_port(&shared, port), 30000);
    EXPECT_EQ(next_local_port(&shared, 30000), 30200);
    EXPECT_EQ(next_local_port(&own, 59805), 30005);
    EXPECT_EQ(next_local_port(&own, 30005), 30205);
}

TEST_F(Link, SendBudgetChangesThePortOnce) {
    start_peer();
    net_dev* link = net_dev_create(server_text(false).c_str(), 0, 0, nullptr);
    cli* c = make_channel(2, 0, link);
    // A failure straight after creation (budget 0) changes the port at once.
    network_checking(c, 7, {});
    EXPECT_EQ(log_->count("net_dev change local port"), 1);
    EXPECT_EQ(link->local_port, base_port_ + 200);
    log_->clear();

    link->single_port = 0;
    net_dev_start(link); // resolves and greets: a success refills the budget
    pump(50);
    EXPECT_EQ(link->send_budget, SEND_BUDGET);
    const sockaddr_in good = link->server_addr;
    link->server_addr.sin_port = 0; // every send now fails
    for (int i = 0; i < 19; ++i)
        network_checking(c, 7, {});
    EXPECT_EQ(log_->count("net_dev change local port"), 0);
    // Within the second of the first failure: counted, not written.
    EXPECT_EQ(log_->count("SYSERROR: network_checking()"), 0);
    network_checking(c, 7, {});
    EXPECT_EQ(log_->count("net_dev change local port"), 1);
    EXPECT_EQ(link->local_port, base_port_ + 400);
    EXPECT_EQ(link->send_budget, SEND_BUDGET);

    // The new socket works.
    link->server_addr = good;
    peer_->clear_events();
    sim_state_report(c, msg_type::MSG_STATE_REPLY);
    pump(30);
    const auto r = received(*peer_, 2, msg_type::MSG_STATE_REPLY);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].from_port, base_port_ + 400);
}

TEST_F(Link, PortChangeWithFailingKeepAlivesDoesNotNest) {
    // 128 channels whose keep-alives all fail during the change: one change, not 128.
    net_dev* shared = net_dev_create("127.0.0.1", 0, 1, nullptr);
    for (int i = 1; i <= MAX_CHANNELS; ++i)
        make_channel(i, 0, shared);
    net_dev_change_local_port(shared);
    EXPECT_EQ(log_->count("net_dev change local port"), 1);
    EXPECT_EQ(shared->local_port, base_port_ + 200);
    EXPECT_EQ(shared->send_budget, SEND_BUDGET);
}

TEST_F(Link, WatchdogMovesAnIdleLink) {
    start_peer();
    net_dev* link = net_dev_create(server_text(false).c_str(), 0, 0, nullptr);
    cli* c = make_channel(3, 0, link);
    link->single_port = 0;
    net_dev_start(link);
    pump(10);
    // Keep-alives restart the 122 s watchdog; with the SIM gone nothing does.
    c->sim_present = 0;
    pump(121000, 500);
    EXPECT_EQ(log_->count("net_dev change local port"), 0);
    pump(1500, 500);
    EXPECT_EQ(log_->count("net_dev change local port"), 1);
    EXPECT_EQ(link->local_port, base_port_ + 200);
}

class Relay : public net_bench {
  protected:
    cli* channel_on(bool tcp, const std::string& cipher = "") {
        start_peer(cipher);
        net_dev* link = net_dev_create(server_text(tcp).c_str(), tcp ? 1 : 0, 0, nullptr);
        cli* c = make_channel(4, 1, link);
        net_dev_start(link);
        pump(50);
        peer_->clear_events();
        return c;
    }
};

TEST_F(Relay, BytesQueuedWithinAQuietPeriodGoOutAsOnePacketTwiceOnUdp) {
    cli* c = channel_on(false);
    c->seq = 0xfffffffe;
    const auto t0 = peer_->now_ms();
    queue_card_bytes(c, {0x3b});
    pump(60);
    queue_card_bytes(c, {0x99});
    pump(90);
    queue_card_bytes(c, {0x18});
    pump(NET_WRITE_MS - 1);
    EXPECT_TRUE(received(*peer_, 1004, msg_type::MSG_SIM_DATA).empty());
    pump(30);
    const auto data = received(*peer_, 1004, msg_type::MSG_SIM_DATA);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_NEAR(static_cast<double>(data[0].clock_ms - t0), 60 + 90 + NET_WRITE_MS, 2.0);
    EXPECT_EQ(data[0].payload, bytes({0x3b, 0x99, 0x18}));
    EXPECT_EQ(data[0].seq, 0xfffffffeu);
    EXPECT_FALSE(data[0].duplicate);
    EXPECT_TRUE(data[1].duplicate); // the repeat: same seq, same bytes
    EXPECT_NEAR(static_cast<double>(data[1].clock_ms - data[0].clock_ms), UDP_REPEAT_MS, 1.0);
    EXPECT_EQ(c->to_net_len, 0);

    // Consecutive sequence numbers, wrapping; an empty flush sends nothing.
    queue_card_bytes(c, {1});
    pump(150);
    queue_card_bytes(c, {2});
    pump(150);
    flush_to_net(c);
    pump(50);
    const auto more = received(*peer_, 1004, msg_type::MSG_SIM_DATA);
    ASSERT_EQ(more.size(), 6u);
    EXPECT_EQ(more[2].seq, 0xffffffffu);
    EXPECT_EQ(more[4].seq, 0u);
    EXPECT_EQ(c->seq, 1u);
}

TEST_F(Relay, UdpRepeatIsByteForByteTheSame) {
    cli* c = channel_on(false, "rc4secret");
    // Capture the sealed bytes as sent: the repeat record holds the first copy.
    send_uart_msg(c, bytes({0xa0, 0xa4}));
    rsmsg* r = pending_repeat(c);
    ASSERT_NE(r, nullptr);
    const std::vector<std::uint8_t> first(r->copy, r->copy + r->length);
    pump(30);
    EXPECT_EQ(pending_repeat(c), nullptr); // released after its one repeat
    const auto data = received(*peer_, 1004, msg_type::MSG_SIM_DATA);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].payload, data[1].payload);
    EXPECT_EQ(data[0].seq, data[1].seq);
    EXPECT_EQ(first.size(), 34u);
    EXPECT_TRUE(data[0].sig_ok);
}

TEST_F(Relay, TcpSendsEachPacketOnceAndReconnectsFromAHigherPort) {
    cli* c = channel_on(true, "rc4secret");
    ASSERT_GE(c->link->fd, 0);
    EXPECT_EQ(c->link->local_port, base_port_ + 200); // never the creation port
    queue_card_bytes(c, {0x90, 0x00});
    sim_state_report(c, msg_type::MSG_REPORT_OFF);
    pump(200);
    EXPECT_EQ(received(*peer_, 1004, msg_type::MSG_SIM_DATA).size(), 1u);
    EXPECT_EQ(received(*peer_, 1004, msg_type::MSG_REPORT_OFF).size(), 1u);
    EXPECT_EQ(pending_repeat(c), nullptr);

    // The server drops the connection: one SYSERROR line, reconnect 10 s later.
    peer_->close_connections();
    pump(20);
    EXPECT_EQ(log_->count("SYSERROR: net_dev_tcp_callback()"), 1) << log_->text();
    EXPECT_EQ(c->link->fd, -1);
    // Packets handed to the closed link are silently not sent.
    peer_->clear_events();
    sim_state_report(c, msg_type::MSG_REPORT_OFF);
    pump(9900, 50);
    EXPECT_TRUE(peer_->events().empty());
    pump(200, 50);
    ASSERT_GE(c->link->fd, 0);
    EXPECT_EQ(c->link->local_port, base_port_ + 400);
    const auto ka = received(*peer_, 1004, msg_type::MSG_KEEPALIVE);
    ASSERT_EQ(ka.size(), 1u);
    EXPECT_EQ(ka[0].from_port, base_port_ + 400);
}

TEST_F(Relay, RefusedConnectRetriesEveryTenSeconds) {
    start_peer();
    const int closed_port = peer_->tcp_port();
    peer_.reset(); // nothing listens there now
    net_dev* link =
        net_dev_create(("127.0.0.1:" + std::to_string(closed_port)).c_str(), 1, 0, nullptr);
    make_channel(1, 0, link);
    // The refusal is found by the loop (or at once); either way the next try
    // comes ten seconds after this one started.
    net_dev_tcp_reconnect(link);
    pump(10, 10);
    const std::string line = "net_dev_tcp_reconnect(): cli_net_dev.cpp: ";
    const std::string what =
        "net_dev cannot connect to 127.0.0.1:" + std::to_string(closed_port) + ": ";
    EXPECT_EQ(log_->count(what), 1) << log_->text();
    EXPECT_EQ(log_->count(line), 1) << log_->text();
    EXPECT_EQ(link->fd, -1);
    pump(9980, 10);
    EXPECT_EQ(log_->count(what), 1);
    pump(20, 10);
    EXPECT_EQ(log_->count(what), 2);
    EXPECT_EQ(link->local_port, base_port_ + 400);
}

// A server whose accept queue is full drops the handshake: the connect must
// not hold the loop (the kernel would retry for minutes), other links go on,
// and the attempt is given up after one reconnect period for a fresh one.
TEST_F(Relay, HangingConnectNeverHoldsTheLoop) {
    cli* healthy = channel_on(true);
    ASSERT_GE(healthy->link->fd, 0);

    const int full = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(full, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    socklen_t alen = sizeof a;
    ::getsockname(full, reinterpret_cast<sockaddr*>(&a), &alen);
    const int port = ntohs(a.sin_port);
    // One connection fills the queue of a listener with backlog 0 (it is never
    // accepted); the kernel then drops every further handshake.
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    net_dev* stuck = net_dev_create(("127.0.0.1:" + std::to_string(port)).c_str(), 1, 0, nullptr);
    keep(stuck);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(net_dev_tcp_reconnect(stuck), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(stuck->fd, -1); // not connected: nothing is sent on it
    const int first_port = stuck->local_port;

    // The healthy link keeps answering while the other one's connect hangs.
    peer_->clear_events();
    sim_state_report(healthy, msg_type::MSG_REPORT_OFF);
    pump(50);
    EXPECT_EQ(received(*peer_, 1004, msg_type::MSG_REPORT_OFF).size(), 1u);

    // After the reconnect period the attempt is given up, said once, and a
    // new one starts from the next port.
    pump(9900, 100);
    const std::string what = "net_dev cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(ETIMEDOUT);
    EXPECT_EQ(log_->count(what), 0);
    pump(200, 100);
    EXPECT_EQ(log_->count(what), 1) << log_->text();
    EXPECT_EQ(stuck->local_port, first_port + 200);
    EXPECT_EQ(stuck->fd, -1);

    // The server takes the waiting connection: the next try connects.
    const int taken = ::accept(full, nullptr, nullptr);
    ASSERT_GE(taken, 0);
    pump(10000, 100);
    EXPECT_GE(stuck->fd, 0);
    EXPECT_EQ(stuck->connect_fd, -1);
    EXPECT_EQ(stuck->local_port, first_port + 400);
    net_dev_close(stuck);
    for (const int fd : {taken, filler, full})
        ::close(fd);
}

TEST_F(Relay, StateQueryAndNetworkCheckAreAnswered) {
    cli* c = channel_on(false);
    ASSERT_NE(c, nullptr);
    peer_->send_state_query(1004);
    peer_->send_net_check(1004, 7, bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    pump(50);
    const auto reply = received(*peer_, 1004, msg_type::MSG_STATE_REPLY);
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0].seq, 1004u);
    EXPECT_EQ(reply[0].len, 32);
    EXPECT_NEAR(static_cast<double>(reply[1].clock_ms - reply[0].clock_ms), UDP_REPEAT_MS, 1.0);
    const auto check = received(*peer_, 1004, msg_type::MSG_NET_CHECK);
    ASSERT_EQ(check.size(), 1u); // no repeat
    EXPECT_EQ(check[0].seq, 7u);
    EXPECT_EQ(check[0].len, 40);
    EXPECT_EQ(check[0].payload, bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(check[0].sig_ok);

    peer_->send_net_check(1004, 9, {});
    pump(10);
    const auto empty = received(*peer_, 1004, msg_type::MSG_NET_CHECK);
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[1].payload, std::vector<std::uint8_t>(8, 0));
}

TEST_F(Relay, DuplicateSimDataFromTheServerIsDeliveredOnce) {
    cli* c = channel_on(false);
    const auto apdu = bytes({0xa0, 0xf2, 0x00, 0x00, 0x16});
    peer_->send_sim_data_seq(1004, 77, apdu, /*twice=*/true);
    pump(100);
    EXPECT_EQ(ring_count(&c->to_sim), 5);
    pump(2500, 10);
    peer_->send_sim_data_seq(1004, 77, apdu);
    pump(10);
    EXPECT_EQ(ring_count(&c->to_sim), 10); // more than 2 s later: delivered again
    EXPECT_TRUE(recv_window_has(c->recv_list, 77));
    pump(2100, 10);
    msg_expire(c);
    EXPECT_FALSE(recv_window_has(c->recv_list, 77)); // records expire after 2 s
    EXPECT_EQ(c->recv_list.count, 0);
}

// Steady relaying both ways: the records are the channel's own fixed slots
// and window, used again and again; released slots come back with their
// timer and nothing pending.
TEST_F(Relay, SteadyRelayReusesItsRecords) {
    cli* c = channel_on(false);
    const auto apdu = bytes({0xa0, 0xf2, 0x00, 0x00, 0x16});
    const auto round = [&](std::uint32_t seq) {
        peer_->send_sim_data_seq(1004, seq, apdu, /*twice=*/true);
        queue_card_bytes(c, {0x90, 0x00});
        pump(250, 10);
        EXPECT_EQ(resend_slots_busy(c->resend_list), 0);
        EXPECT_LE(c->recv_list.count, 9) << "only the last 2 s are remembered";
    };
    for (std::uint32_t seq = 1; seq <= 60; ++seq)
        round(seq);
    EXPECT_EQ(received(*peer_, 1004, msg_type::MSG_SIM_DATA).size(), 120u); // each twice
    EXPECT_EQ(ring_count(&c->to_sim), 5 * 60);                              // each delivered once
    EXPECT_EQ(c->stats.duplicates, 60u);

    // Header-only packets take a small slot, a SIM-data packet the large one;
    // a released slot is the next one used, its timer set up once for good.
    rsmsg* r = rsmsg_create(c, bytes({1, 2, 3}), 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r, &c->resend_list.slot[0]);
    rsmsg_release(r);
    EXPECT_EQ(r->resend_timer.firing, nullptr);
    EXPECT_EQ(rsmsg_create(c, bytes({4}), 1), r);
    const std::vector<std::uint8_t> long_packet(300, 7);
    rsmsg* large = rsmsg_create(c, long_packet, 1);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large, &c->resend_list.slot[RESEND_SLOTS - 1]);
    EXPECT_EQ(large->length, 300);
    EXPECT_EQ(large->copy[299], 7);
    EXPECT_EQ(large->resend_timer.period_ms, static_cast<std::uint32_t>(timing_ms(T_UDP_REPEAT)));
    EXPECT_NE(large->resend_timer.firing, nullptr);
    rsmsg_release(large);
    rsmsg_release(r);
}

// Heap bytes in use (zero where the allocator does not say, as under ASan).
std::size_t heap_in_use() {
    return ::mallinfo2().uordblks;
}

// A flood of SIM data with a new seq in every packet, 2000 a second for 10 s:
// every packet is delivered, the channel's records stay in their fixed room
// (the heap does not grow, nothing is left to give back), the window line
// comes once a second, and the server's own packets are still recognised as
// repeats 20 ms apart.
TEST_F(Relay, AFloodOfNewSeqsStaysInTheChannelsFixedRoom) {
    cli* c = channel_on(false);
    const auto payload = bytes({0xa0});
    std::uint32_t seq = 1000;
    const auto flood_for = [&](int ms) {
        for (int t = 0; t < ms; ++t) {
            for (int k = 0; k < 2; ++k) {
                ASSERT_TRUE(relay_from_server(c, payload, seq++));
                ring_reset(&c->to_sim);
            }
            pump(1, 1);
        }
    };
    flood_for(100); // the first packets may set up what the loop keeps for good
    const std::size_t heap = heap_in_use();
    log_->clear();
    flood_for(10000);
    EXPECT_EQ(heap_in_use(), heap);
    EXPECT_EQ(c->recv_list.count, RECV_WINDOW_SIZE);
    EXPECT_EQ(c->stats.duplicates, 0u);
    EXPECT_EQ(c->stats.srv_in_pkts, 20200u);
    const std::string line =
        "cli1004 more than 32 SIM-data packets within 2 s: the oldest seq forgotten";
    EXPECT_EQ(log_->count(line), 10) << log_->text().substr(0, 2000);
    EXPECT_EQ(log_->count("line(s) like \"cli1004 more than 32 SIM-data"), 10);

    // The server again: its packet and the repeat are delivered once.
    const auto apdu = bytes({0xa0, 0xf2, 0x00, 0x00, 0x16});
    peer_->send_sim_data_seq(1004, 7, apdu, /*twice=*/true);
    pump(100);
    EXPECT_EQ(ring_count(&c->to_sim), 5);
    EXPECT_EQ(c->stats.duplicates, 1u);
    pump(2000, 10);
    msg_expire(c);
    EXPECT_EQ(c->recv_list.count, 0);
}

// More packets waiting for their repeat than the channel has slots: the rest
// go out once, with one line a second; nothing is allocated for them.
TEST_F(Relay, RepeatsBeyondTheSlotsAreLeftOutWithOneLineASecond) {
    cli* c = channel_on(false);
    const std::size_t heap = heap_in_use();
    for (int i = 0; i < 100; ++i)
        sim_state_report(c, msg_type::MSG_STATE_REPLY);
    EXPECT_EQ(heap_in_use(), heap);
    EXPECT_EQ(resend_slots_busy(c->resend_list), RESEND_SLOTS); // the small ones and the large
    EXPECT_EQ(log_->count("cli1004 no free resend slot for 32 bytes: sent without its repeat"), 1);
    pump(30);
    EXPECT_EQ(resend_slots_busy(c->resend_list), 0);
    const auto replies = received(*peer_, 1004, msg_type::MSG_STATE_REPLY);
    EXPECT_EQ(replies.size(), 100u + RESEND_SLOTS);
    pump(1000);
    EXPECT_EQ(log_->count("95 more line(s) like \"cli1004 no free resend slot"), 1) << log_->text();
}

// Answers that fail to go out as fast as the server asks for them: one line
// a second per channel and sender, then the count.
TEST_F(Relay, FailedAnswersAreLoggedOnceASecond) {
    cli* c = channel_on(false);
    const sockaddr_in good = c->link->server_addr;
    const struct {
        void (*send)(cli*);
        const char* line;
    } rows[] = {
        {[](cli* ch) { sim_state_report(ch, msg_type::MSG_STATE_REPLY); },
         "  sim_state_report(): cli_net_dev.cpp: "},
        {[](cli* ch) { network_checking(ch, 1, {}); }, "  SYSERROR: network_checking(): "},
        {[](cli* ch) {
             send_uart_msg(ch, bytes({0x90, 0x00}));
         },
         "  send_uart_msg(): cli_net_dev.cpp: "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        log_->clear();
        for (int i = 0; i < 15; ++i) {
            c->link->server_addr.sin_port = 0; // the send fails
            c->link->send_budget = SEND_BUDGET;
            r.send(c);
            c->link->server_addr = good;
            pump(1);
        }
        EXPECT_EQ(log_->count(r.line), 1) << log_->text();
        pump(2100); // the logger's timer may have started for another place's count
        EXPECT_EQ(log_->count("14 more line(s) like"), 1) << log_->text();
    }
}

// Datagrams waiting together are taken by one call of the link's callback,
// the repeats among them dropped as ever; an empty socket ends the batch
// without a log line.
TEST_F(Relay, DatagramsWaitingTogetherAreTakenInOneTurn) {
    cli* c = channel_on(false);
    const auto apdu = bytes({0xa0, 0xf2, 0x00, 0x00, 0x16});
    for (std::uint32_t seq = 1; seq <= 5; ++seq)
        peer_->send_sim_data_seq(1004, seq, apdu, /*twice=*/seq == 3);
    // Loopback delivers at once: six datagrams wait.
    log_->clear();
    net_dev_callback(c->link, POLLIN, c->link->fd);
    EXPECT_EQ(ring_count(&c->to_sim), 5 * 5);
    EXPECT_EQ(log_->text(), "");
    char byte;
    EXPECT_EQ(::recv(c->link->fd, &byte, 1, MSG_DONTWAIT), -1); // nothing left
    pump(2100, 10);
}

TEST_F(Relay, DispatchDropsWhatItMustNotActOn) {
    cli* c = channel_on(false);
    const auto query = [&](std::int32_t id, const char* key) {
        seal_args a{};
        a.id = id;
        a.key = key;
        a.type = msg_type::MSG_STATE_QUERY;
        a.seq = static_cast<std::uint32_t>(id);
        sealed_packet p;
        seal_packet(p, a);
        return std::vector<std::uint8_t>(p.bytes.begin(), p.bytes.begin() + p.len);
    };
    // From another address: dropped before anything else.
    const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002); // 127.0.0.2
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(c->link->local_port));
    const auto good = query(1004, "729");
    ::sendto(other, good.data(), good.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(other);
    // Unknown id, wrong key, short garbage: dropped. Then a burst of bad signatures:
    // one log line, not one per packet.
    peer_->send_raw(1004, query(1999, "729"));
    peer_->send_raw(1004, bytes({0x78, 0x56, 0x21}));
    for (int i = 0; i < 50; ++i)
        peer_->send_raw(1004, query(1004, "wrong"));
    pump(50);
    EXPECT_TRUE(received(*peer_, 1004, msg_type::MSG_STATE_REPLY).empty());
    EXPECT_EQ(log_->count("cli4 type=200 bad signature"), 1) << log_->text();

    // A 20-byte datagram with the magic and type 1 is a keep-alive (missing bytes read
    // as zero) — and it cannot carry a valid signature, so only with the check off.
    g_settings.sig_check = false;
    auto ka = query(1004, "729");
    ka[8] = 1;
    ka.resize(20);
    timer_stop(&c->link->watchdog);
    peer_->send_raw(1004, ka);
    pump(5);
    EXPECT_NE(c->link->watchdog.firing, nullptr);
}

TEST_F(Relay, CloseTcpLinksClosesASharedSocketOnce) {
    start_peer();
    net_dev* shared = net_dev_create(server_text(true).c_str(), 1, 1, nullptr);
    cli* a = make_channel(1, 0, shared);
    cli* b = make_channel(2, 0, shared);
    net_dev_start(shared);
    pump(20);
    ASSERT_GE(shared->fd, 0);
    close_tcp_links();
    EXPECT_EQ(a->link->fd, -1);
    EXPECT_EQ(b->link->fd, -1);
}

TEST_F(Relay, TraceShowsTheChannelIdForTheChosenChannel) {
    cli* c = channel_on(false);
    const auto run = [&](int level) {
        g_settings.debug_level = level;
        testing::internal::CaptureStdout();
        send_uart_msg(c, bytes({0x3b, 0x02}));
        return testing::internal::GetCapturedStdout();
    };
    c->seq = 9;
    const std::string on = run(4);
    EXPECT_EQ(on.rfind("channel1004 seq=9 timestamp=", 0), 0u) << on;
    EXPECT_NE(on.find(" net send SIMDATA=3b02\n"), std::string::npos) << on;
    EXPECT_EQ(run(3), "");
    EXPECT_NE(run(200), "");
    EXPECT_EQ(run(0), "");
}

TEST_F(Relay, ServerRepeatWithinTwoSecondsIsDroppedAtAnyDelay) {
    cli* c = channel_on(false);
    const auto apdu = bytes({0xa0, 0xf2, 0x00, 0x00, 0x16});
    peer_->send_sim_data_seq(1004, 77, apdu);
    pump(10);
    ASSERT_EQ(ring_count(&c->to_sim), 5);
    // Repeats 0.5 to 1.9 s after the original: the card gets the bytes once.
    int at = 10;
    for (int delay : {500, 1000, 1500, 1900}) {
        pump(delay - at, 10);
        at = delay;
        peer_->send_sim_data_seq(1004, 77, apdu);
        pump(10);
        at += 10;
        EXPECT_EQ(ring_count(&c->to_sim), 5) << "repeat after " << delay << " ms";
    }
}

TEST_F(Relay, ToNetHoldsFourHundredEightyBytesAndSendsThemAsOnePacket) {
    cli* c = channel_on(false);
    for (int i = 0; i < 480; ++i) {
        const auto b = static_cast<std::uint8_t>(i);
        ASSERT_EQ(SimQueueInput(c, &b, 1), 1) << "byte " << i + 1;
    }
    const std::uint8_t extra = 0xee;
    EXPECT_EQ(SimQueueInput(c, &extra, 1), -1); // byte 481
    EXPECT_EQ(log_->count("cli1004 ooh my god!"), 1) << log_->text();
    EXPECT_EQ(c->to_net_len, 480);
    flush_to_net(c);
    pump(30);
    const auto data = received(*peer_, 1004, msg_type::MSG_SIM_DATA);
    ASSERT_EQ(data.size(), 2u); // the packet and its repeat
    EXPECT_EQ(data[0].len, 512);
    ASSERT_EQ(data[0].payload.size(), 480u);
    for (std::size_t i = 0; i < 480; ++i)
        ASSERT_EQ(data[0].payload[i], static_cast<std::uint8_t>(i)) << i;
}

// A UDP send that fails is logged as its sender says: SIM data and state
// reports with "channel<index> Send uart msg: <error>" under their own name,
// the network-check answer with a system error line, keep-alives and the
// single-port check not at all; a failed repeat with a system error line.
TEST_F(Relay, FailedUdpSendsAreLoggedAsTheirSenderSays) {
    cli* c = channel_on(false);
    const std::string at = "(): cli_net_dev.cpp: ";
    const struct {
        const char* name;
        std::function<void()> send;
        std::string line; // the whole line but its line number; empty: none
    } senders[] = {
        {"SIM data",
         [&] {
             send_uart_msg(c, bytes({0x90, 0x00}));
         },
         "  send_uart_msg" + at + "@: channel4 Send uart msg: Invalid argument\n"},
        {"state report", [&] { sim_state_report(c, msg_type::MSG_REPORT_OFF); },
         "  sim_state_report" + at + "@: channel4 Send uart msg: Invalid argument\n"},
        {"state reply", [&] { sim_state_report(c, msg_type::MSG_STATE_REPLY); },
         "  sim_state_report" + at + "@: channel4 Send uart msg: Invalid argument\n"},
        {"network check",
         [&] {
             network_checking(c, 7, bytes({1, 2, 3}));
         },
         "  SYSERROR: network_checking" + at + "@: Invalid argument\n"},
        {"keep-alive", [&] { keepAlive(c); }, ""},
    };
    for (const auto& s : senders) {
        SCOPED_TRACE(s.name);
        c->link->server_addr.sin_port = 0; // sendto refuses port 0
        c->link->send_budget = SEND_BUDGET;
        log_limit_reset_for_tests(); // each sender's first line is written at once
        log_->clear();
        s.send();
        std::string text = log_->text();
        // The line number is the call site's own business.
        for (std::size_t a = text.find(at); a != std::string::npos; a = text.find(at, a + 1)) {
            const std::size_t num = a + at.size();
            const std::size_t end = text.find(':', num);
            if (end != std::string::npos)
                text.replace(num, end - num, "@");
        }
        EXPECT_EQ(text, s.line);
        // The repeat, 20 ms later, fails as well and says so in its own name.
        log_->clear();
        pump(25);
        const bool repeats = s.line.find("network_checking") == std::string::npos;
        EXPECT_EQ(log_->count("  SYSERROR: resend_msg(): cli_relay.cpp: "), repeats ? 1 : 0)
            << log_->text();
        EXPECT_EQ(log_->count("Send uart msg"), 0);
    }
}

// A repeat whose failure uses up the send budget changes the port; its record
// must go with the old socket, however many times that happens.
TEST_F(Relay, FailedRepeatsLeaveNoRecordsBehindThroughAnOutage) {
    cli* c = channel_on(false);
    net_dev* link = c->link;
    const sockaddr_in good = link->server_addr;
    for (int i = 0; i < 50; ++i) {
        link->server_addr = good;
        send_uart_msg(c, bytes({0x90, 0x00}));
        ASSERT_NE(pending_repeat(c), nullptr);
        link->server_addr.sin_port = 0; // the repeat fails, with the budget at its end
        link->send_budget = 1;
        pump(30);
    }
    EXPECT_EQ(log_->count("net_dev change local port"), 50);
    EXPECT_EQ(resend_slots_busy(c->resend_list), 0);
}

TEST_F(Relay, TcpWakeUpWithoutInputKeepsTheLinkAndAnOrderlyCloseSaysSo) {
    for (const char* cipher : {"", "rc4secret"}) {
        SCOPED_TRACE(cipher);
        cli* c = channel_on(true, cipher);
        const int fd = c->link->fd;
        ASSERT_GE(fd, 0);
        log_->clear();
        net_dev_tcp_callback(c->link, POLLIN, fd); // nothing to read
        EXPECT_EQ(c->link->fd, fd);
        EXPECT_EQ(log_->count("net_dev_tcp_callback()"), 0) << log_->text();

        peer_->close_connections();
        pump(20);
        EXPECT_EQ(c->link->fd, -1);
        EXPECT_EQ(log_->count("SYSERROR: net_dev_tcp_callback(): cli_dispatch.cpp: "), 1);
        EXPECT_EQ(log_->count(": closed by the server"), 1) << log_->text();
        log_->clear();
        close_tcp_links();
        channel_table_clear();
    }
}

// The unframed TCP stream (no cipher key) as a server's split writes reach it:
// every write read on its own, the socket found empty in between.
class TcpStream : public Relay {
  protected:
    void SetUp() override {
        Relay::SetUp();
        c_ = channel_on(true);
        ASSERT_GE(c_->link->fd, 0);
    }

    // A SIM-data packet from the server for the channel.
    std::vector<std::uint8_t> sim_packet(const std::vector<std::uint8_t>& payload) {
        seal_args a{};
        a.id = c_->id;
        a.key = "729";
        a.type = msg_type::MSG_SIM_DATA;
        a.seq = ++seq_;
        a.payload = payload;
        a.tcp = true;
        sealed_packet p;
        seal_packet(p, a);
        return {p.bytes.begin(), p.bytes.begin() + p.len};
    }

    // The server writes bytes; they wait in the service's socket (loopback
    // takes a moment at most), and the service reads them in the next turn.
    void arrive(const std::vector<std::uint8_t>& b) {
        int before = 0;
        ASSERT_EQ(::ioctl(c_->link->fd, FIONREAD, &before), 0);
        ASSERT_EQ(peer_->send_raw(c_->id, b), static_cast<int>(b.size())) << peer_->error();
        for (int i = 0; i < 2000; ++i) {
            int waiting = 0;
            ::ioctl(c_->link->fd, FIONREAD, &waiting);
            if (waiting >= before + static_cast<int>(b.size()))
                return;
            ::usleep(1000);
        }
        FAIL() << "the bytes did not reach the service's socket";
    }

    // What waits in to_sim for the card's write step, oldest first.
    std::vector<std::uint8_t> for_card() const {
        std::vector<std::uint8_t> out;
        const byte_ring& r = c_->to_sim;
        for (int i = 0; i < r.count; ++i)
            out.push_back(r.storage[(r.tail + i) % r.capacity]);
        return out;
    }

    cli* c_ = nullptr;
    std::uint32_t seq_ = 100;
};

// A 37-byte SIM-data packet written in two pieces 10 ms apart, split after
// every byte: when the card's write step takes the bytes, 30 ms after the
// first piece was read, all five are there, and they come once.
TEST_F(TcpStream, PacketSplitAnywhereReachesTheCardWhole) {
    const auto apdu = bytes({0xa0, 0xf2, 0x00, 0x00, 0x16});
    for (std::size_t cut = 1; cut < 37; ++cut) {
        SCOPED_TRACE(cut);
        ring_reset(&c_->to_sim);
        const auto p = sim_packet(apdu);
        ASSERT_EQ(p.size(), 37u);
        arrive({p.begin(), p.begin() + static_cast<long>(cut)});
        pump(1); // read now
        pump(9);
        arrive({p.begin() + static_cast<long>(cut), p.end()});
        pump(21);
        EXPECT_EQ(for_card(), apdu) << "30 ms after the first piece was read";
        pump(300, 10);
        EXPECT_EQ(for_card(), apdu);
        EXPECT_EQ(c_->link->carry.len, 0);
    }
    EXPECT_EQ(log_->count("bad signature"), 0) << log_->text();
}

// A whole SIM-data packet whose last bytes hold the magic (or its first
// bytes) is what the server sent: it reaches the card by its write step
// without waiting for the server to send more.
TEST_F(TcpStream, WholePacketEndingInTheMagicIsNotHeldBack) {
    const auto cmd = bytes({0xa0, 0xd6, 0x00, 0x00, 0x08, 0x01, 0x02, 0x03});
    const std::vector<std::uint8_t> tails[] = {
        {0x78, 0x56, 0x21, 0x43, 0x04},
        {0x04, 0x78, 0x56, 0x21, 0x43},
        {0x04, 0x05, 0x06, 0x78, 0x56},
        {0x78, 0x56, 0x21, 0x43, 0x00},
    };
    for (const auto& tail : tails) {
        auto payload = cmd;
        payload.insert(payload.end(), tail.begin(), tail.end());
        SCOPED_TRACE(testing::PrintToString(payload));
        ring_reset(&c_->to_sim);
        arrive(sim_packet(payload));
        pump(1); // read now
        pump(29);
        EXPECT_TRUE(for_card().empty()); // it may still continue...
        pump(1);
        EXPECT_EQ(for_card(), payload); // ...until the write step is due
        EXPECT_EQ(c_->link->carry.len, 0);
    }
    // The next packet is cut off as ever.
    ring_reset(&c_->to_sim);
    const auto status = bytes({0xa0, 0xf2, 0x00, 0x00, 0x16});
    arrive(sim_packet(status));
    pump(31);
    EXPECT_EQ(for_card(), status);
}

// The rest of a packet coming after its bytes were due at the card finds them
// gone: the packet went on as it was. The stream goes on with the next packet.
// A piece cut inside the header cannot go anywhere: it waits for its rest.
TEST_F(TcpStream, RestComingAfterTheWriteStepStartsNoPacket) {
    const auto apdu = bytes({0xa0, 0xf2, 0x00, 0x00, 0x16});
    auto p = sim_packet(apdu);
    arrive({p.begin(), p.begin() + 35});
    pump(100);
    arrive({p.begin() + 35, p.end()});
    pump(50);
    EXPECT_EQ(for_card(), bytes({0xa0, 0xf2, 0x00}));
    ring_reset(&c_->to_sim);
    arrive(sim_packet(apdu));
    pump(31);
    EXPECT_EQ(for_card(), apdu);

    ring_reset(&c_->to_sim);
    p = sim_packet(apdu);
    arrive({p.begin(), p.begin() + 20});
    pump(100);
    EXPECT_TRUE(for_card().empty());
    arrive({p.begin() + 20, p.end()});
    pump(1); // due at the card since long: at once
    EXPECT_EQ(for_card(), apdu);
}

// A packet waiting for its rest when the connection ends goes on at once; one
// waiting when the link is closed from this side goes on when its wait is over.
TEST_F(TcpStream, WaitingPacketOutlivesTheConnection) {
    const auto apdu = bytes({0xa0, 0xf2, 0x00, 0x00, 0x16});
    arrive(sim_packet(apdu));
    pump(1); // read now
    net_dev_close(c_->link);
    pump(29);
    EXPECT_TRUE(for_card().empty());
    pump(1);
    EXPECT_EQ(for_card(), apdu);

    net_dev_tcp_reconnect(c_->link);
    pump(20);
    ASSERT_GE(c_->link->fd, 0);
    ring_reset(&c_->to_sim);
    arrive(sim_packet(apdu));
    peer_->close_connections();
    pump(1);
    EXPECT_EQ(for_card(), apdu);
    EXPECT_EQ(c_->link->fd, -1);
}

} // namespace
// A link's timers live in its record: ending the record ends them; the
// channel's likewise, with its queued records.
TEST_F(Link, DestroyEndsTheOwnersTimers) {
    const int before = timers_pending();
    net_dev* link = net_dev_create("127.0.0.1:9", 1, 1, nullptr);
    ASSERT_NE(link, nullptr);
    timer_start(&link->watchdog, TIMER_REPEAT);
    timer_start(&link->reconnect_timer, 1);
    timer_start(&link->single_port_timer, 1);
    EXPECT_EQ(timers_pending(), before + 3);
    net_dev_close(link);
    net_dev_destroy(link);
    EXPECT_EQ(timers_pending(), before);
    net_dev_destroy(nullptr);

    cli* c = cli_alloc(5, 1, "729", nullptr);
    ASSERT_NE(c, nullptr);
    channel_register(5, c);
    timer_start(&c->keepalive_timer, TIMER_REPEAT);
    timer_start(&c->net_write_timer);
    EXPECT_EQ(timers_pending(), before + 2);
    msg_create(c, 77); // no timer of its own
    ASSERT_NE(rsmsg_create(c, bytes({1, 2, 3}), 1), nullptr);
    EXPECT_EQ(timers_pending(), before + 3);
    cli_destroy(c);
    EXPECT_EQ(timers_pending(), before);
    EXPECT_EQ(channel_by_index(5), nullptr);
    cli_destroy(nullptr);
}

} // namespace zel
