// The real zel_sim on the simulated appliance (zel_appliance), against the
// project's scheduling-server peer, over loopback. Each test has its own root
// and ports; every program is ended by its PID.
#include "peer/card_client.h"
#include "peer/peer.h"
#include "runtime/syscfg.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/rig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zel {
namespace {

using test::process;
using test::slurp;
using test::temp_dir;
using test::WAIT_MS;

class Service : public test::appliance_rig {
  protected:
    Service() : appliance_rig(10000) {}

    // Waits (serving the peer) until the simulator's state of a slot contains text.
    bool wait_state(int slot, const std::string& text, int ms = WAIT_MS) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (control("state " + std::to_string(slot)).find(text) != std::string::npos)
                return true;
            serve(20);
        }
        return false;
    }

    // Waits until every listed channel's card answered and was greeted by a keep-alive.
    void wait_cards(std::initializer_list<int> ids) {
        for (int id : ids)
            ASSERT_TRUE(wait(1, id).has_value()) << "no keep-alive from " << id << "\n"
                                                 << sim_.err();
    }
};

TEST_F(Service, StopsOnTermAndQuitWithStatusZero) {
    for (int sig : {SIGTERM, SIGQUIT}) {
        start_peer();
        start_appliance(2, "", {"ZEL_SVR=" + server(false)});
        start_service();
        wait_cards({1, 2});
        EXPECT_EQ(sim_.stop(sig), 0) << sig;
        const std::string err = sim_.err();
        const auto kill_at = err.find("  handle_kill(): main.cpp: ");
        ASSERT_NE(kill_at, std::string::npos) << err;
        EXPECT_NE(err.find(": SIGKILL handler\n", kill_at), std::string::npos);
        EXPECT_NE(err.find("  app_atexit(): app.cpp: ", kill_at), std::string::npos);
        EXPECT_TRUE(err.ends_with(": exiting ...\n")) << err.substr(err.size() - 200);
        // The signal that ends the loop's wait is no failure of the wait.
        EXPECT_EQ(err.find("SYSERROR: app_run()"), std::string::npos) << err;
        appl_.stop(SIGTERM);
        peer_.reset();
    }
}

TEST_F(Service, BadCommandLineEndsWithStatus255) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--server"}, "option \"--server\" require an argument\n"},
        {{"--server", "-x"}, "option \"--server\" require an argument\n"},
        {{"-s"}, "option \"-s\" require an argument\n"},
        {{"-s10.0.0.1"}, "option \"-s\" require an argument\n"},
    };
    for (const auto& c : cases) {
        process p;
        ASSERT_TRUE(p.start("zel_sim", c.args, {"ZEL_SIM_ROOT=" + root_.path()}, root_.path()));
        EXPECT_EQ(p.wait(WAIT_MS), 255) << c.args[0];
        EXPECT_EQ(p.err(), c.message);
    }
    process help;
    ASSERT_TRUE(help.start("zel_sim", {"--help"}, {}, root_.path()));
    EXPECT_EQ(help.wait(WAIT_MS), 0);
    EXPECT_EQ(help.out().rfind("Usage: zel_sim", 0), 0u);
}

// --help, -h and --version print and end, before anything else: no pid file,
// no status file, nothing on standard error.
TEST_F(Service, HelpAndVersionPrintAndEnd) {
    const struct {
        const char* arg;
        std::string starts;
    } cases[] = {
        {"--help", "Usage: zel_sim"},
        {"-h", "Usage: zel_sim"},
        {"--version", "zel_sim "},
    };
    for (const auto& c : cases) {
        process p;
        ASSERT_TRUE(p.start("zel_sim", {c.arg}, {"ZEL_SIM_ROOT=" + root_.path()}, root_.path()));
        EXPECT_EQ(p.wait(WAIT_MS), 0) << c.arg;
        EXPECT_EQ(p.out().rfind(c.starts, 0), 0u) << c.arg << ": " << p.out();
        EXPECT_EQ(p.err(), "") << c.arg;
    }
    process version;
    ASSERT_TRUE(version.start("zel_sim", {"--version"}, {}, root_.path()));
    EXPECT_EQ(version.wait(WAIT_MS), 0);
    const std::string line = version.out();
    EXPECT_TRUE(line.ends_with("\n") && line.find('\n') == line.size() - 1) << line;
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/var")) << "a help run made files";
}

// A second service on the same root while one runs, whatever its command line
// (none, a word of --status alone, options the parser does not know): it names
// the running one and ends before it touches a card line, a port or the status
// file. The first runs on.
TEST_F(Service, SecondServiceStaysOut) {
    start_peer();
    start_appliance(2, "", {"ZEL_SVR=" + server(false)});
    start_service();
    wait_cards({1, 2});
    ASSERT_TRUE(wait(0, 1).has_value()); // the answer-to-reset
    const std::string pid = std::to_string(sim_.pid());
    EXPECT_EQ(slurp(root_.path() + "/var/run/zel_sim.pid"), pid + "\n");
    const std::string status_path = root_.path() + "/var/run/zel_sim.status";
    ASSERT_NE(slurp(status_path).find("# zel_sim status pid=" + pid + " state=running "),
              std::string::npos);
    control("clear");
    const std::vector<std::string> command_lines[] = {{}, {"--json"}, {"-x", "-s", "1.2.3.4"}};
    for (const auto& args : command_lines) {
        // Output files of its own: the first's are named after the test too.
        temp_dir outputs;
        process second;
        ASSERT_TRUE(
            second.start("zel_sim", args, {"ZEL_SIM_ROOT=" + root_.path()}, outputs.path()));
        EXPECT_EQ(second.wait(WAIT_MS), 1) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(second.err(), "zel_sim is already running (pid " + pid + ")\n");
        EXPECT_EQ(second.out(), "");
    }
    // No card was powered or reset, the pid and status files are the first's.
    const std::string lines = control("lines");
    EXPECT_EQ(lines.find("power"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("reset"), std::string::npos) << lines;
    EXPECT_EQ(slurp(root_.path() + "/var/run/zel_sim.pid"), pid + "\n");
    EXPECT_NE(slurp(status_path).find("# zel_sim status pid=" + pid + " state=running "),
              std::string::npos)
        << slurp(status_path);
    // The first still relays a card exchange.
    ASSERT_TRUE(sim_.running());
    const std::vector<std::uint8_t> status = {0xa0, 0xf2, 0x00, 0x00, 0x16};
    ASSERT_GT(peer_->send_sim_data(1, status, /*twice=*/false), 0);
    const auto answer = wait(0, 1);
    ASSERT_TRUE(answer.has_value()) << sim_.err();
    EXPECT_EQ(answer->payload.size(), 25u);
    // Its stop removes the pid file; a service started after it runs.
    EXPECT_EQ(sim_.stop(SIGTERM), 0);
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/var/run/zel_sim.pid"));
    start_service();
    ASSERT_TRUE(sim_.wait_output("SIM1 Inserted", WAIT_MS, /*in_err=*/true)) << sim_.err();
    EXPECT_EQ(slurp(root_.path() + "/var/run/zel_sim.pid"), std::to_string(sim_.pid()) + "\n");
}

TEST_F(Service, TakenLocalPortFailsStartUp) {
    start_appliance(1, "", {});
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(lc_port_));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    start_service();
    EXPECT_EQ(sim_.wait(WAIT_MS), 255);
    const std::string err = sim_.err();
    EXPECT_NE(err.find("  net_dev_create(): cli_net_dev.cpp: "), std::string::npos) << err;
    EXPECT_NE(err.find(": listen sock failed!: Address already in use\n"), std::string::npos);
    EXPECT_NE(err.find(": net dev create fail!\n"), std::string::npos);
    const auto failed = err.find(": create channels failed!\n");
    ASSERT_NE(failed, std::string::npos) << err;
    EXPECT_EQ(err.rfind("  main(): main.cpp: ", failed), err.rfind("  ", failed));
    ::close(holder);
}

TEST_F(Service, UdpRelaysCardExchangesBothWays) {
    start_peer();
    start_appliance(4, "3", {"ZEL_SVR=" + server(false), "ZEL_ID=1"});
    start_service();
    wait_cards({1001, 1002, 1004});
    // Every card's answer-to-reset reached the server as SIM data.
    for (int id : {1001, 1002, 1004}) {
        auto atr = wait(0, id);
        ASSERT_TRUE(atr.has_value());
        EXPECT_EQ(atr->payload.at(0), 0x3b);
    }
    EXPECT_STREQ(syscfg_get("S1_OL"), "1");
    EXPECT_STREQ(syscfg_get("S3_OL"), "0");
    EXPECT_STREQ(syscfg_get("S2_P"), "1");

    card_client card(*peer_, 1002);
    const auto iccid = card.read_iccid();
    ASSERT_TRUE(iccid.has_value()) << card.error();
    const std::string info = control("info 2");
    EXPECT_NE(info.find("iccid=" + *iccid), std::string::npos) << info;
    const auto imsi = card.read_imsi();
    ASSERT_TRUE(imsi.has_value()) << card.error();
    EXPECT_NE(info.find("imsi=" + *imsi), std::string::npos) << info;
    std::array<std::uint8_t, 16> rand{};
    for (std::size_t i = 0; i < rand.size(); ++i)
        rand[i] = static_cast<std::uint8_t>(0x11 * i);
    const auto gsm = card.run_gsm(rand);
    ASSERT_TRUE(gsm.has_value()) << card.error();
    const std::string auth = control("auth 2 00112233445566778899aabbccddeeff");
    EXPECT_NE(auth.find("sres=" + peer_hex(gsm->sres)), std::string::npos) << auth;
    EXPECT_NE(auth.find("kc=" + peer_hex(gsm->kc)), std::string::npos) << auth;

    // A server packet and its repeat reach the card once.
    control("clear");
    const std::vector<std::uint8_t> status = {0xa0, 0xf2, 0x00, 0x00, 0x16};
    ASSERT_GT(peer_->send_sim_data(1004, status, /*twice=*/true), 0);
    const auto answer = wait(0, 1004);
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(control("state 4").find("received=5"), std::string::npos)
        << control("state 4") << " " << control("received 4") << " " << peer_event_line(*answer);
}

// Six cards answering at the same moments: the service reads the SIM ports on
// its own wake-ups while several streams come in together. Every answer still
// reaches the server as one whole packet, round after round.
TEST_F(Service, CardsAnsweringTogetherReachTheServerWhole) {
    start_peer();
    start_appliance(6, "", {"ZEL_SVR=" + server(false)});
    start_service();
    const std::initializer_list<int> ids = {1, 2, 3, 4, 5, 6};
    wait_cards(ids);
    for (int id : ids)
        ASSERT_TRUE(wait(0, id).has_value()) << "no answer-to-reset from " << id;
    const std::vector<std::uint8_t> status = {0xa0, 0xf2, 0x00, 0x00, 0x16};
    for (int round = 0; round < 5; ++round) {
        for (int id : ids)
            ASSERT_GT(peer_->send_sim_data(id, status, /*twice=*/true), 0);
        for (int id : ids) {
            const auto answer = wait(0, id);
            ASSERT_TRUE(answer.has_value()) << "round " << round << " id " << id;
            const auto& p = answer->payload;
            ASSERT_EQ(p.size(), 25u) << peer_event_line(*answer);
            EXPECT_EQ(p.front(), 0xf2);
            EXPECT_EQ(p[23], 0x90);
            EXPECT_EQ(p[24], 0x00);
        }
    }
}

TEST_F(Service, TcpWithCipherKey) {
    start_peer("secret");
    start_appliance(
        2, "", {"ZEL_SVR=" + server(true), "ZEL_MODE=cli", "ZEL_NET_TYPE=1", "ZEL_RC4_KEY=secret"});
    start_service();
    wait_cards({1, 2});
    ASSERT_TRUE(wait(0, 2).has_value()); // the answer-to-reset
    const auto ka = peer_->channel(1);
    ASSERT_NE(ka, nullptr);
    EXPECT_EQ(ka->transport, peer_transport::tcp);
    EXPECT_EQ(ka->port, lc_port_ + 200);
    card_client card(*peer_, 2);
    const auto iccid = card.read_iccid();
    ASSERT_TRUE(iccid.has_value()) << card.error();
    EXPECT_NE(control("info 2").find("iccid=" + *iccid), std::string::npos);
}

TEST_F(Service, SilentServerGetsOneLinkPerChannel) {
    start_peer("", /*answer_single_port=*/false);
    start_appliance(3, "", {"ZEL_SVR=" + server(false)});
    start_service();
    ASSERT_TRUE(wait(202, 1).has_value());
    for (int id : {1, 2, 3}) {
        const auto ka = peer_->wait_for(
            [=, this](const peer_event& e) {
                return e.type == 1 && e.id == id && e.from_port == lc_port_ + id;
            },
            WAIT_MS);
        EXPECT_TRUE(ka.has_value()) << "channel " << id;
    }
}

TEST_F(Service, ServerCommands) {
    start_peer();
    start_appliance(2, "", {"ZEL_SVR=" + server(false), "ZEL_DEV_CH_EN=1"});
    start_service();
    wait_cards({1, 2});

    peer_->send_state_query(2);
    auto reply = wait(201, 2);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->seq, 2u);

    const std::vector<std::uint8_t> check = {1, 2, 3, 4, 5, 6, 7, 8};
    peer_->send_net_check(2, 77, check);
    auto echo = wait(100, 2);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->seq, 77u);
    EXPECT_EQ(echo->payload, check);

    peer_->send_disable(2, 1);
    EXPECT_TRUE(wait_state(2, "power=1")) << control("state 2");
    peer_->send_disable(2, 0);
    EXPECT_TRUE(wait_state(2, "power=0")) << control("state 2");

    // Reset: the card is power-cycled and answers again. A reset within 500 ms
    // of the one at start-up joins that one, so the test lets that time pass
    // first (a loaded machine may get here sooner).
    serve(600);
    peer_->clear_events();
    peer_->send_reset(1);
    auto atr = wait(0, 1);
    ASSERT_TRUE(atr.has_value());
    EXPECT_EQ(atr->payload.at(0), 0x3b);

    // Reboot: the reboot command runs and the service keeps running.
    peer_->send_reboot(1);
    const std::string log = root_.path() + "/var/reboot.log";
    for (int i = 0; i < 200 && slurp(log).empty(); ++i)
        serve(20);
    EXPECT_FALSE(slurp(log).empty());
    EXPECT_TRUE(sim_.running());
    EXPECT_NE(sim_.err().find("It is time to reboot!"), std::string::npos);
}

TEST_F(Service, CommandPipe) {
    start_peer();
    start_appliance(2, "", {"ZEL_SVR=" + server(false)});
    start_service();
    wait_cards({1, 2});

    write_ipin("SOFF2\n");
    ASSERT_TRUE(wait(11, 2).has_value());
    EXPECT_TRUE(wait_state(2, "power=1"));
    EXPECT_STREQ(syscfg_get("S2_OL"), "0");

    peer_->clear_events();
    write_ipin("DEBUG 200\nSON2\n");
    ASSERT_TRUE(wait(10, 2).has_value());
    ASSERT_TRUE(wait(0, 2).has_value()); // the card answers again after its reset
    EXPECT_TRUE(sim_.wait_output("channel2 seq=", WAIT_MS));
    EXPECT_NE(sim_.err().find("id:2 POWER_ON"), std::string::npos);
    // Garbage and unknown slots change nothing and do not stop the service.
    write_ipin(std::string(700, 'x') + "\nSOFF129\nSOFF0\nhello\n");
    serve(200);
    EXPECT_TRUE(sim_.running());
}

TEST_F(Service, KeyPadSwitchesAChannelOff) {
    start_peer();
    start_appliance(4, "", {"ZEL_SVR=" + server(false)});
    start_service();
    wait_cards({1, 2, 3, 4});
    control("press D");
    serve(120);
    control("release D");
    EXPECT_TRUE(wait_state(1, "led=1"));
    EXPECT_TRUE(wait_state(4, "led=1"));
    control("press 2");
    serve(150);
    control("release 2");
    ASSERT_TRUE(wait(11, 2).has_value());
    EXPECT_TRUE(wait_state(2, "power=1"));
    EXPECT_NE(control("state 1").find("power=0"), std::string::npos);
}

TEST_F(Service, ScheduledRebootAtItsMinute) {
    // The check runs every 40 s; aim its first run into the middle of a minute.
    std::time_t due = std::time(nullptr) + 41;
    std::tm tm{};
    ::localtime_r(&due, &tm);
    if (tm.tm_sec < 5 || tm.tm_sec > 50) {
        std::this_thread::sleep_for(std::chrono::seconds(tm.tm_sec > 50 ? 62 - tm.tm_sec : 6));
        due = std::time(nullptr) + 41;
        ::localtime_r(&due, &tm);
    }
    char when[16];
    std::snprintf(when, sizeof when, "%d:%d", tm.tm_hour, tm.tm_min);
    start_peer();
    start_appliance(
        1, "", {"ZEL_SVR=" + server(false), "AUTO_REBOOT=1", std::string("REBOOT_TIME=") + when});
    start_service();
    const std::string log = root_.path() + "/var/reboot.log";
    for (int i = 0; i < 3000 && slurp(log).empty(); ++i)
        serve(20);
    EXPECT_FALSE(slurp(log).empty()) << when;
    EXPECT_TRUE(sim_.running());
}

// Ten SIM-data packets of 132 bytes in one write on an unframed TCP link: the
// service's first read ends inside the eighth. Every card still gets its bytes
// whole and in order, and no piece of a packet is taken for a packet.
TEST_F(Service, TcpBurstReachesTheCardsByteForByte) {
    start_peer();
    start_appliance(5, "", {"ZEL_SVR=" + server(true), "ZEL_MODE=cli", "ZEL_NET_TYPE=1"});
    start_service();
    wait_cards({1, 2, 3, 4, 5});
    control("clear");
    std::vector<std::uint8_t> burst;
    std::map<int, std::vector<std::uint8_t>> want;
    for (std::uint32_t round = 0; round < 2; ++round) {
        for (int slot = 1; slot <= 5; ++slot) {
            // No 00, A0 or FF: every 5-byte piece goes to the card as it is.
            std::vector<std::uint8_t> payload(100);
            for (std::size_t k = 0; k < payload.size(); ++k)
                payload[k] = static_cast<std::uint8_t>(1 + (round * 100 + k + 7 * slot) % 150);
            seal_args a{};
            a.id = slot;
            a.key = peer_->config().key;
            a.type = msg_type::MSG_SIM_DATA;
            a.seq = 1000 + round;
            a.payload = payload;
            a.tcp = true;
            sealed_packet p;
            ASSERT_EQ(seal_packet(p, a), 132);
            burst.insert(burst.end(), p.bytes.begin(), p.bytes.begin() + p.len);
            want[slot].insert(want[slot].end(), payload.begin(), payload.end());
        }
    }
    const std::size_t log_before = sim_.err().size();
    ASSERT_EQ(peer_->send_raw(1, burst), 1320);
    for (int slot = 1; slot <= 5; ++slot) {
        EXPECT_TRUE(wait_state(slot, "received=200")) << control("state " + std::to_string(slot));
        std::string got = control("received " + std::to_string(slot));
        std::erase(got, ' ');
        EXPECT_EQ(got, peer_hex(want[slot]) + "\n") << "slot " << slot;
    }
    // Nine packets followed another in the stream; each was cut off whole.
    // The line each cut writes comes once a second at most, the others counted.
    const std::string err = sim_.err().substr(log_before);
    std::size_t lines = 0;
    for (auto at = err.find(": more tcp packets!"); at != std::string::npos;
         at = err.find(": more tcp packets!", at + 1)) {
        const std::string whole = ": more tcp packets! now len:132, msg_type=0;";
        EXPECT_EQ(err.compare(at, whole.size(), whole), 0) << err.substr(at, 80);
        ++lines;
    }
    EXPECT_LE(lines, 1u) << err;
    EXPECT_TRUE(sim_.wait_output(" more line(s) like \"more tcp packets! now len:", WAIT_MS,
                                 true))
        << sim_.err();
}

// A SIM-data packet that the server writes in two pieces a few ms apart, cut
// in the header, at its end and inside the command: the card gets the whole
// command once and answers it.
TEST_F(Service, TcpPacketWrittenInPiecesReachesTheCardWhole) {
    start_peer();
    start_appliance(1, "", {"ZEL_SVR=" + server(true), "ZEL_MODE=cli", "ZEL_NET_TYPE=1"});
    start_service();
    wait_cards({1});
    ASSERT_TRUE(wait(0, 1).has_value()); // the answer-to-reset
    const std::vector<std::uint8_t> status = {0xa0, 0xf2, 0x00, 0x00, 0x16};
    for (std::size_t cut : {4u, 20u, 32u, 33u, 35u, 36u}) {
        SCOPED_TRACE(cut);
        control("clear");
        seal_args a{};
        a.id = 1;
        a.key = peer_->config().key;
        a.type = msg_type::MSG_SIM_DATA;
        a.seq = static_cast<std::uint32_t>(2000 + cut);
        a.payload = status;
        a.tcp = true;
        sealed_packet p;
        ASSERT_EQ(seal_packet(p, a), 37);
        const std::span<const std::uint8_t> bytes(p.bytes.data(), 37);
        ASSERT_EQ(peer_->send_raw(1, bytes.first(cut)), static_cast<int>(cut));
        serve(5);
        ASSERT_EQ(peer_->send_raw(1, bytes.subspan(cut)), static_cast<int>(37 - cut));
        const auto answer = wait(0, 1);
        ASSERT_TRUE(answer.has_value()) << control("received 1");
        EXPECT_EQ(answer->payload.size(), 25u) << peer_event_line(*answer);
        std::string got = control("received 1");
        std::erase(got, ' ');
        EXPECT_EQ(got, "a0f2000016\n");
    }
}

// A0 D6 00 00 10 with 16 data bytes and no EF selected: the card ends the
// command at its header with 94 00. The held data must not follow 500 ms
// later as new commands.
TEST_F(Service, CardEndingACommandAtItsHeaderGetsNoStrayData) {
    start_peer();
    start_appliance(1, "", {"ZEL_SVR=" + server(false)});
    start_service();
    wait_cards({1});
    ASSERT_TRUE(wait(0, 1).has_value()); // the answer-to-reset
    control("clear");
    std::vector<std::uint8_t> apdu = {0xa0, 0xd6, 0x00, 0x00, 0x10};
    apdu.insert(apdu.end(), 16, 0x00);
    ASSERT_GT(peer_->send_sim_data(1, apdu), 0);
    const auto answer = wait(0, 1);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->payload, (std::vector<std::uint8_t>{0x94, 0x00}));
    // Well past the 500 ms hold: nothing more reached the card or came back.
    EXPECT_FALSE(wait(0, 1, 1500).has_value());
    EXPECT_NE(control("state 1").find("received=5"), std::string::npos) << control("received 1");
}

// The command pipe's path holding a regular file or a directory: one line,
// and the service runs on without power commands (no flood of read errors).
TEST_F(Service, CommandPathThatIsNotAPipeIsRefusedOnce) {
    start_peer();
    start_appliance(1, "", {"ZEL_SVR=" + server(false)});
    const std::string ipin = root_.path() + "/etc/ipin";
    for (const bool dir : {false, true}) {
        SCOPED_TRACE(dir ? "directory" : "regular file");
        std::filesystem::remove_all(ipin);
        if (dir)
            std::filesystem::create_directory(ipin);
        else
            std::ofstream(ipin) << "SOFF1\n";
        peer_->clear_events();
        start_service();
        wait_cards({1});
        serve(300);
        EXPECT_TRUE(sim_.running());
        EXPECT_EQ(sim_.stop(SIGTERM), 0);
        const std::string err = sim_.err();
        EXPECT_NE(err.find("  ipin_callback_init(): callback.cpp: "), std::string::npos) << err;
        EXPECT_NE(err.find(": " + ipin + " is not a named pipe: running without power commands\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("ipin_info_callback"), std::string::npos);
    }
}

// Settings that do not fit where they are read (here from the environment, the
// store being out of reach) are refused, not cut or wrapped.
TEST_F(Service, SettingsThatDoNotFitAreRefused) {
    const std::string lc = "LC_PORT=" + std::to_string(lc_port_);
    // A host of 259 characters: cut to 255 it would still be an address (0...0177.0).
    const std::string long_host = std::string(250, '0') + "177.0.0.1";
    const struct {
        std::vector<std::string> env;
        std::string line; // on standard error
        int status;       // -1: runs on
        bool server_used; // the server text itself is fine
    } cases[] = {
        {{lc, "ZEL_SVR=" + long_host + ":7000"}, "dns name error:File name too long\n", -1, false},
        {{lc, "ZEL_SVR=127.0.0.1:65536"},
         "dns name error:Numerical result out of range\n",
         -1,
         false},
        {{lc, "ZEL_SVR=127.0.0.1:0x10000"},
         "dns name error:Numerical result out of range\n",
         -1,
         false},
        {{lc, "ZEL_SVR=127.0.0.1:65400", "ZEL_RC4_KEY=k"},
         "dns name error:Numerical result out of range\n",
         -1,
         false},
        {{"LC_PORT=65408"},
         ": LC_PORT 65408 leaves no room for every local port, using 30000\n",
         -1,
         true},
        {{"LC_PORT=-1"},
         ": LC_PORT -1 leaves no room for every local port, using 30000\n",
         -1,
         true},
        {{lc, "ZEL_KEY=" + std::string(511, 'k')},
         ": ZEL_KEY is 511 characters long, more than the 510 a key may have\n",
         255,
         false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.env.back().substr(0, 40));
        process p;
        std::vector<std::string> env = k.env;
        env.push_back("ZEL_SIM_ROOT=" + root_.path());
        ASSERT_TRUE(p.start("zel_sim", {}, env, root_.path()));
        EXPECT_TRUE(p.wait_output(k.line, WAIT_MS, /*in_err=*/true)) << p.err();
        if (k.status >= 0)
            EXPECT_EQ(p.wait(WAIT_MS), k.status);
        else
            p.stop(SIGTERM);
        if (!k.server_used) {
            EXPECT_EQ(p.err().find("server ip: "), std::string::npos) << p.err();
        }
    }
}

} // namespace
} // namespace zel
