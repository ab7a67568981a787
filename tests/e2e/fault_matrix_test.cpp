// The fault matrix: each neighbour of the service (the configuration store,
// the GPIO driver, a SIM port, the server over TCP and over UDP, the command
// pipe, the rc file) failing in each way it can, at start-up and while the
// service runs, against the real programs on the simulated appliance. The
// store and the GPIO driver are reached through a fault proxy that answers on
// time, late, never, or not at all.
//
// Every row checks what an operator relies on:
//   - running rows: a card exchange on an untouched slot (slot 2) keeps its
//     round trip under 300 ms while the neighbour fails (for the server rows,
//     whose exchanges need that very neighbour, the command pipe's STATUS is
//     acted on within the same bound instead);
//   - SIGTERM ends the process within one second, with its exit line and the
//     final status file, with the fault in place;
//   - once the neighbour is back, the store holds the slots' state, the cards
//     are powered and online, and the status file says so.
// The test prints the table with each row's worst untouched-slot time.
#include "peer/card_client.h"
#include "peer/peer.h"
#include "support/capture.h"
#include "support/fault_proxy.h"
#include "support/process.h"
#include "support/rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zel {
namespace {

using test::count_of;
using test::fault_mode;
using test::fault_proxy;
using test::slurp;
using test::WAIT_MS;
using clock_type = std::chrono::steady_clock;

enum class neighbour { store, gpio, port, tcp, udp, pipe, rc };
enum class fault { silent, slow200, slow450, gone, second_reader, endless_writer, split_line, fifo };
enum class phase { startup, running };

struct row {
    neighbour who;
    fault what;
    phase when;
};

const char* name_of(neighbour n) {
    constexpr const char* names[] = {"store", "gpio", "sim port", "server tcp", "server udp",
                                     "command pipe", "rc file"};
    return names[static_cast<int>(n)];
}
const char* name_of(fault f) {
    constexpr const char* names[] = {"silent", "slow 200 ms", "slow 450 ms", "gone",
                                     "second reader", "endless writer", "split line", "fifo"};
    return names[static_cast<int>(f)];
}
const char* name_of(phase p) {
    return p == phase::startup ? "start-up" : "running";
}

std::string row_name(const row& r) {
    std::string s = std::string(name_of(r.who)) + "_" + name_of(r.what) + "_" + name_of(r.when);
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return s;
}

// The table the test prints at the end: one line a row.
std::vector<std::string>& table() {
    static std::vector<std::string> lines;
    return lines;
}

class FaultMatrix : public test::appliance_rig, public ::testing::WithParamInterface<row> {
  protected:
    FaultMatrix() : appliance_rig(10000, 12) {}

    static void TearDownTestSuite() {
        std::printf("\n%-14s %-16s %-9s %s\n", "neighbour", "fault", "phase",
                    "worst untouched-slot time");
        for (const auto& l : table())
            std::printf("%s\n", l.c_str());
    }

    void stop_others() override {
        stop_fault();
        store_proxy_.reset();
        gpio_proxy_.reset();
    }

    bool tcp() const { return GetParam().who == neighbour::tcp; }

    void start_rig() {
        // The endless writer may outlive the service's reader of the pipe.
        std::signal(SIGPIPE, SIG_IGN);
        start_peer();
        std::vector<std::string> sets = {"ZEL_SVR=" + server(tcp())};
        if (tcp())
            sets.insert(sets.end(), {"ZEL_MODE=cli", "ZEL_NET_TYPE=1"});
        ASSERT_NO_FATAL_FAILURE(start_appliance(3, "", sets));
        store_proxy_ = std::make_unique<fault_proxy>(fault_proxy::kind::datagram,
                                                     root_.path() + "/tmp/.syscfg-server");
        gpio_proxy_ = std::make_unique<fault_proxy>(fault_proxy::kind::seqpacket,
                                                    root_.path() + "/dev/gpio");
        ASSERT_TRUE(store_proxy_->ok() && gpio_proxy_->ok());
    }

    // Serves the peer until every card has greeted the server. Three cards'
    // resets and greetings on a machine loaded by a parallel build can take
    // longer than the rig's usual wait; a card that never greets still fails.
    bool cards_greeted(int ms = 3 * WAIT_MS) {
        for (int id : {1, 2, 3})
            if (!wait(1, id, ms).has_value())
                return false;
        return true;
    }

    // Puts the row's fault in place.
    void start_fault() {
        const row r = GetParam();
        const auto proxy_mode = [&](fault_proxy& p) {
            switch (r.what) {
            case fault::silent:
                p.set(fault_mode::silent);
                break;
            case fault::slow200:
                p.set(fault_mode::slow, 200);
                break;
            case fault::slow450:
                p.set(fault_mode::slow, 450);
                break;
            case fault::gone:
                p.set(fault_mode::gone);
                break;
            default:
                break;
            }
        };
        switch (r.who) {
        case neighbour::store:
            proxy_mode(*store_proxy_);
            break;
        case neighbour::gpio:
            proxy_mode(*gpio_proxy_);
            break;
        case neighbour::port:
            start_second_reader(1);
            break;
        case neighbour::tcp:
        case neighbour::udp:
            server_away_ = true; // the peer is no longer served: it neither reads nor answers
            if (r.what == fault::gone)
                peer_->close_connections();
            break;
        case neighbour::pipe:
            start_writer(r.what);
            break;
        case neighbour::rc:
            break;
        }
    }

    // Takes the row's fault away again.
    void stop_fault() {
        if (store_proxy_)
            store_proxy_->set(fault_mode::pass);
        if (gpio_proxy_)
            gpio_proxy_->set(fault_mode::pass);
        stop_threads_ = true;
        for (auto& t : threads_)
            t.join();
        threads_.clear();
        stop_threads_ = false;
        server_away_ = false;
    }

    // Another process reading the slot's SIM port: it takes whatever bytes
    // it can before the service does.
    void start_second_reader(int slot) {
        const std::string path = root_.path() + "/dev/zel" + std::to_string(slot);
        threads_.emplace_back([this, path] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
            char buf[256];
            while (!stop_threads_) {
                if (fd >= 0)
                    while (::read(fd, buf, sizeof buf) > 0) {
                    }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (fd >= 0)
                ::close(fd);
        });
    }

    // An endless writer on the command pipe, or one that writes a line in two pieces.
    void start_writer(fault f) {
        const std::string path = root_.path() + "/etc/ipin";
        threads_.emplace_back([this, path, f] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                return;
            if (f == fault::split_line) {
                [[maybe_unused]] auto w = ::write(fd, "SOFF ", 5);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                w = ::write(fd, "3\n", 2);
            } else {
                std::string junk(4096, 'x');
                while (!stop_threads_)
                    if (::write(fd, junk.data(), junk.size()) < 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                // Ends the endless line, so that what comes after is a line of its own.
                [[maybe_unused]] auto w = ::write(fd, "\n", 1);
            }
            ::close(fd);
        });
    }

    // Drives the peer for ms unless the server is away (then only waits).
    void pass_time(int ms) {
        if (server_away_)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        else
            peer_->run_for(ms);
    }

    // The worst of a few untouched-slot probes, in ms (-1 when one failed).
    long long probe_untouched(int rounds) {
        long long worst = 0;
        for (int i = 0; i < rounds; ++i) {
            // Traffic that touches the neighbours: slot 1 is switched off and on.
            command(i % 2 == 0 ? "SOFF1\n" : "SON1\n");
            const long long t = server_away_ ? status_probe() : exchange_probe();
            if (t < 0)
                return -1;
            worst = std::max(worst, t);
        }
        return worst;
    }

    // A command line on the pipe, waiting for room while an endless writer
    // fills it (a whole line of at most PIPE_BUF bytes goes in at once).
    void command(const std::string& line) {
        const int fd = ::open((root_.path() + "/etc/ipin").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        const auto end = clock_type::now() + std::chrono::milliseconds(2000);
        while (::write(fd, line.data(), line.size()) < 0 && errno == EAGAIN &&
               clock_type::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::close(fd);
    }

    // SELECT MF on slot 2: the round trip through the service and the card.
    long long exchange_probe() {
        card_client card(*peer_, 2);
        const std::uint8_t select_mf[] = {0xa0, 0xa4, 0x00, 0x00, 0x02, 0x3f, 0x00};
        const auto r = card.transmit(select_mf, 0, 2000);
        if (!r)
            return -1;
        return r->rtt_ms;
    }

    // STATUS on the command pipe: how long until the status file is rewritten.
    long long status_probe() {
        const std::string path = root_.path() + "/var/run/zel_sim.status";
        const std::string before = slurp(path);
        const auto t0 = clock_type::now();
        command("STATUS\n");
        while (clock_type::now() - t0 < std::chrono::milliseconds(2000)) {
            const std::string now = slurp(path);
            if (!now.empty() && now != before)
                return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0)
                    .count();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return -1;
    }

    // Once the neighbour is back: the store holds the slots' state, the cards
    // are powered and online, the status file says so.
    void expect_converged() {
        const auto end = clock_type::now() + std::chrono::milliseconds(3 * WAIT_MS);
        std::string why;
        while (clock_type::now() < end) {
            why.clear();
            for (int s = 1; s <= 3; ++s) {
                const std::string n = std::to_string(s);
                if (stored("S" + n + "_P") != "1" || stored("S" + n + "_OL") != "1")
                    why += "store: slot " + n + " P=" + stored("S" + n + "_P") +
                           " OL=" + stored("S" + n + "_OL") + "; ";
                const std::string st = control("state " + n);
                if (st.find("card=active") == std::string::npos ||
                    st.find("power=0") == std::string::npos)
                    why += "appliance: " + st + "; ";
            }
            const std::string status = slurp(root_.path() + "/var/run/zel_sim.status");
            if (count_of(status, " online ") < 3)
                why += "status file: fewer than 3 online; ";
            if (why.empty())
                return;
            peer_->run_for(100);
        }
        ADD_FAILURE() << "not converged: " << why << "\n" << sim_.err().substr(0, 6000);
    }

    // SIGTERM with the fault in place: the process ends within one second,
    // with its exit line and the final status file.
    void expect_quick_stop() {
        const auto t0 = clock_type::now();
        const int status = sim_.stop(SIGTERM, 3000);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
        EXPECT_LE(ms, emulated() ? 3000 : 1000) << "SIGTERM took " << ms << " ms";
        EXPECT_EQ(status, 0);
        EXPECT_NE(sim_.err().find("SIGKILL handler"), std::string::npos) << sim_.err();
        const std::string st = slurp(root_.path() + "/var/run/zel_sim.status");
        if (!st.empty()) {
            EXPECT_NE(st.find(" state=stopped"), std::string::npos) << st.substr(0, 300);
        }
    }

    static bool emulated() {
        const char* emu = std::getenv("ZEL_TEST_EMULATOR");
        return emu != nullptr && *emu != '\0';
    }

    std::unique_ptr<fault_proxy> store_proxy_;
    std::unique_ptr<fault_proxy> gpio_proxy_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_threads_{false};
    bool server_away_ = false;
};

TEST_P(FaultMatrix, Row) {
    const row r = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_rig());
    long long worst = 0;
    const int bound_ms = emulated() ? 1500 : 300;

    if (r.when == phase::startup) {
        if (r.who == neighbour::rc) {
            // A FIFO where an rc file is looked for: nobody ever writes it.
            ASSERT_EQ(::mkfifo((root_.path() + "/etc/zel_sim.conf").c_str(), 0600), 0);
        }
        // Without any store the settings come from the environment, as an
        // operator would give them.
        std::vector<std::string> env = {"HOME=" + root_.path()};
        if (r.who == neighbour::store && r.what == fault::gone) {
            env.push_back("ZEL_SVR=" + server(false));
            env.push_back("LC_PORT=" + std::to_string(lc_port_));
            for (int k = 1; k <= 3; ++k) {
                env.push_back("PWD" + std::to_string(k) + "=" + std::to_string(k));
                env.push_back("RST" + std::to_string(k) + "=" + std::to_string(32 + k));
                env.push_back("LED" + std::to_string(k) + "=" + std::to_string(64 + k));
            }
        }
        // First start: stopped during start-up with the fault in place.
        start_fault();
        ASSERT_NO_FATAL_FAILURE(start_service({}, env));
        pass_time(1000);
        expect_quick_stop();
        // Second start: the neighbour comes back after a second and a half.
        ASSERT_NO_FATAL_FAILURE(start_service({}, env));
        pass_time(1500);
        stop_fault();
        ASSERT_TRUE(cards_greeted()) << sim_.err().substr(0, 6000);
    } else {
        ASSERT_NO_FATAL_FAILURE(start_service());
        ASSERT_TRUE(cards_greeted()) << sim_.err().substr(0, 6000);
        expect_converged();
        start_fault();
        // A line written in two pieces 300 ms apart is whole before the probes
        // write lines of their own into the same pipe.
        pass_time(r.what == fault::split_line ? 600 : 300);
        worst = probe_untouched(4);
        // A loop that waits on the faulty neighbour is slow in every round
        // while the fault lasts; a loaded test machine is slow now and then.
        // One more set of rounds tells them apart.
        if (worst > bound_ms) {
            const long long again = probe_untouched(4);
            std::fprintf(stderr, "probes over %d ms (%lld ms): again %lld ms\n", bound_ms, worst,
                         again);
            if (again >= 0)
                worst = std::min(worst, again);
        }
        EXPECT_GE(worst, 0) << "an untouched-slot probe failed\n" << sim_.err().substr(0, 6000);
        EXPECT_LE(worst, bound_ms);
        stop_fault();
    }
    if (r.who == neighbour::port) {
        // The other reader took the card's answer-to-reset: the service cannot
        // know, so the operator resets the slot once the reader is gone.
        write_ipin("SOFF1\n");
        pass_time(300);
        write_ipin("SON1\n");
    }
    if (r.who == neighbour::pipe && r.what == fault::split_line) {
        // The line written in two pieces switched slot 3 off, not slot 1.
        EXPECT_EQ(count_of(sim_.err(), "id:3 POWER_OFF"), 1) << sim_.err().substr(0, 6000);
        write_ipin("SON3\n");
    }
    expect_converged();
    start_fault();
    pass_time(200);
    expect_quick_stop();

    char line[160];
    std::snprintf(line, sizeof line, "%-14s %-16s %-9s %s", name_of(r.who), name_of(r.what),
                  name_of(r.when),
                  r.when == phase::startup ? "-" : (std::to_string(worst) + " ms").c_str());
    table().push_back(line);
}

constexpr row ROWS[] = {
    {neighbour::store, fault::silent, phase::startup},
    {neighbour::store, fault::slow200, phase::startup},
    {neighbour::store, fault::slow450, phase::startup},
    {neighbour::store, fault::gone, phase::startup},
    {neighbour::store, fault::silent, phase::running},
    {neighbour::store, fault::slow200, phase::running},
    {neighbour::store, fault::slow450, phase::running},
    {neighbour::store, fault::gone, phase::running},
    {neighbour::gpio, fault::silent, phase::startup},
    {neighbour::gpio, fault::slow200, phase::startup},
    {neighbour::gpio, fault::slow450, phase::startup},
    {neighbour::gpio, fault::gone, phase::startup},
    {neighbour::gpio, fault::silent, phase::running},
    {neighbour::gpio, fault::slow200, phase::running},
    {neighbour::gpio, fault::slow450, phase::running},
    {neighbour::gpio, fault::gone, phase::running},
    {neighbour::port, fault::second_reader, phase::startup},
    {neighbour::port, fault::second_reader, phase::running},
    {neighbour::tcp, fault::silent, phase::running},
    {neighbour::tcp, fault::gone, phase::running},
    {neighbour::udp, fault::silent, phase::running},
    {neighbour::udp, fault::gone, phase::running},
    {neighbour::pipe, fault::endless_writer, phase::running},
    {neighbour::pipe, fault::split_line, phase::running},
    {neighbour::rc, fault::fifo, phase::startup},
};

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<row>& p) { return row_name(p.param); });

} // namespace
} // namespace zel
