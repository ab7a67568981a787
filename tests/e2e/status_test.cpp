// The status view end to end: the real zel_sim on the simulated appliance
// against the peer, driven through traffic, resets, a bad signature, a key-pad
// switch-off and a TCP reconnect; the status file and `zel_sim --status`
// (table, JSON, watch) must show exactly what happened, and what the peer saw.
#include "peer/peer.h"
#include "runtime/syscfg.h"
#include "service/status_file.h"
#include "service/status_view.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/rig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zel {
namespace {

using test::process;
using test::temp_dir;
using test::WAIT_MS;

class Status : public test::appliance_rig {
  protected:
    // Below the kernel's ephemeral range (32768 and up, where the peer's own
    // ports come from), the TCP reconnects' +400 included; apart per test process.
    Status() : appliance_rig(12000) {}

    void SetUp() override {
        appliance_rig::SetUp();
        status_path_ = root_.path() + "/var/run/zel_sim.status";
    }

    void start(int slots, const std::string& empty, bool tcp) {
        start_peer();
        const int port = tcp ? peer_->tcp_port() : peer_->udp_port();
        std::vector<std::string> args = {"--root",  root_.path(),
                                         "--slots", std::to_string(slots),
                                         "--set",   "ZEL_SVR=127.0.0.1:" + std::to_string(port),
                                         "--set",   "LC_PORT=" + std::to_string(lc_port_)};
        if (!empty.empty()) {
            args.insert(args.end(), {"--empty", empty});
        }
        if (tcp)
            args.insert(args.end(), {"--set", "ZEL_MODE=cli", "--set", "ZEL_NET_TYPE=1"});
        ASSERT_TRUE(appl_.start("zel_appliance", args, {}, root_.path()));
        ASSERT_TRUE(appl_.wait_output("ready", WAIT_MS)) << appl_.err();
        ASSERT_TRUE(sim_.start("zel_sim", {}, {"ZEL_SIM_ROOT=" + root_.path()}, root_.path()));
    }

    // The file as the service writes it now: the old one removed, a "STATUS"
    // line sent, the new one read back (the peer served meanwhile).
    std::unique_ptr<status_doc> status_now() {
        auto doc = std::make_unique<status_doc>();
        ::unlink(status_path_.c_str());
        write_ipin("STATUS\n");
        const char* why = nullptr;
        for (int i = 0; i < WAIT_MS / 20; ++i) {
            if (status_read(status_path_.c_str(), *doc, &why) == 0)
                return doc;
            serve(20);
        }
        ADD_FAILURE() << "no status file: " << (why != nullptr ? why : "") << "\n" << sim_.err();
        return doc;
    }

    static const status_row& row(const status_doc& doc, int slot) {
        for (int i = 0; i < doc.count; ++i)
            if (doc.rows[i].slot == slot)
                return doc.rows[i];
        static status_row none{};
        ADD_FAILURE() << "no row for slot " << slot;
        return none;
    }

    // zel_sim --status with these options: its standard output (exit status 0 expected).
    std::string status_command(const std::vector<std::string>& opts) {
        process p;
        std::vector<std::string> args = {"--status"};
        args.insert(args.end(), opts.begin(), opts.end());
        EXPECT_TRUE(p.start("zel_sim", args, {"ZEL_SIM_ROOT=" + root_.path()}, root_.path()));
        EXPECT_EQ(p.wait(WAIT_MS), 0) << p.err();
        return p.out();
    }

    // What the peer received from a channel: unique SIM-data packets and bytes,
    // and how many of every packet it got were repeats the service sent.
    struct seen {
        std::uint32_t sim_pkts = 0;
        std::uint64_t sim_bytes = 0;
        std::uint32_t repeats = 0;
    };
    seen peer_saw(std::int32_t id) {
        seen s;
        int repeated = 0; // keep-alives and reports: each sent twice on UDP
        for (const auto& e : peer_->events()) {
            if (e.id != id || !e.sig_ok)
                continue;
            if (e.type == 0) {
                if (e.duplicate) {
                    ++s.repeats;
                } else {
                    ++s.sim_pkts;
                    s.sim_bytes += e.payload.size();
                }
            } else if (e.type == 1 || e.type == 10 || e.type == 11 || e.type == 201) {
                ++repeated;
            }
        }
        s.repeats += static_cast<std::uint32_t>(repeated / 2);
        return s;
    }

    std::string status_path_;
};

TEST_F(Status, UdpCountersAndStatesAreExactlyWhatHappened) {
    start(4, "3", false);
    for (int id : {1, 2, 4})
        ASSERT_TRUE(wait(1, id).has_value()) << "no keep-alive from " << id << "\n" << sim_.err();
    for (int id : {1, 2, 4})
        ASSERT_TRUE(wait(0, id).has_value()); // the answer-to-reset
    const std::string atr1 = peer_hex(peer_->channel(1)->last_sim_data);

    // Traffic: three STATUS commands to the card of slot 1, each sent twice as a
    // server does; the card answers each with 25 bytes.
    const std::vector<std::uint8_t> cmd = {0xa0, 0xf2, 0x00, 0x00, 0x16};
    for (int i = 0; i < 3; ++i) {
        ASSERT_GT(peer_->send_sim_data(1, cmd, /*twice=*/true), 0);
        ASSERT_TRUE(wait(0, 1).has_value()) << "no answer " << i;
    }
    // A reset of slot 1 by the server: the card answers it again.
    ASSERT_GT(peer_->send_reset(1), 0);
    ASSERT_TRUE(wait(0, 1).has_value());
    // A packet for slot 2 signed with another key.
    seal_args bad{};
    bad.id = 2;
    bad.key = "not-the-key";
    bad.type = msg_type::MSG_RESET_SIM;
    bad.seq = 2;
    ASSERT_GT(peer_->send_packet(2, bad), 0);
    // The key pad switches slot 4 off: down selects slots 1 to 4, key 4 toggles.
    control("press D");
    serve(120);
    control("release D");
    serve(100);
    control("press 4");
    serve(150);
    control("release 4");
    ASSERT_TRUE(wait(11, 4).has_value());
    serve(300); // the last repeats

    auto doc = status_now();
    ASSERT_EQ(doc->count, 4);
    EXPECT_EQ(doc->head.running, 1);
    EXPECT_EQ(doc->head.pid, sim_.pid());

    const status_row& r1 = row(*doc, 1);
    const seen s1 = peer_saw(1);
    EXPECT_STREQ(r1.card, "online");
    EXPECT_EQ(r1.atr, atr1);
    EXPECT_STREQ(r1.link, "udp");
    EXPECT_STREQ(r1.link_state, "up");
    EXPECT_EQ(r1.local_port, lc_port_);
    EXPECT_EQ(r1.port_changes, 0u);
    EXPECT_EQ(r1.present, 1);
    EXPECT_EQ(r1.powered, 1);
    EXPECT_EQ(r1.resets, 2u); // start-up and the server's reset
    EXPECT_EQ(r1.resets_failed, 0u);
    EXPECT_EQ(r1.srv_in_pkts, 3u);
    EXPECT_EQ(r1.srv_in_bytes, 15u);
    EXPECT_EQ(r1.duplicates, 3u);
    EXPECT_EQ(r1.card_out_bytes, 15u);
    EXPECT_EQ(r1.srv_out_pkts, s1.sim_pkts); // two answers-to-reset and three answers
    EXPECT_EQ(r1.srv_out_pkts, 5u);
    EXPECT_EQ(r1.srv_out_bytes, s1.sim_bytes);
    EXPECT_EQ(r1.srv_out_bytes, 2u * 13 + 3u * 25);
    EXPECT_EQ(r1.card_in_bytes, r1.srv_out_bytes);
    EXPECT_EQ(r1.repeats, s1.repeats);
    EXPECT_EQ(r1.bad_signatures, 0u);
    EXPECT_GE(r1.last_card_s, 0);
    EXPECT_GE(r1.last_server_s, 0);

    const status_row& r2 = row(*doc, 2);
    EXPECT_STREQ(r2.card, "online");
    EXPECT_EQ(r2.bad_signatures, 1u);
    EXPECT_EQ(r2.resets, 1u); // the badly signed reset did nothing
    EXPECT_EQ(r2.srv_in_pkts, 0u);
    EXPECT_EQ(r2.last_server_s, -1); // it never got a good packet

    const status_row& r3 = row(*doc, 3); // empty slot: the sequence is still trying or gave up
    EXPECT_TRUE(std::strcmp(r3.card, "resetting") == 0 || std::strcmp(r3.card, "no-answer") == 0)
        << r3.card;
    EXPECT_STREQ(r3.atr, "-");
    EXPECT_EQ(r3.srv_out_pkts, 0u);
    EXPECT_EQ(r3.card_in_bytes, 0u);

    const status_row& r4 = row(*doc, 4);
    EXPECT_STREQ(r4.card, "off-keypad");
    EXPECT_EQ(r4.present, 0);
    EXPECT_EQ(r4.powered, 0);

    // The same in JSON, and in the table.
    const std::string json = status_command({"--json"});
    char expect[512];
    std::snprintf(expect, sizeof expect,
                  "{\"slot\":1,\"id\":1,\"card\":\"online\",\"atr\":\"%s\",\"link\":\"udp\","
                  "\"link_state\":\"up\",\"local_port\":%d,\"port_changes\":0,\"tcp_reconnects\":0,"
                  "\"present\":true,\"powered\":true,\"resets\":2,\"resets_failed\":0,"
                  "\"srv_in_pkts\":3,\"srv_in_bytes\":15,\"srv_out_pkts\":5,\"srv_out_bytes\":101,"
                  "\"card_in_bytes\":101,\"card_out_bytes\":15,\"repeats\":%u,\"duplicates\":3,"
                  "\"bad_signatures\":0,",
                  atr1.c_str(), lc_port_, s1.repeats);
    EXPECT_NE(json.find(expect), std::string::npos) << expect << "\n" << json;
    EXPECT_NE(json.find("{\"slot\":2,\"id\":2,\"card\":\"online\","), std::string::npos);
    EXPECT_NE(json.find("\"bad_signatures\":1,\"last_card_s\":"), std::string::npos);
    EXPECT_NE(json.find("{\"slot\":4,\"id\":4,\"card\":\"off-keypad\","), std::string::npos);
    EXPECT_NE(json.find("\"running\":true"), std::string::npos);
    const std::string table = status_command({});
    EXPECT_NE(table.find("zel_sim pid " + std::to_string(sim_.pid()) + " running"),
              std::string::npos)
        << table;
    EXPECT_NE(
        table.find("\n1    1      online     " + atr1 + " udp up " + std::to_string(lc_port_)),
        std::string::npos)
        << table;
    EXPECT_NE(table.find("2/0    3/5           0\n"), std::string::npos) << table;
    EXPECT_NE(table.find("\n4    4      off-keypad "), std::string::npos) << table;
}

// Rewrites requested as fast as the pipe takes them: a reader never finds the
// file missing or cut.
TEST_F(Status, ReadersNeverSeeHalfAFile) {
    start(8, "", false);
    ASSERT_TRUE(wait(1, 8).has_value()) << sim_.err();
    auto doc = status_now();
    ASSERT_EQ(doc->count, 8);
    std::string burst;
    for (int i = 0; i < 200; ++i)
        burst += "STATUS\n";
    int bad = 0;
    int reads = 0;
    for (int round = 0; round < 5; ++round) {
        write_ipin(burst);
        for (int i = 0; i < 200; ++i, ++reads) {
            const char* why = nullptr;
            if (status_read(status_path_.c_str(), *doc, &why) != 0 || doc->count != 8) {
                ++bad;
                ADD_FAILURE() << why;
            }
        }
    }
    EXPECT_EQ(bad, 0) << reads << " reads";
}

TEST_F(Status, TcpReconnectAndTheStoppedService) {
    start(1, "", true);
    ASSERT_TRUE(wait(1, 1).has_value()) << sim_.err();
    auto doc = status_now();
    EXPECT_STREQ(row(*doc, 1).link, "tcp");
    EXPECT_STREQ(row(*doc, 1).link_state, "up");
    EXPECT_EQ(row(*doc, 1).tcp_reconnects, 0u);
    EXPECT_EQ(row(*doc, 1).local_port, lc_port_ + 200);
    EXPECT_EQ(row(*doc, 1).repeats, 0u); // TCP never repeats

    // The server drops the connection: the link is down until the service
    // reconnects 10 s later from a port 200 higher.
    peer_->close_connections();
    serve(300);
    doc = status_now();
    EXPECT_STREQ(row(*doc, 1).link_state, "down");
    const auto ka = peer_->wait_for([](const peer_event& e) { return e.type == 1 && e.conn == 2; },
                                    10000 + WAIT_MS);
    ASSERT_TRUE(ka.has_value()) << sim_.err();
    doc = status_now();
    EXPECT_STREQ(row(*doc, 1).link_state, "up");
    EXPECT_EQ(row(*doc, 1).tcp_reconnects, 1u);
    EXPECT_EQ(row(*doc, 1).local_port, lc_port_ + 400);

    // --watch shows the file again every second.
    process watch;
    ASSERT_TRUE(watch.start("zel_sim", {"--status", "--watch"}, {"ZEL_SIM_ROOT=" + root_.path()},
                            root_.path()));
    serve(2500);
    watch.stop(SIGTERM);
    const std::string shown = watch.out();
    std::size_t shows = 0;
    for (auto at = shown.find("zel_sim pid "); at != std::string::npos;
         at = shown.find("zel_sim pid ", at + 1))
        ++shows;
    EXPECT_GE(shows, 2u) << shown;

    // Stopped: the file stays, marked stopped, and --status says how old it is.
    const int pid = sim_.pid();
    EXPECT_EQ(sim_.stop(SIGTERM), 0);
    const std::string table = status_command({});
    EXPECT_EQ(table.rfind("zel_sim is not running (pid " + std::to_string(pid) +
                              " stopped); this status was written ",
                          0),
              0u)
        << table;
    EXPECT_NE(table.find("\n1    1      online "), std::string::npos) << table;
    EXPECT_NE(status_command({"--json"}).find("\"state\":\"stopped\",\"running\":false"),
              std::string::npos);
}

// The service ends by itself when a port change finds no port to bind: its
// status file says so (state=stopped) as after a stop by signal, and its pid
// file is gone. The server's port 0 makes every send fail: the first failure
// at start-up moves the link 200 ports up, the repeats of the greeting spend
// the budget again and ask for a port 400 up, which the test holds.
TEST_F(Status, StoppedFileWhenAPortChangeCannotBind) {
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(lc_port_ + 400));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    start_appliance(24, "", {"ZEL_SVR=127.0.0.1:0"});
    ASSERT_TRUE(sim_.start("zel_sim", {}, {"ZEL_SIM_ROOT=" + root_.path()}, root_.path()));
    EXPECT_EQ(sim_.wait(WAIT_MS), 0);
    ::close(holder);
    const std::string err = sim_.err();
    EXPECT_EQ(test::count_of(err, ": net_dev change local port\n"), 2) << err;
    EXPECT_NE(err.find(": listen sock failed!: Address already in use\n"), std::string::npos);
    auto doc = std::make_unique<status_doc>();
    const char* why = nullptr;
    ASSERT_EQ(status_read(status_path_.c_str(), *doc, &why), 0) << why;
    EXPECT_EQ(doc->head.pid, sim_.pid());
    EXPECT_EQ(doc->head.running, 0);
    EXPECT_EQ(doc->count, 24);
    EXPECT_EQ(row(*doc, 1).port_changes, 2u);
    EXPECT_NE(::access((root_.path() + "/var/run/zel_sim.pid").c_str(), F_OK), 0);
}

TEST_F(Status, NoFileAndBadOptions) {
    process p;
    ASSERT_TRUE(p.start("zel_sim", {"--status"}, {"ZEL_SIM_ROOT=" + root_.path()}, root_.path()));
    EXPECT_EQ(p.wait(WAIT_MS), 1);
    EXPECT_EQ(p.err(),
              "zel_sim --status: cannot read " + status_path_ + ": No such file or directory\n");
    // Under a web server the reason is the answer, after a 503 header.
    process cgi;
    ASSERT_TRUE(cgi.start("zel_sim", {"--status", "--html"},
                          {"ZEL_SIM_ROOT=" + root_.path(), "GATEWAY_INTERFACE=CGI/1.1"},
                          root_.path()));
    EXPECT_EQ(cgi.wait(WAIT_MS), 1);
    EXPECT_EQ(cgi.out(), "Status: 503 Service Unavailable\nContent-Type: text/plain; "
                         "charset=utf-8\n\nzel_sim --status: cannot read " +
                             status_path_ + ": No such file or directory\n");
    const struct {
        std::vector<std::string> args;
        const char* err;
    } bad[] = {
        {{"--xml"}, "unknown option \"--xml\" (--json, --html, --prom, --watch)"},
        {{"--json", "--prom"}, "a second output \"--prom\": one of --json, --html, --prom"},
        {{"--watch", "--html"}, "--watch with \"--html\": only the table and --json repeat"},
    };
    for (const auto& b : bad) {
        process q;
        std::vector<std::string> args = {"--status"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        ASSERT_TRUE(q.start("zel_sim", args, {"ZEL_SIM_ROOT=" + root_.path()}, root_.path()));
        EXPECT_EQ(q.wait(WAIT_MS), 255) << b.err;
        EXPECT_EQ(q.err(), std::string("zel_sim --status: ") + b.err + "\n");
    }
}

// Two appliances of different ids against one zel_peer serve --status: the
// table on SIGUSR1 and at exit shows both, each with its own address.
TEST(PeerStatus, ServeShowsEveryAppliance) {
    temp_dir dir;
    process p;
    ASSERT_TRUE(p.start("zel_peer",
                        {"serve", "--status", "--quiet", "--udp-port", "0", "--tcp-port", "0"}, {},
                        dir.path()));
    ASSERT_TRUE(p.wait_output("listening", WAIT_MS));
    int port = 0;
    ASSERT_EQ(std::sscanf(p.out().c_str(), "listening %*s udp %d", &port), 1) << p.out();

    // One socket per appliance, as each appliance sends from its own address.
    int socks[2];
    int local[2];
    for (int i = 0; i < 2; ++i) {
        socks[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(socks[i], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(socks[i], reinterpret_cast<sockaddr*>(&a), &len);
        local[i] = ntohs(a.sin_port);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    auto send = [&](int s, std::int32_t id, msg_type type, std::uint32_t seq, const char* key,
                    std::vector<std::uint8_t> payload = {}) {
        seal_args a{};
        a.id = id;
        a.key = key;
        a.type = type;
        a.seq = seq;
        a.payload = payload;
        sealed_packet out{};
        seal_packet(out, a);
        ASSERT_EQ(::sendto(s, out.bytes.data(), static_cast<std::size_t>(out.len), 0,
                           reinterpret_cast<sockaddr*>(&to), sizeof to),
                  out.len);
    };
    const char* key = peer_default_key();
    send(socks[0], 5001, msg_type::MSG_KEEPALIVE, 5001, key);
    send(socks[0], 5001, msg_type::MSG_SIM_DATA, 7, key, {0x3b, 0x99});
    send(socks[0], 5001, msg_type::MSG_SIM_DATA, 7, key, {0x3b, 0x99}); // its repeat
    send(socks[1], 7002, msg_type::MSG_KEEPALIVE, 7002, key);
    send(socks[1], 7002, msg_type::MSG_KEEPALIVE, 7002, "wrong key");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(p.pid(), SIGUSR1);
    ASSERT_TRUE(p.wait_output("appliance", WAIT_MS));
    EXPECT_EQ(p.stop(SIGTERM), 0);
    const std::string out = p.out();
    const std::string row1 = "127.0.0.1:" + std::to_string(local[0]);
    const std::string row2 = "127.0.0.1:" + std::to_string(local[1]);
    char line1[256];
    char line2[256];
    std::snprintf(line1, sizeof line1, "%-21s %-6s %-7s ", row1.c_str(), "5001", "udp");
    std::snprintf(line2, sizeof line2, "%-21s %-6s %-7s ", row2.c_str(), "7002", "udp");
    // Printed twice: on the signal and at the end.
    for (const std::string& l : {std::string(line1), std::string(line2)}) {
        const auto first = out.find("\n" + l);
        ASSERT_NE(first, std::string::npos) << l << "\n" << out;
        EXPECT_NE(out.find("\n" + l, first + 1), std::string::npos) << out;
    }
    // in, out, sim_in, sim_out, bad_sig, dups after the last-packet column.
    EXPECT_NE(out.find("3       0       1       0       0       1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("2       0       0       0       1       0\n"), std::string::npos) << out;
    ::close(socks[0]);
    ::close(socks[1]);
}

} // namespace
} // namespace zel
