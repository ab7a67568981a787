// Devices and links that go away and come back, with the real zel_sim on the
// simulated appliance: the simulator killed and started again on the same
// root (the SIM ports and the GPIO driver are reopened, the cards answer
// again), and the server dropping the TCP link again and again (the service
// keeps its descriptors and its memory). Each test has its own root and
// ports; every program is ended by its PID.
#include "peer/card_client.h"
#include "peer/peer.h"
#include "runtime/syscfg.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <glob.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace zel {
namespace {

using test::count_lines;
using test::process;
using test::temp_dir;
using test::WAIT_MS;
using steady = std::chrono::steady_clock;

// What each of the process's descriptors refers to, one a line (numbers
// left out: a descriptor closed and made again may get another number).
std::string descriptor_list(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return "";
    std::vector<std::string> kinds;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[256] = {};
        if (::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) < 0)
            continue;
        std::string t = target;
        // socket:[inode] and pipe:[inode]: the kind is what counts.
        if (const auto b = t.find(":["); b != std::string::npos)
            t.resize(b);
        kinds.push_back(t);
    }
    ::closedir(d);
    std::sort(kinds.begin(), kinds.end());
    std::string out;
    for (const auto& k : kinds)
        out += k + "\n";
    return out;
}

// Resident memory of the process, in KiB.
long resident_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

class Devices : public test::appliance_rig {
  protected:
    Devices() : appliance_rig(10000) {}

    using appliance_rig::start_appliance;
    // The appliance with this test's slots, empty slots and settings.
    void start_appliance() { start_appliance(slots_, empty_, settings_); }

    // Serves the peer until the service's log holds text at least n times.
    bool wait_log(const std::string& text, int n, int ms = WAIT_MS) {
        const auto end = steady::now() + std::chrono::milliseconds(ms);
        while (steady::now() < end) {
            if (count_lines(sim_.err(), text) >= n)
                return true;
            peer_->run_for(20);
        }
        return false;
    }

    int slots_ = 3;
    std::string empty_;
    std::vector<std::string> settings_;
};

// The simulator is killed (SIGKILL: nothing cleaned up) and started again on
// the same root. The service logs the loss of each SIM port and of the GPIO
// driver once, reopens them by their paths (now naming new terminals), resets
// the cards, and the slots serve again: answer-to-reset, keep-alive, a card
// exchange. The empty slot comes back too and stays without a card.
TEST_F(Devices, SimulatorKilledAndRestartedSlotsComeBack) {
    empty_ = "2";
    start_peer();
    settings_ = {"ZEL_SVR=" + server(false)};
    start_appliance();
    start_service();
    for (int id : {1, 3})
        ASSERT_TRUE(wait(1, id).has_value()) << "no keep-alive from " << id << "\n" << sim_.err();
    char before[256] = {};
    ASSERT_GT(::readlink((root_.path() + "/dev/zel1").c_str(), before, sizeof before - 1), 0);

    ASSERT_EQ(appl_.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(wait_log(" lost, reopening it once a second", slots_)) << sim_.err();
    EXPECT_TRUE(sim_.running());

    peer_->clear_events();
    const auto restarted = steady::now();
    start_appliance();
    char after[256] = {};
    ASSERT_GT(::readlink((root_.path() + "/dev/zel1").c_str(), after, sizeof after - 1), 0);
    for (int id : {1, 3}) {
        const auto atr = wait(0, id);
        ASSERT_TRUE(atr.has_value()) << "no answer-to-reset from " << id << "\n" << sim_.err();
        EXPECT_EQ(atr->payload.at(0), 0x3b);
        ASSERT_TRUE(wait(1, id).has_value()) << "no keep-alive from " << id;
    }
    const auto back_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - restarted).count();
    std::printf("slots back %lld ms after the simulator was started again (terminal %s -> %s)\n",
                static_cast<long long>(back_ms), before, after);

    card_client card(*peer_, 3);
    const auto iccid = card.read_iccid();
    ASSERT_TRUE(iccid.has_value()) << card.error();
    EXPECT_NE(control("info 3").find("iccid=" + *iccid), std::string::npos);
    EXPECT_NE(control("state 1").find("card=active power=0 reset=1"), std::string::npos)
        << control("state 1");
    EXPECT_TRUE(wait_log("SIM3 Inserted", 2));

    const std::string err = sim_.err();
    for (int n = 1; n <= slots_; ++n) {
        const std::string port = root_.path() + "/dev/zel" + std::to_string(n);
        EXPECT_EQ(count_lines(err, port + " lost, reopening it once a second"), 1) << n;
        EXPECT_EQ(count_lines(err, port + " reopened\n"), 1) << n;
    }
    const std::string gpio = root_.path() + "/dev/gpio";
    EXPECT_EQ(count_lines(err, gpio + " lost, reopening it at most once a second"), 1) << err;
    EXPECT_EQ(count_lines(err, gpio + " reopened\n"), 1);
    EXPECT_EQ(count_lines(err, "SYSERROR: uart_callback()"), slots_);
    EXPECT_TRUE(sim_.running());
}

// The GPIO driver goes away (the simulator closes its socket) while the SIM
// ports and the channels stay: meanwhile the server resets slots 1 and 2 and
// slot 3 is switched off from the command pipe. The two sequences run without
// reaching the lines and give up 8 s later. When the driver listens again
// 10 s after it went, the service reopens it and resets slots 1 and 2, whose
// cards answer and come online; slot 3 stays off.
TEST_F(Devices, GpioDriverBackAfterTheSequencesGaveUpResetsTheSlots) {
    start_peer();
    settings_ = {"ZEL_SVR=" + server(false)};
    start_appliance();
    start_service();
    for (int id : {1, 2, 3})
        ASSERT_TRUE(wait(1, id).has_value()) << "no keep-alive from " << id << "\n" << sim_.err();
    // The start's reset hold-off is over (a reset starts a new sequence), and
    // so is the second in which its "sim resetting" lines were written (a
    // place writes one line a second).
    serve(1100);

    const std::string gpio = root_.path() + "/dev/gpio";
    EXPECT_EQ(control("gpio off"), "");
    const auto away = steady::now();
    ASSERT_TRUE(wait_log(gpio + " lost, reopening it at most once a second", 1)) << sim_.err();
    write_ipin("SOFF3\n");
    ASSERT_TRUE(wait(11, 3).has_value()) << sim_.err();
    for (int id : {1, 2})
        ASSERT_GT(peer_->send_reset(id), 0);
    ASSERT_TRUE(wait_log(": cli2 sim resetting\n", 2)) << sim_.err();
    ASSERT_TRUE(wait_log(": cli1 sim resetting\n", 2)) << sim_.err();
    peer_->run_for(10000 - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 steady::now() - away)
                                                 .count()));
    EXPECT_EQ(count_lines(sim_.err(), " Inserted"), 3) << "only at start";

    peer_->clear_events();
    EXPECT_EQ(control("gpio on"), "");
    const auto back = steady::now();
    for (int id : {1, 2}) {
        const auto atr = wait(0, id);
        ASSERT_TRUE(atr.has_value()) << "no answer-to-reset from " << id << "\n" << sim_.err();
        EXPECT_EQ(atr->payload.at(0), 0x3b);
        ASSERT_TRUE(wait(1, id).has_value()) << "no keep-alive from " << id;
    }
    std::printf("slots 1 and 2 online %lld ms after the GPIO driver came back\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           steady::now() - back)
                                           .count()));
    serve(300);
    for (const auto& e : peer_->events())
        EXPECT_FALSE(e.id == 3 && e.type != 11) << "slot 3 sent type " << e.type;

    const std::string err = sim_.err();
    EXPECT_EQ(count_lines(err, gpio + " lost, reopening it at most once a second"), 1);
    EXPECT_EQ(count_lines(err, gpio + " reopened\n"), 1);
    EXPECT_EQ(count_lines(err, "GPIO driver back: 2 channel(s) reset again\n"), 1) << err;
    for (int id : {1, 2})
        EXPECT_EQ(count_lines(err, ": cli" + std::to_string(id) +
                                       " last power-up missed while the GPIO driver was away, "
                                       "resetting again\n"),
                  1);
    EXPECT_EQ(count_lines(err, ": cli3 sim resetting\n"), 1) << "only at start";
    EXPECT_NE(control("state 1").find("card=active power=0 reset=1"), std::string::npos)
        << control("state 1");
    EXPECT_TRUE(sim_.running());
}

// Where libfaketime is, for this build's machine; empty when it is not installed.
std::string faketime_library() {
    glob_t g{};
    std::string found;
    if (::glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
        found = g.gl_pathv[0];
    ::globfree(&g);
    return found;
}

bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

// The server drops the TCP links 50 times; the service reconnects each time
// (10 s later on its clock). Its descriptors and its resident memory are the
// same after the 50 drops as after the first few. The service's clock runs 40
// times fast under libfaketime, so the 50 reconnects take seconds. The server
// leaves the single-port check unanswered, so each channel has a link of its
// own from the start: otherwise whether the check is answered within its 2 s
// (50 ms here) would decide how many links there are.
TEST_F(Devices, FiftyTcpFlapsKeepDescriptorsAndMemory) {
    const char* emulator = std::getenv("ZEL_TEST_EMULATOR");
    if (emulator != nullptr && *emulator != '\0')
        GTEST_SKIP() << "the service runs under an emulator, where libfaketime cannot speed up "
                        "its clock; 50 reconnects 10 s apart would take over 8 minutes";
    const std::string faketime = faketime_library();
    if (faketime.empty())
        GTEST_SKIP() << "libfaketime is not installed (scripts/setup installs faketime)";
    start_peer("", /*answer_single_port=*/false);
    slots_ = 2;
    settings_ = {"ZEL_SVR=" + server(true), "ZEL_MODE=cli", "ZEL_NET_TYPE=1"};
    start_appliance();
    std::vector<std::string> env = {"LD_PRELOAD=" + faketime, "FAKETIME=+0 x40"};
    if (sanitized_build()) {
        // The sanitizer's run-time must otherwise come first among the libraries.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                      ":verify_asan_link_order=0");
    }
    start_service({}, env);

    int drops = 0;
    // Waits until every channel is connected and its keep-alive came in.
    const auto connected = [&]() -> bool {
        const auto end = steady::now() + std::chrono::milliseconds(WAIT_MS);
        bool seen[3] = {false, false, false};
        while (!(seen[1] && seen[2] && peer_->tcp_connections() == slots_)) {
            if (steady::now() > end)
                return false;
            peer_->step(10);
            for (int id : {1, 2})
                seen[id] = seen[id] || wait(1, id, 0).has_value();
        }
        peer_->clear_events();
        return true;
    };
    const auto drop = [&] {
        peer_->close_connections();
        ++drops;
    };
    constexpr int WARM_UP = 5;
    constexpr int FLAPS = 50;
    for (int i = 0; i < WARM_UP; ++i) {
        ASSERT_TRUE(connected()) << "after drop " << drops << "\n" << sim_.err();
        drop();
    }
    ASSERT_TRUE(connected());
    peer_->run_for(50);
    const std::string fds_before = descriptor_list(sim_.pid());
    const long rss_before = resident_kib(sim_.pid());
    const auto started = steady::now();
    for (int i = 0; i < FLAPS; ++i) {
        drop();
        ASSERT_TRUE(connected()) << "after drop " << drops << "\n" << sim_.err();
    }
    peer_->run_for(50);
    const std::string fds_after = descriptor_list(sim_.pid());
    const long rss_after = resident_kib(sim_.pid());
    std::printf(
        "%d TCP drops in %lld ms: descriptors %d -> %d, VmRSS %ld -> %ld KiB\n", FLAPS,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - started).count()),
        count_lines(fds_before, "\n"), count_lines(fds_after, "\n"), rss_before, rss_after);
    // Each drop is noticed once per channel: by the link's read, or, when a
    // keep-alive goes out first, by its failed send (which closes the link, so
    // the read never sees it).
    EXPECT_EQ(count_lines(sim_.err(), "SYSERROR: net_dev_tcp_callback()") +
                  count_lines(sim_.err(), ",send error:"),
              slots_ * (WARM_UP + FLAPS));
    EXPECT_FALSE(fds_before.empty());
    EXPECT_EQ(fds_after, fds_before);
    // The sanitizer keeps freed memory in quarantine, so resident memory grows
    // with any allocation there; its leak check covers that build instead.
    if (!sanitized_build()) {
        EXPECT_EQ(rss_after, rss_before);
    }
    EXPECT_TRUE(sim_.running());
}

} // namespace
} // namespace zel
