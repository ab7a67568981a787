// Fault scenarios against the real programs: the configuration store stopped
// and resumed, killed and restarted, and a flood of re-typed server packets
// beside a real card exchange. Each test has its own root and ports; every
// program is ended by its PID.
#include "peer/card_client.h"
#include "peer/peer.h"
#include "proto/cli_packet.h"
#include "runtime/syscfg.h"
#include "sim/cfgstore.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/rig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zel {
namespace {

using test::count_of;
using test::process;
using test::slurp;
using test::temp_dir;
using test::WAIT_MS;

class Fault : public test::appliance_rig {
  protected:
    // Apart from the other test files' ports by 25.
    Fault() : appliance_rig(10000, 25) {}

    void SetUp() override {
        appliance_rig::SetUp();
        start_peer();
    }

    // The store, when a test runs it as its own program (resumed first: it may
    // be stopped).
    void stop_others() override {
        if (store_.pid() > 0) {
            ::kill(store_.pid(), SIGCONT);
            store_.stop(SIGTERM, 3000);
        }
    }

    // The appliance with two slots and the service, both cards greeted.
    // own_store: the store runs as its own program, so that it can be stopped
    // and killed apart from the rest of the appliance.
    void start(bool own_store, const std::vector<std::string>& sets = {}) {
        std::vector<std::string> all = sets;
        all.push_back("ZEL_SVR=" + server(false));
        ASSERT_NO_FATAL_FAILURE(start_appliance(2, "", all));
        if (own_store) {
            // The appliance's store socket file goes (its socket stays open,
            // unreachable); zel_cfgstore serves the same key file at that path.
            ::unlink(store_path().c_str());
            start_store();
        }
        ASSERT_NO_FATAL_FAILURE(start_service());
        for (int id : {1, 2})
            ASSERT_TRUE(wait(1, id).has_value()) << "no keep-alive from " << id << "\n"
                                                 << sim_.err();
    }

    void start_store() {
        ASSERT_TRUE(store_.start("zel_cfgstore", {"--root", root_.path()}, {}, root_.path()));
        struct stat st {};
        for (int i = 0; i < WAIT_MS / 10 && ::stat(store_path().c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(::stat(store_path().c_str(), &st), 0) << store_.err();
    }

    std::string store_path() const { return root_.path() + "/tmp/.syscfg-server"; }

    // Serves the peer until the store's key file holds key=value.
    bool wait_stored(const std::string& key, const std::string& value) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (std::chrono::steady_clock::now() < end) {
            if (stored(key) == value)
                return true;
            peer_->run_for(20);
        }
        return stored(key) == value;
    }

    // An ICCID read on slot 2: the card exchange of an untouched channel.
    bool read_iccid_of_slot2(int timeout_ms = CARD_WAIT_DEFAULT_MS) {
        card_client card(*peer_, 2);
        const auto iccid = card.read_iccid(timeout_ms);
        if (!iccid)
            ADD_FAILURE() << card.error() << "\n" << sim_.err().substr(0, 4000);
        return iccid.has_value();
    }

    process store_;
};

TEST_F(Fault, StoreStoppedAndResumed) {
    start(true);
    for (const char* key : {"S1_OL", "S1_P", "S2_OL", "S2_P"})
        ASSERT_TRUE(wait_stored(key, "1")) << key;
    ASSERT_EQ(::kill(store_.pid(), SIGSTOP), 0);

    write_ipin("SOFF1\n");
    ASSERT_TRUE(wait(11, 1).has_value()) << sim_.err();
    // The service goes on: a card exchange on the other slot completes.
    EXPECT_TRUE(read_iccid_of_slot2());
    EXPECT_EQ(count_of(sim_.err(), ": configuration store does not answer: "), 1) << sim_.err();
    EXPECT_EQ(stored("S1_P"), "1"); // nothing reached the stopped store

    ASSERT_EQ(::kill(store_.pid(), SIGCONT), 0);
    EXPECT_TRUE(wait_stored("S1_P", "0")) << sim_.err();
    EXPECT_TRUE(wait_stored("S1_OL", "0")) << sim_.err();
    EXPECT_TRUE(sim_.wait_output(": configuration store answers again, ", WAIT_MS, true));

    // And it is used as before.
    write_ipin("SON1\n");
    ASSERT_TRUE(wait(10, 1).has_value());
    EXPECT_TRUE(wait_stored("S1_OL", "1"));
    EXPECT_TRUE(wait_stored("S1_P", "1"));
    EXPECT_TRUE(sim_.running());
}

TEST_F(Fault, StoreKilledAndRestarted) {
    start(true);
    // Both cards settled and published before the store goes.
    for (const char* key : {"S1_OL", "S1_P", "S2_OL", "S2_P"})
        ASSERT_TRUE(wait_stored(key, "1")) << key;
    ASSERT_EQ(store_.stop(SIGKILL), 128 + SIGKILL); // its socket file stays behind

    // Written while no store runs ...
    write_ipin("SOFF1\n");
    ASSERT_TRUE(wait(11, 1).has_value()) << sim_.err();
    EXPECT_TRUE(read_iccid_of_slot2());
    EXPECT_EQ(stored("S1_P"), "1");

    // ... arrives once the store is back.
    start_store();
    EXPECT_TRUE(wait_stored("S1_P", "0")) << sim_.err();
    EXPECT_TRUE(wait_stored("S1_OL", "0")) << sim_.err();
    EXPECT_EQ(stored("S2_P"), "1");
    EXPECT_TRUE(sim_.wait_output(" held write(s) written", WAIT_MS, true)) << sim_.err();
    // A store that is gone costs no wait; only a request it took and never
    // answered (killed after writing its file, before replying) may have been
    // waited for.
    EXPECT_LE(count_of(sim_.err(), ": configuration store does not answer: "), 1);
    EXPECT_TRUE(sim_.running());
}

// The appliance's store stopped (SIGSTOP) before the service starts: start-up
// waits for it, saying so, rather than going on with settings it made up.
class StartUp : public Fault {
  protected:
    void SetUp() override {
        Fault::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_appliance(2, "", {"ZEL_SVR=" + server(false), "ZEL_ID=1"}));
        ::unlink(store_path().c_str());
        ASSERT_NO_FATAL_FAILURE(start_store());
        ASSERT_EQ(::kill(store_.pid(), SIGSTOP), 0);
        ASSERT_NO_FATAL_FAILURE(start_service());
        ASSERT_TRUE(sim_.wait_output(": start-up waits for the configuration store, which does "
                                     "not answer (1 s)\n",
                                     WAIT_MS, true))
            << sim_.err();
    }
};

TEST_F(StartUp, StoreResumedWithinTheBound) {
    ASSERT_EQ(::kill(store_.pid(), SIGCONT), 0);
    // The store's identity and local port, not the defaults.
    for (int id : {1001, 1002}) {
        const auto greeting = wait(1, id);
        ASSERT_TRUE(greeting.has_value()) << "no keep-alive from " << id << "\n" << sim_.err();
        EXPECT_EQ(greeting->from_port, lc_port_);
    }
    const std::string err = sim_.err();
    EXPECT_NE(err.find(": configuration store answers: start-up goes on after "), std::string::npos)
        << err;
    EXPECT_EQ(count_of(err, ": configuration store does not answer: "), 0);
    EXPECT_TRUE(sim_.running());
}

TEST_F(StartUp, StopSignalEndsTheWait) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sim_.stop(SIGTERM, WAIT_MS), 0);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    const char* emu = std::getenv("ZEL_TEST_EMULATOR");
    EXPECT_LT(ms, emu != nullptr && *emu != '\0' ? 3000 : 1000);
    const std::string err = sim_.err();
    const auto kill_line = err.find("  handle_kill(): main.cpp: ");
    ASSERT_NE(kill_line, std::string::npos) << err;
    const std::string line = err.substr(kill_line, err.find('\n', kill_line) - kill_line);
    EXPECT_TRUE(line.ends_with(": SIGKILL handler")) << line;
    EXPECT_NE(err.find(": exiting ...\n", kill_line), std::string::npos) << err;
    // The last status file, written during start-up.
    const std::string status = slurp(root_.path() + "/var/run/zel_sim.status");
    EXPECT_NE(status.find("pid=" + std::to_string(sim_.pid()) + " state=stopped "),
              std::string::npos)
        << status;
}

TEST_F(Fault, WritesMadeWithoutAnyStoreReachItWhenItAppears) {
    ASSERT_NO_FATAL_FAILURE(start_appliance(2, "", {}));
    ::unlink(store_path().c_str()); // no store at all: the environment stands in
    std::vector<std::string> env = {"ZEL_SVR=" + server(false),
                                    "LC_PORT=" + std::to_string(lc_port_)};
    for (int k : {1, 2}) {
        env.push_back("PWD" + std::to_string(k) + "=" + std::to_string(k));
        env.push_back("RST" + std::to_string(k) + "=" + std::to_string(32 + k));
        env.push_back("LED" + std::to_string(k) + "=" + std::to_string(64 + k));
    }
    ASSERT_NO_FATAL_FAILURE(start_service({}, env));
    for (int id : {1, 2}) {
        const auto atr = wait(0, id); // the card answered: online
        ASSERT_TRUE(atr.has_value()) << "no answer-to-reset from " << id << "\n" << sim_.err();
    }
    EXPECT_EQ(stored("S1_OL"), "");
    ASSERT_NO_FATAL_FAILURE(start_store());
    for (const char* key : {"S1_P", "S2_P", "S1_OL", "S2_OL"})
        EXPECT_TRUE(wait_stored(key, "1")) << key << "\n" << sim_.err();
    EXPECT_TRUE(sim_.wait_output(": configuration store answers again, 4 held write(s) written",
                                 WAIT_MS, true))
        << sim_.err();
    EXPECT_TRUE(sim_.running());
}

// Sends count re-typed keep-alives of channel id (seq = id: the signature
// holds) to the port on 127.0.0.1, rate a second, as reboot, reset and
// disable requests in turn.
void flood(int port, std::int32_t id, int count, int rate) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    seal_args a{};
    a.id = id;
    a.key = "729";
    a.type = msg_type::MSG_KEEPALIVE;
    a.seq = static_cast<std::uint32_t>(id);
    sealed_packet p{};
    seal_packet(p, a);
    const std::uint8_t types[] = {60, 50, 92};
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(
            t0 + std::chrono::microseconds(static_cast<long long>(i) * 1000000 / rate));
        p.bytes[8] = types[i % 3];
        ::sendto(fd, p.bytes.data(), static_cast<std::size_t>(p.len), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
}

// The appliance's store served by this process, each reply delay_ms late
// (0 at first, so that start-up goes at its usual pace).
class slow_store {
  public:
    explicit slow_store(const std::string& root) {
        EXPECT_EQ(store_.open(root, cfgstore_default_file(root)), 0) << store_.error();
        thread_ = std::thread([this] { serve(); });
    }
    ~slow_store() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<int> delay_ms{0};

  private:
    void serve() {
        while (!stop_) {
            pollfd p{store_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            char buf[1024];
            sockaddr_un from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(store_.fd(), buf, sizeof buf, 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                continue;
            const std::string reply =
                store_.answer(std::string_view(buf, static_cast<std::size_t>(n)));
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
            ::sendto(store_.fd(), reply.data(), reply.size(), 0,
                     reinterpret_cast<const sockaddr*>(&from), len);
        }
    }

    cfgstore store_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends the server's reset (type 50) for each channel id every period_ms
// until done, as re-typed keep-alives (seq = id: the signature holds).
void reset_traffic(int port, const std::vector<std::int32_t>& ids, int period_ms,
                   const std::atomic<bool>& done) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (!done) {
        for (const std::int32_t id : ids) {
            seal_args a{};
            a.id = id;
            a.key = "729";
            a.type = msg_type::MSG_KEEPALIVE;
            a.seq = static_cast<std::uint32_t>(id);
            sealed_packet p{};
            seal_packet(p, a);
            p.bytes[8] = 50;
            ::sendto(fd, p.bytes.data(), static_cast<std::size_t>(p.len), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
    }
    ::close(fd);
}

TEST_F(Fault, SlowStoreBesideResetTraffic) {
    ASSERT_NO_FATAL_FAILURE(start_appliance(4, "", {"ZEL_SVR=" + server(false)}));
    ::unlink(store_path().c_str());
    slow_store store(root_.path());
    ASSERT_NO_FATAL_FAILURE(start_service());
    for (int id : {1, 2, 3, 4})
        ASSERT_TRUE(wait(0, id).has_value()) << "no answer-to-reset from " << id << "\n"
                                             << sim_.err();
    // Every reply 450 ms late, while the server resets the other three cards
    // over and over (each time after the reset hold-off): each reset
    // publishes the slot's state four times.
    store.delay_ms = 450;
    std::atomic<bool> done{false};
    std::thread resets([this, &done] { reset_traffic(lc_port_, {1, 3, 4}, 700, done); });
    // Each of the ICCID's commands answered within 2 s (the exchange takes
    // about 0.6 s here; an emulator is given more).
    const char* emu = std::getenv("ZEL_TEST_EMULATOR");
    const int timeout_ms = emu != nullptr && *emu != '\0' ? 6000 : 2000;
    int ok = 0;
    constexpr int exchanges = 4;
    for (int i = 0; i < exchanges; ++i)
        ok += read_iccid_of_slot2(timeout_ms) ? 1 : 0;
    done = true;
    resets.join();
    EXPECT_EQ(ok, exchanges);
    EXPECT_TRUE(sim_.running());
}

TEST_F(Fault, FloodOfRetypedPacketsBesideARealExchange) {
    start(false, {"ZEL_DEV_CH_EN=1"});
    // Under an emulator the service handles far fewer packets a second: the
    // flood is smaller there, still far beyond what a server sends.
    const char* emu = std::getenv("ZEL_TEST_EMULATOR");
    const bool emulated = emu != nullptr && *emu != '\0';
    const int count = emulated ? 1200 : 3000;
    const int rate = emulated ? 400 : 1500;
    std::atomic<bool> done{false};
    std::thread sender([this, &done, count, rate] {
        flood(lc_port_, 1, count, rate);
        done = true;
    });
    int exchanges = 0;
    bool all_ok = true;
    while (!done || exchanges == 0) {
        all_ok = read_iccid_of_slot2() && all_ok;
        ++exchanges;
    }
    sender.join();
    peer_->run_for(500);
    EXPECT_TRUE(all_ok) << exchanges << " exchanges";
    // The reboot program ran once, however many reboot requests came.
    const std::string runs = slurp(root_.path() + "/var/reboot.log");
    EXPECT_EQ(count_of(runs, "\n"), 1) << runs;
    const std::string err = sim_.err();
    EXPECT_EQ(count_of(err, ": It is time to reboot!"), 1);
    EXPECT_NE(err.find(" reboot request(s) ignored"), std::string::npos);
    EXPECT_TRUE(sim_.running());
}

// Sends count packets of channel id to the port, rate a second, taking the
// types in turn: its keep-alive's signed header re-typed, a switch alternating
// off and on.
void flood_of(int port, std::int32_t id, int count, int rate, std::vector<std::uint8_t> types) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    seal_args a{};
    a.id = id;
    a.key = "729";
    a.type = msg_type::MSG_KEEPALIVE;
    a.seq = static_cast<std::uint32_t>(id);
    sealed_packet p{};
    seal_packet(p, a);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(
            t0 + std::chrono::microseconds(static_cast<long long>(i) * 1000000 / rate));
        const std::size_t k = static_cast<std::size_t>(i) % types.size();
        p.bytes[8] = types[k];
        p.bytes[10] = static_cast<std::uint8_t>((i / types.size()) % 2); // arg: off, on, ...
        ::sendto(fd, p.bytes.data(), static_cast<std::size_t>(p.len), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
}

// Switches off and on, resets and state queries for slot 1 as fast as a
// flood sends them: slot 1 carries out a few a second, refuses the rest and
// says so in its status line, and slot 2's exchanges go on as ever.
TEST_F(Fault, FloodOfCostlyRequestsLeavesTheOtherSlotAlone) {
    start(false, {"ZEL_DEV_CH_EN=1"});
    const char* emu = std::getenv("ZEL_TEST_EMULATOR");
    const bool emulated = emu != nullptr && *emu != '\0';
    const int count = emulated ? 2400 : 8000;
    const int rate = emulated ? 800 : 4000;
    std::atomic<bool> done{false};
    std::thread sender([this, &done, count, rate] {
        flood_of(lc_port_, 1, count, rate, {92, 50, 200});
        done = true;
    });
    int exchanges = 0;
    bool all_ok = true;
    while (!done || exchanges == 0) {
        all_ok = read_iccid_of_slot2() && all_ok;
        ++exchanges;
    }
    sender.join();
    peer_->run_for(2500);
    EXPECT_TRUE(all_ok) << exchanges << " exchanges";
    const std::string err = sim_.err();
    // A line a second for the resets (a few seconds' worth, however late the
    // service reads them), and the counts of those left out: far fewer than
    // the count / 3 resets sent.
    EXPECT_LT(count_of(err, ": cli1 sim resetting\n"), count / 60) << err.substr(0, 3000);
    EXPECT_GE(count_of(err, "more line(s) like \"cli1 sim resetting\" left out"), 1);
    // The status line of slot 1 ends with the refused count.
    write_ipin("STATUS\n");
    peer_->run_for(300);
    std::istringstream status(slurp(root_.path() + "/var/run/zel_sim.status"));
    long refused = -1;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("1 1 ", 0) == 0)
            refused = std::strtol(line.substr(line.rfind(' ') + 1).c_str(), nullptr, 10);
    EXPECT_GT(refused, count / 2);
    EXPECT_TRUE(sim_.running());
}

} // namespace
} // namespace zel
