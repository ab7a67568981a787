// The SIM port against a pseudo-terminal standing in for the slot's device:
// the test holds the master side as "the card". Timers run on a hand-set
// clock; the loop is turned one pass at a time.
#include "service/uart.h"

#include "runtime/app.h"
#include "runtime/log_limit.h"
#include "runtime/syscfg.h"
#include "runtime/timer.h"
#include "service/cli.h"
#include "service/cli_channel.h"
#include "service/cli_relay.h"
#include "service/service_hooks.h"
#include "service/sim_reset.h"
#include "service/timings.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;
using zel::test::log_capture;

struct timespec g_now;

void fake_clock(struct timespec* now) {
    *now = g_now;
}

// In 64 bits: tv_nsec is 32 bits wide on armhf, where a step of 2 s or more
// would overflow it.
void advance_ms(long ms) {
    const long long ns = g_now.tv_nsec + static_cast<long long>(ms) * 1000000;
    g_now.tv_sec += static_cast<time_t>(ns / 1000000000);
    g_now.tv_nsec = static_cast<long>(ns % 1000000000);
}

void ignore_events(void* /*user*/, int /*events*/, int /*fd*/) {}

// Ends a read or write that should not have waited for the device: a
// SIGALRM a second on interrupts it (the handler is installed without
// SA_RESTART), so a port that waits fails its test rather than hanging it.
class wait_guard {
  public:
    wait_guard() {
        fired_ = 0;
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGALRM, &sa, &old_);
        itimerval t{};
        t.it_value.tv_sec = 1;
        ::setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~wait_guard() {
        itimerval t{};
        ::setitimer(ITIMER_REAL, &t, nullptr);
        ::sigaction(SIGALRM, &old_, nullptr);
    }
    wait_guard(const wait_guard&) = delete;
    wait_guard& operator=(const wait_guard&) = delete;
    bool waited() const { return fired_ != 0; }

  private:
    static void on_alarm(int /*signo*/) { fired_ = 1; }
    static inline volatile std::sig_atomic_t fired_ = 0;
    struct sigaction old_ {};
};

constexpr int SLOT = 7;
constexpr unsigned ID_BASE = 5; // channel id 5007

class UartPort : public ::testing::Test {
  protected:
    zel::test::temp_dir root;
    int card = -1;  // master side: what the card sends and receives
    int slave = -1; // the test's own handle on the device, to see it readable
    zel::uart* u = nullptr;
    zel::cli* c = nullptr;

    void SetUp() override {
        g_now = {1000, 0};
        zel::timer_set_clock(fake_clock);
        zel::log_limit_reset_for_tests();
        ASSERT_EQ(::mkdir((root.path() + "/dev").c_str(), 0755), 0);
        link_new_card();
        ::setenv("ZEL_SIM_ROOT", root.path().c_str(), 1);

        zel::service_hooks_install(nullptr);
        u = zel::uart_create(SLOT);
        ASSERT_NE(u, nullptr);
        c = zel::cli_alloc(SLOT, ID_BASE, "729", nullptr);
        ASSERT_NE(c, nullptr);
        zel::sim_reset_init(c);
        c->uart = u;
        u->channel = c;
        // The loop has turned before the card says anything: its kernel set
        // holds the port, which reports edges from then on.
        zel::app_run_once(0);
    }

    void TearDown() override {
        zel::g_settings.debug_level = 0;
        if (c != nullptr) {
            zel::cli_destroy(c);
        }
        zel::uart_destroy(u);
        zel::log_limit_reset_for_tests(); // the logger's timer, for the counts left out
        EXPECT_EQ(zel::timers_pending(), 0) << "a timer outlived its owner";
        zel::timer_reset_for_tests();
        zel::app_reset_for_tests();
        zel::timer_set_clock(nullptr);
        zel::syscfg_reset_for_tests();
        ::unsetenv("ZEL_SIM_ROOT");
        ::unsetenv("S7_OL"); // the online flag falls back to the environment without a store
        if (card >= 0)
            ::close(card);
        if (slave >= 0)
            ::close(slave);
        if (levels_file >= 0)
            ::close(levels_file);
    }

    // The slot's path names a new pseudo-terminal in raw mode, whose master
    // side becomes "the card" (as a simulator does when it starts).
    void link_new_card() {
        card = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(card, 0);
        ASSERT_EQ(::grantpt(card), 0);
        ASSERT_EQ(::unlockpt(card), 0);
        const std::string name = ::ptsname(card);
        slave = ::open(name.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(slave, &t), 0);
        ::cfmakeraw(&t);
        ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
        ::fcntl(card, F_SETFL, ::fcntl(card, F_GETFL) | O_NONBLOCK);
        ::unlink(link_path().c_str());
        ASSERT_EQ(::symlink(name.c_str(), link_path().c_str()), 0);
    }

    std::string link_path() const { return root.path() + "/dev/zel" + std::to_string(SLOT); }

    // The card side goes away for good, and with it the slot's path (a
    // simulator killed, an adapter pulled out).
    void card_goes_away() {
        for (int* fd : {&card, &slave}) {
            ::close(*fd);
            *fd = -1;
        }
        ::unlink(link_path().c_str());
    }

    // Advances the clock and turns the loop once.
    void step(long ms) {
        advance_ms(ms);
        zel::app_run_once(0);
    }

    // What the channel client does with a SIM-data packet from the server,
    // read late_ms after it arrived.
    void server_sends(const bytes& b, long late_ms = 0) {
        for (auto x : b)
            zel::ring_put(&c->to_sim, x);
        zel::uart_write_soon(u, zel::timer_now_us() - late_ms * 1000);
    }

    // The card sends bytes; once the device has them all, the loop turns
    // once (the clock stands still) and the port learns of them.
    void card_sends(const bytes& b) {
        const int before = waiting_in_device();
        ASSERT_EQ(::write(card, b.data(), b.size()), static_cast<ssize_t>(b.size()));
        // A pseudo-terminal passes bytes on asynchronously, a large write in pieces.
        const auto want = before + static_cast<int>(b.size());
        for (int i = 0; i < 2000 && waiting_in_device() < want; ++i)
            ::usleep(1000);
        ASSERT_EQ(waiting_in_device(), want);
        zel::app_run_once(0);
    }

    // Everything the card has received: waits until at least n bytes came
    // (a pseudo-terminal passes them on asynchronously), then takes any extra.
    bytes card_receives(std::size_t n, int extra_wait_ms = 10) {
        bytes got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            std::uint8_t buf[256];
            ssize_t r;
            while ((r = ::read(card, buf, sizeof buf)) > 0)
                got.insert(got.end(), buf, buf + r);
            if (got.size() >= n) {
                pollfd p{card, POLLIN, 0};
                if (::poll(&p, 1, extra_wait_ms) == 1)
                    continue;
                return got;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return got;
            pollfd p{card, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    bytes to_net() const { return bytes(c->to_net.begin(), c->to_net.begin() + c->to_net_len); }

    // Bytes the device holds that nobody has read yet.
    int waiting_in_device() const {
        int n = -1;
        EXPECT_EQ(::ioctl(slave, FIONREAD, &n), 0);
        return n;
    }

    // Whether a read of the port, reported readable (as a level) with nothing
    // in the device, waited for the card.
    bool read_waits() {
        const wait_guard guard;
        zel::uart_callback(u, POLLIN, u->fd);
        return guard.waited();
    }

    // Fills the device's buffer toward the card (the card reads nothing), so
    // that it takes no more bytes; returns how many filler bytes it holds.
    std::size_t fill_toward_card() {
        const int flags = ::fcntl(slave, F_GETFL);
        ::fcntl(slave, F_SETFL, flags | O_NONBLOCK);
        const bytes filler(1024, FILLER);
        std::size_t held = 0;
        // The terminal moves bytes between its buffers asynchronously: full
        // once even a single byte finds no room for a while.
        std::size_t size = filler.size();
        for (int refused = 0; refused < 5;) {
            const ssize_t w = ::write(slave, filler.data(), size);
            if (w > 0) {
                held += static_cast<std::size_t>(w);
                refused = 0;
                continue;
            }
            EXPECT_EQ(errno, EAGAIN);
            if (size > 1) {
                size = 1;
                continue;
            }
            ++refused;
            ::usleep(10000);
        }
        ::fcntl(slave, F_SETFL, flags);
        return held;
    }
    static constexpr std::uint8_t FILLER = 0x55;

    // The card reads the filler, then what followed it, until `after` more
    // bytes came.
    bytes card_receives_after_filler(std::size_t filler, std::size_t after) {
        bytes got = card_receives(filler + after);
        EXPECT_GE(got.size(), filler);
        if (got.size() < filler)
            return {};
        EXPECT_TRUE(std::all_of(got.begin(), got.begin() + static_cast<long>(filler),
                                [](std::uint8_t b) { return b == FILLER; }));
        return bytes(got.begin() + static_cast<long>(filler), got.end());
    }

    // The loop as without epoll: a regular file, which epoll refuses, is
    // watched too, so every descriptor is polled and reported by its level.
    void reports_by_level() {
        levels_file = ::open((root.path() + "/levels").c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(levels_file, 0);
        zel::app_watch_fd(levels_file, POLLIN, nullptr, ignore_events);
    }
    int levels_file = -1;
};

// The port under both kinds of report the loop gives: edges (epoll), and
// levels (without it).
class UartPortReports : public UartPort, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        UartPort::SetUp();
        if (levels()) {
            reports_by_level();
            zel::app_run_once(0);
        }
    }
    static bool levels() { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(, UartPortReports, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "Levels" : "Edges";
                         });

TEST_F(UartPort, OpensTheSlotDeviceUnderTheRootAndWatchesIt) {
    EXPECT_EQ(u->index, SLOT);
    EXPECT_GE(u->fd, 0);
    EXPECT_EQ(zel::app_watch_count(), 1);
    for (const zel::timer* t :
         {&u->pps_no_response, &u->write_data, &u->handle_uart_write, &u->data_readed})
        EXPECT_EQ(t->firing, nullptr);
    const std::pair<const zel::timer*, zel::timing_id> periods[] = {
        {&u->pps_no_response, zel::T_PPS_RESEND},
        {&u->write_data, zel::T_HELD_DATA},
        {&u->data_readed, zel::T_READ_QUIET},
        {&u->handle_uart_write, zel::T_WRITE_STEP},
        {&u->watch_again, zel::T_PORT_RECHECK}};
    for (const auto& [t, id] : periods)
        EXPECT_EQ(t->period_ms, static_cast<std::uint32_t>(zel::timing_ms(id)))
            << zel::TIMINGS[id].name;

    // A slot without a device gets no port.
    log_capture log;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(zel::uart_create(8), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, ""); // the failure is a log line, not a bare message
    EXPECT_EQ(log.count("uart_create(): uart.cpp: "), 2);
    EXPECT_EQ(log.count(": open /dev/zelx: No such file or directory"), 1) << log.text();
    EXPECT_EQ(log.count("open " + root.path() + "/dev/zel8"), 1);
    EXPECT_EQ(zel::app_watch_count(), 1);
}

// The write step, and the quiet after which the card's bytes are handed on.
constexpr int STEP_MS = zel::timing_ms(zel::T_WRITE_STEP);
constexpr int READ_QUIET_MS = zel::timing_ms(zel::T_READ_QUIET);

// What the card receives, one loop step of STEP_MS at a time, for bytes the
// server sent in one packet.
struct write_case {
    const char* name;
    bytes from_server;
    std::vector<bytes> pieces; // one per step; the rest of the input is held
    bool holds;                // awaiting_ack after the first piece
    std::uint8_t last_ins;     // after the first piece
};

TEST_F(UartPort, WritesPiecesOfAtMostFiveBytesThirtyMsApart) {
    const write_case cases[] = {
        {"a read header alone",
         {0xA0, 0xB0, 0x00, 0x00, 0x0A},
         {{0xA0, 0xB0, 0x00, 0x00, 0x0A}},
         false,
         0xB0},
        {"no class byte",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12}},
         false,
         0xFF},
        {"class byte alone", {0xA0}, {{0xA0}}, false, 0x00},
        {"PPS request rewritten",
         {0xFF, 0x10, 0x94, 0x7B},
         {{0xFF, 0x10, 0x11, 0xFE}},
         false,
         0xFF},
        {"zero class byte holds its data",
         {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00},
         {{0x00, 0xA4, 0x00, 0x00, 0x02}},
         true,
         0xFF},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        server_sends(k.from_server);
        std::size_t sent = 0;
        for (std::size_t i = 0; i < k.pieces.size(); ++i) {
            step(STEP_MS);
            EXPECT_EQ(card_receives(k.pieces[i].size()), k.pieces[i]) << "step " << i;
            sent += k.pieces[i].size();
            if (i == 0) {
                EXPECT_EQ(u->t0.awaiting_ack, k.holds ? 1 : 0);
                EXPECT_EQ(u->t0.last_ins, k.last_ins);
            }
        }
        // Two more steps: nothing further reaches the card.
        step(STEP_MS);
        step(STEP_MS);
        EXPECT_EQ(card_receives(0, 20), bytes{});
        EXPECT_EQ(zel::ring_count(&c->to_sim), static_cast<int>(k.from_server.size() - sent));
        if (k.holds) {
            // Released without an ack: the port is idle again for the next case.
            const auto held = static_cast<std::size_t>(zel::ring_count(&c->to_sim));
            zel::write_data(u);
            EXPECT_EQ(card_receives(held).size(), held);
        }
        step(STEP_MS);
        EXPECT_EQ(u->handle_uart_write.firing, nullptr) << "idle with to_sim empty";
    }
}

// The write step counts from the server packet's arrival, however late the
// loop read it.
TEST_F(UartPort, WriteStepCountsFromThePacketsArrival) {
    const bytes status{0xA0, 0xF2, 0x00, 0x00, 0x16};
    for (const long late_ms : {0L, 10L, 29L, 30L, 45L}) {
        SCOPED_TRACE(late_ms);
        server_sends(status, late_ms);
        const long due_ms = std::max(STEP_MS - late_ms, 0L);
        if (due_ms > 0) {
            step(due_ms - 1);
            EXPECT_EQ(card_receives(0, 5), bytes{}) << "early";
        }
        step(due_ms > 0 ? 1 : 0);
        EXPECT_EQ(card_receives(5), status);
        step(STEP_MS); // a whole step after the write: the next case is a new command
    }
}

// The device takes no more bytes (the card side reads nothing): the port
// does not wait for it, and the piece it refused goes out first at the next
// step once there is room, in order with what follows, a held command's data
// still waiting for the card's acknowledgement.
TEST_F(UartPort, PieceRefusedByAFullDeviceGoesOutAtALaterStep) {
    const struct {
        const char* name;
        bytes from_server;
        std::vector<bytes> pieces; // one a step once the device takes bytes again
        bool holds;                // the rest waits for the card's A4
    } cases[] = {
        {"pieces", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12}}, false},
        {"a header and its held data",
         {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00},
         {{0xA0, 0xA4, 0x00, 0x00, 0x02}},
         true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::size_t filler = fill_toward_card();
        server_sends(k.from_server);
        const std::uint64_t written = c->stats.card_out_bytes;
        for (int i = 0; i < 3; ++i) {
            const wait_guard guard;
            step(STEP_MS);
            EXPECT_FALSE(guard.waited()) << "step " << i;
            EXPECT_EQ(c->stats.card_out_bytes, written) << "refused at step " << i;
            EXPECT_NE(u->handle_uart_write.firing, nullptr) << "step " << i;
        }
        // The card reads its buffer empty; the steps go on from the refused piece.
        bytes got = card_receives_after_filler(filler, 0);
        for (std::size_t i = 0; i < k.pieces.size(); ++i) {
            step(STEP_MS);
            const bytes piece = card_receives(k.pieces[i].size() - std::min(got.size(), k.pieces[i].size()));
            got.insert(got.end(), piece.begin(), piece.end());
            ASSERT_GE(got.size(), k.pieces[i].size()) << "step " << i;
            EXPECT_EQ(bytes(got.begin(), got.begin() + static_cast<long>(k.pieces[i].size())), k.pieces[i])
                << "step " << i;
            got.erase(got.begin(), got.begin() + static_cast<long>(k.pieces[i].size()));
        }
        EXPECT_EQ(got, bytes{});
        if (k.holds) {
            EXPECT_EQ(u->t0.awaiting_ack, 1);
            card_sends({0xA4});
            step(STEP_MS);
            EXPECT_EQ(card_receives(2), (bytes{0x3F, 0x00}));
            EXPECT_EQ(c->to_net_len, 0) << "the acknowledgement is not relayed";
        }
        step(STEP_MS);
        step(STEP_MS);
        EXPECT_EQ(card_receives(0, 20), bytes{});
        EXPECT_EQ(u->handle_uart_write.firing, nullptr) << "idle with everything written";
    }
}

TEST_F(UartPort, SelectDataGoesOutOnTheCardsAckWithoutRelaying) {
    server_sends({0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00});
    step(STEP_MS);
    EXPECT_EQ(card_receives(5), (bytes{0xA0, 0xA4, 0x00, 0x00, 0x02}));
    EXPECT_EQ(u->t0.last_ins, 0xA4);
    EXPECT_EQ(u->t0.awaiting_ack, 1);
    step(STEP_MS);
    step(STEP_MS);
    card_sends({0xA4});
    step(READ_QUIET_MS); // the read quiet: the batch is handed on and the data written at once
    EXPECT_EQ(card_receives(2), (bytes{0x3F, 0x00}));
    EXPECT_EQ(u->t0.awaiting_ack, 0);
    EXPECT_EQ(u->write_data.firing, nullptr);
    EXPECT_EQ(c->to_net_len, 0);
    EXPECT_EQ(c->net_write_timer.firing, nullptr);
}

TEST_F(UartPort, SelectDataGoesOutFiveHundredMsAfterTheHeaderWhenTheCardIsSilent) {
    server_sends({0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00});
    step(STEP_MS);
    EXPECT_EQ(card_receives(5), (bytes{0xA0, 0xA4, 0x00, 0x00, 0x02}));
    for (int i = 0; i < 16; ++i)
        step(STEP_MS); // 480 ms: held
    EXPECT_EQ(card_receives(0, 20), bytes{});
    step(20);
    EXPECT_EQ(card_receives(2), (bytes{0x3F, 0x00}));
    EXPECT_EQ(u->t0.awaiting_ack, 0);
}

// The card answers a held command's header with a status word: the command is
// over, its data is dropped, and the next command goes out. Its instruction
// byte asks for the data: it goes out at once, and the byte is relayed. The
// complement (one data byte at a time) leaves the data held as before.
TEST_F(UartPort, CardsAnswerToAHeldHeaderDecidesTheHeldData) {
    const bytes header{0xA0, 0xD6, 0x00, 0x00, 0x10};
    const bytes next{0xA0, 0xB0, 0x00, 0x00, 0x0A};
    enum class outcome { ends, releases, holds };
    const struct {
        bytes answer;
        outcome then;
    } cases[] = {
        {{0x6D, 0x00}, outcome::ends},     {{0x6E, 0x00}, outcome::ends},
        {{0x6B, 0x00}, outcome::ends},     {{0x60, 0x6E, 0x00}, outcome::ends},
        {{0x98, 0x04}, outcome::ends},     {{0xD6}, outcome::releases},
        {{0x29}, outcome::holds},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.answer));
        bytes from_server = header;
        from_server.insert(from_server.end(), 16, 0x11);
        from_server.insert(from_server.end(), next.begin(), next.end());
        server_sends(from_server);
        step(STEP_MS);
        ASSERT_EQ(card_receives(5), header);
        c->to_net_len = 0;
        card_sends(k.answer);
        step(STEP_MS);
        step(STEP_MS);
        if (k.then == outcome::releases) {
            // The quiet after the ack has handed it on: the data goes out at
            // once, in pieces 30 ms apart, long before the 500 ms, and the
            // ack is on its way to the server.
            EXPECT_EQ(u->t0.awaiting_ack, 0);
            EXPECT_EQ(u->write_data.firing, nullptr);
            EXPECT_EQ(to_net(), k.answer);
            for (int i = 0; i < 4; ++i)
                step(STEP_MS);
            bytes rest(16, 0x11);
            for (auto b : next)
                rest.push_back(b);
            EXPECT_EQ(card_receives(rest.size()), rest);
        } else if (k.then == outcome::ends) {
            EXPECT_EQ(to_net(), k.answer); // the answer goes to the server
            EXPECT_EQ(u->t0.awaiting_ack, 0);
            EXPECT_EQ(u->t0.data_left, 0);
            EXPECT_EQ(card_receives(5), next);
            for (int i = 0; i < 20; ++i)
                step(STEP_MS);
            EXPECT_EQ(card_receives(0, 20), bytes{}) << "no stray data after the status word";
        } else {
            EXPECT_EQ(u->t0.awaiting_ack, 1);
            for (int i = 0; i < 14; ++i)
                step(STEP_MS);
            EXPECT_EQ(card_receives(0, 20), bytes{});
            step(20);
            EXPECT_EQ(card_receives(5), bytes(5, 0x11)); // 500 ms after the header
            for (int i = 0; i < 4; ++i)
                step(STEP_MS);
            bytes rest(11, 0x11);
            for (auto b : next)
                rest.push_back(b);
            EXPECT_EQ(card_receives(rest.size()), rest);
        }
        for (int i = 0; i < 3; ++i)
            step(STEP_MS);
        ASSERT_EQ(zel::ring_count(&c->to_sim), 0);
        ASSERT_EQ(u->handle_uart_write.firing, nullptr);
    }
}

// A command whose P3 announced more data than the server sent: once to_sim has
// been empty for a whole write step the next bytes start afresh (a PPS request
// is rewritten again); bytes coming sooner are still the command's data. The
// write step stops as soon as to_sim is empty.
TEST_F(UartPort, DataOwedByAShortCommandDoesNotCarryOver) {
    const struct {
        long gap_ms;  // from the write of the last byte to the read of the server's next bytes
        long late_ms; // how long before that read they arrived
        bytes written;
    } cases[] = {
        {30, 0, {0xFF, 0x10, 0x11, 0xFE}}, // a new command: rewritten
        {90, 0, {0xFF, 0x10, 0x11, 0xFE}},
        {29, 0, {0xFF, 0x10, 0x94, 0x7B}}, // still the data part: as it is
        {31, 2, {0xFF, 0x10, 0x94, 0x7B}}, // read at 31 ms, arrived at 29: the data part
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.gap_ms);
        server_sends({0xA0, 0xD6, 0x00, 0x00, 0x10, 1, 2, 3, 4, 5, 6});
        step(STEP_MS);
        EXPECT_EQ(card_receives(5), (bytes{0xA0, 0xD6, 0x00, 0x00, 0x10}));
        for (int i = 0; i < 17; ++i)
            step(STEP_MS); // the data goes out 500 ms after the header, then the last byte
        EXPECT_EQ(card_receives(6), (bytes{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(u->handle_uart_write.firing, nullptr) << "to_sim is empty";
        advance_ms(k.gap_ms);
        server_sends({0xFF, 0x10, 0x94, 0x7B}, k.late_ms);
        step(STEP_MS);
        EXPECT_EQ(card_receives(4), k.written);
        u->t0.data_left = 0; // the next case starts with a command of its own
    }
}

TEST_F(UartPort, CommandDataPassesThePpsRewriteUnchanged) {
    // RUN GSM ALGORITHM with a RAND that holds FF 10 x y after its first five bytes:
    // the card must get the RAND as sent. A PPS request after it is still rewritten.
    const bytes rand = {0x00, 0x11, 0x22, 0x33, 0x44, 0xFF, 0x10, 0x94,
                        0x7B, 0x99, 0xAA, 0xBB, 0xFF, 0x10, 0x96, 0x79};
    bytes apdu = {0xA0, 0x88, 0x00, 0x00, 0x10};
    apdu.insert(apdu.end(), rand.begin(), rand.end());
    server_sends(apdu);
    step(STEP_MS);
    EXPECT_EQ(card_receives(5), (bytes{0xA0, 0x88, 0x00, 0x00, 0x10}));
    bytes got;
    for (int i = 0; i < 24; ++i) { // the data goes out 500 ms after the header
        step(STEP_MS);
        const bytes more = card_receives(0, 5);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, rand);
    EXPECT_EQ(u->t0.data_left, 0);
    server_sends({0xFF, 0x10, 0x94, 0x7B});
    step(STEP_MS);
    EXPECT_EQ(card_receives(4), (bytes{0xFF, 0x10, 0x11, 0xFE}));
}

TEST_F(UartPort, UnansweredDefaultPpsRequestIsSentFourTimesInAll) {
    const bytes pps{0xFF, 0x00, 0xFF};
    server_sends(pps);
    step(STEP_MS);
    EXPECT_EQ(card_receives(3), pps);
    EXPECT_EQ(u->pps_retries, 3);
    // A lone NULL byte from the card is dropped and the re-sending goes on.
    card_sends({0x60});
    step(STEP_MS);
    EXPECT_EQ(c->to_net_len, 0);
    step(470);
    EXPECT_EQ(card_receives(3), pps);
    step(499);
    EXPECT_EQ(card_receives(0, 20), bytes{});
    step(1);
    EXPECT_EQ(card_receives(3), pps);
    step(500);
    EXPECT_EQ(card_receives(3), pps);
    EXPECT_EQ(u->pps_no_response.firing, nullptr);
    step(500);
    step(500);
    EXPECT_EQ(card_receives(0, 20), bytes{});
}

TEST_F(UartPort, AnAnswerEndsThePpsResending) {
    const bytes pps{0xFF, 0x00, 0xFF};
    server_sends(pps);
    step(STEP_MS);
    EXPECT_EQ(card_receives(3), pps);
    card_sends(pps); // the card echoes the request: accepted
    step(STEP_MS);
    EXPECT_EQ(to_net(), pps);
    EXPECT_EQ(u->pps_no_response.firing, nullptr);
    for (int i = 0; i < 4; ++i)
        step(500);
    EXPECT_EQ(card_receives(0, 20), bytes{});
}

TEST_F(UartPort, NullByteInFrontOfAnAckIsStrippedOnlyForTheLastInstruction) {
    const struct {
        std::uint8_t last_ins;
        bytes relayed;
    } cases[] = {
        {0xA4, {0xA4}},
        {0xFF, {0x60, 0xA4}},
    };
    for (const auto& k : cases) {
        c->to_net_len = 0;
        u->t0.last_ins = k.last_ins;
        const bytes batch{0x60, 0xA4};
        zel::process_uart_data(u, batch, zel::timer_now_us());
        EXPECT_EQ(to_net(), k.relayed);
        // The packet to the server follows 100 ms after the last byte.
        EXPECT_NE(c->net_write_timer.firing, nullptr);
    }
}

TEST_F(UartPort, ReadBatchEndsAfterThirtyMsOfQuiet) {
    card_sends({0x9F});
    step(20);
    card_sends({0x0F}); // pushes the hand-over back
    step(20);
    EXPECT_EQ(c->to_net_len, 0);
    // The loop learnt that bytes came; they wait in the device, to be read
    // in one go when the quiet ends.
    EXPECT_EQ(u->rx_len, 0);
    EXPECT_EQ(waiting_in_device(), 2);
    step(10);
    EXPECT_EQ(waiting_in_device(), 0);
    EXPECT_EQ(to_net(), (bytes{0x9F, 0x0F}));
    EXPECT_EQ(u->rx_len, 0);
    EXPECT_EQ(u->rx_buf[0], 0);
    EXPECT_EQ(c->sim_present, 0);
    // The send wait counts from the end of the quiet, also when the loop
    // comes to the hand-over late: here 5 ms, the packet 95 ms after that.
    step(100);
    EXPECT_EQ(c->to_net_len, 0);
    card_sends({0x90, 0x00});
    step(35);
    EXPECT_EQ(to_net(), (bytes{0x90, 0x00}));
    step(94);
    EXPECT_EQ(to_net(), (bytes{0x90, 0x00}));
    step(1);
    EXPECT_EQ(c->to_net_len, 0);
}

TEST_F(UartPort, AnswerToResetIsRelayedInFullAndMarksTheSimPresent) {
    log_capture log;
    const bytes atr{0x3B, 0x9F, 0x95, 0x80, 0x1F, 0xC3, 0x80, 0x31, 0xE0, 0x73};
    card_sends(atr);
    step(STEP_MS);
    EXPECT_EQ(to_net(), atr);
    EXPECT_EQ(c->sim_present, 1);
    EXPECT_EQ(log.count("SIM5007 Inserted"), 1);
}

// A card that keeps talking while to_net is full loses every byte, with one
// line a second for them and then the count of the lines left out: a noisy
// port cannot flood the log.
TEST_F(UartPort, FullToNetLosesEachByteWithOneLineASecond) {
    log_capture log;
    for (int i = 0; i < zel::TO_NET_LIMIT; ++i)
        c->to_net[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    c->to_net_len = zel::TO_NET_LIMIT;
    const auto before = c->to_net;
    card_sends({0x90, 0x00, 0x12});
    step(STEP_MS);
    EXPECT_EQ(log.count("SimQueueInput(): cli_relay.cpp: "), 1);
    EXPECT_EQ(log.count("cli5007 ooh my god!"), 1);
    EXPECT_EQ(c->to_net_len, zel::TO_NET_LIMIT);
    EXPECT_EQ(c->to_net, before);
    EXPECT_EQ(c->net_write_timer.firing, nullptr);
    for (int k = 0; k < 20; ++k) { // 600 more bytes in the next 900 ms
        card_sends(bytes(30, 0x55));
        step(45);
    }
    EXPECT_EQ(log.count("cli5007 ooh my god!"), 1);
    step(200); // the second is over: the count of what was left out
    EXPECT_EQ(log.count("SimQueueInput(): cli_relay.cpp: "), 2) << log.text();
    EXPECT_EQ(log.count("602 more line(s) like \"cli5007 ooh my god!\" left out"), 1) << log.text();
    card_sends({0x90});
    step(STEP_MS);
    EXPECT_EQ(log.count("SimQueueInput(): cli_relay.cpp: "), 3);

    // 477 bytes queued: three more fit exactly.
    c->to_net_len = zel::TO_NET_LIMIT - 3;
    const std::uint8_t three[] = {1, 2, 3};
    EXPECT_EQ(zel::SimQueueInput(c, three, 3), 3);
    EXPECT_EQ(zel::SimQueueInput(c, three, 1), -1);
}

// Without epoll every look that finds bytes reads them, until rx_buf is full.
TEST_F(UartPort, FullRxBufferLeavesTheRestInTheDevice) {
    reports_by_level();
    bytes burst(1100);
    for (std::size_t i = 0; i < burst.size(); ++i)
        burst[i] = static_cast<std::uint8_t>(i % 200 + 1);
    log_capture log;
    ASSERT_EQ(::write(card, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    // The clock stands still: the reads go on until rx_buf is full.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (u->rx_len < zel::UART_RX_SIZE && std::chrono::steady_clock::now() < deadline) {
        pollfd p{slave, POLLIN, 0};
        ::poll(&p, 1, 50);
        zel::app_run_once(0);
    }
    ASSERT_EQ(u->rx_len, zel::UART_RX_SIZE);
    EXPECT_TRUE(std::equal(burst.begin(), burst.begin() + zel::UART_RX_SIZE, u->rx_buf.begin()));
    int waiting = 0;
    for (int i = 0; i < 200 && waiting < 76; ++i) {
        zel::app_run_once(0); // asks for 0 bytes
        ::usleep(1000);
        ASSERT_EQ(::ioctl(slave, FIONREAD, &waiting), 0);
    }
    EXPECT_EQ(waiting, 76);
    EXPECT_EQ(u->rx_len, zel::UART_RX_SIZE);
    // Out of the poll set while full: the readable device cannot turn the loop.
    EXPECT_EQ(zel::app_watched_fds(), 1); // the regular file alone

    step(STEP_MS); // hand-over, then the rest is read in the same turn
    EXPECT_EQ(zel::app_watched_fds(), 2);
    EXPECT_EQ(c->to_net_len, zel::TO_NET_LIMIT);
    EXPECT_TRUE(std::equal(burst.begin(), burst.begin() + zel::TO_NET_LIMIT, c->to_net.begin()));
    EXPECT_EQ(log.count("ooh my god!"), 1); // one line a second for the bytes lost
    EXPECT_EQ(u->rx_len, 76);
    EXPECT_TRUE(std::equal(burst.begin() + zel::UART_RX_SIZE, burst.end(), u->rx_buf.begin()));
}

// With epoll the bytes are read when the quiet ends: a batch larger than
// rx_buf leaves the rest in the device, read as a batch of its own 30 ms on.
TEST_F(UartPort, BatchLargerThanRxBufferIsReadInTwo) {
    bytes burst(1100);
    for (std::size_t i = 0; i < burst.size(); ++i)
        burst[i] = static_cast<std::uint8_t>(i % 200 + 1);
    log_capture log;
    card_sends(burst);
    EXPECT_EQ(u->rx_len, 0);
    step(STEP_MS);
    EXPECT_EQ(c->to_net_len, zel::TO_NET_LIMIT);
    EXPECT_TRUE(std::equal(burst.begin(), burst.begin() + zel::TO_NET_LIMIT, c->to_net.begin()));
    EXPECT_EQ(log.count("ooh my god!"), 1); // one line a second for the bytes lost
    EXPECT_EQ(waiting_in_device(), 76);
    c->to_net_len = 0; // as if sent
    step(29);
    EXPECT_EQ(waiting_in_device(), 76);
    step(1);
    EXPECT_EQ(waiting_in_device(), 0);
    EXPECT_EQ(to_net(), bytes(burst.begin() + zel::UART_RX_SIZE, burst.end()));
}

// Bytes announced but gone when the quiet ends (another reader took them):
// the port does not wait for more in a read, and hands nothing on.
TEST_F(UartPort, AnnouncedBytesTakenByAnotherReaderDoNotHoldTheLoop) {
    card_sends({0x90, 0x00});
    std::uint8_t buf[8];
    ASSERT_EQ(::read(slave, buf, sizeof buf), 2);
    step(STEP_MS);
    EXPECT_EQ(c->to_net_len, 0);
    EXPECT_EQ(u->data_readed.firing, nullptr);
    card_sends({0x6F, 0x00}); // the port goes on as before
    step(STEP_MS);
    EXPECT_EQ(to_net(), (bytes{0x6F, 0x00}));
}

// Bytes a report announced (here a level, as without epoll; joined or not,
// the read is the same), taken by another reader before the port reads them:
// the read finds nothing and returns at once, and that is no failure.
TEST_F(UartPort, ReportedBytesTakenByAnotherReaderDoNotHoldTheRead) {
    log_capture log;
    ASSERT_EQ(::write(card, "\x90\x00", 2), 2);
    pollfd p{slave, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    std::uint8_t buf[8];
    ASSERT_EQ(::read(slave, buf, sizeof buf), 2);
    EXPECT_FALSE(read_waits());
    EXPECT_EQ(u->rx_len, 0);
    EXPECT_EQ(u->unwatched, 0);
    EXPECT_EQ(log.count("uart_callback"), 0) << log.text();
    step(STEP_MS);
    EXPECT_EQ(c->to_net_len, 0);
    card_sends({0x6F, 0x00}); // the port goes on as before
    step(STEP_MS);
    EXPECT_EQ(to_net(), (bytes{0x6F, 0x00}));
}

// The port (re)joins the loop's set (any change of the registry) while the
// device holds more than rx_buf takes, the bytes announced by an edge before
// or not: the read on joining fills rx_buf, and the rest, which no edge
// announces again, is read 30 ms after that batch as a batch of its own, not
// in front of the card's next answer.
TEST_F(UartPort, RestLeftByAReadOnJoiningIsReadAsABatchOfItsOwn) {
    bytes burst(1100);
    for (std::size_t i = 0; i < burst.size(); ++i)
        burst[i] = static_cast<std::uint8_t>(i % 200 + 1);
    const bytes rest(burst.begin() + zel::UART_RX_SIZE, burst.end());
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced by an edge" : "found on joining");
        zel::log_limit_reset_for_tests();
        log_capture log;
        if (announced) {
            card_sends(burst);
            step(10);
        } else {
            // The bytes come, and the registry changes, before the loop looks.
            ASSERT_EQ(::write(card, burst.data(), burst.size()),
                      static_cast<ssize_t>(burst.size()));
            for (int i = 0; i < 2000 && waiting_in_device() < static_cast<int>(burst.size()); ++i)
                ::usleep(1000);
            ASSERT_EQ(waiting_in_device(), static_cast<int>(burst.size()));
        }
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        zel::app_watch_fd(p[0], POLLIN, nullptr, ignore_events);
        zel::app_run_once(0);
        EXPECT_EQ(u->rx_len, zel::UART_RX_SIZE);
        EXPECT_EQ(waiting_in_device(), static_cast<int>(rest.size()));
        step(announced ? 20 : 30); // 30 ms after the bytes came
        EXPECT_EQ(c->to_net_len, zel::TO_NET_LIMIT);
        // The bytes beyond to_net's limit are dropped: one line, the rest counted.
        EXPECT_EQ(log.count("ooh my god!"), 1);
        c->to_net_len = 0; // as if sent
        step(29);
        EXPECT_EQ(waiting_in_device(), static_cast<int>(rest.size()));
        step(1);
        EXPECT_EQ(waiting_in_device(), 0);
        EXPECT_EQ(to_net(), rest);
        c->to_net_len = 0;
        card_sends({0x90, 0x00});
        step(STEP_MS);
        EXPECT_EQ(to_net(), (bytes{0x90, 0x00}));
        c->to_net_len = 0;
        zel::app_unwatch_fd(p[0], nullptr, ignore_events);
        ::close(p[0]);
        ::close(p[1]);
        step(200); // the port idle again
    }
}

// The registry changes while bytes are announced but unread: the descriptor
// joins the kernel's set afresh and is reported with the same bytes; they
// are read then, and the batch still ends 30 ms after they came.
TEST_F(UartPort, RegistryChangeDoesNotPushTheBatchBack) {
    card_sends({0x90, 0x00});
    step(20);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    zel::app_watch_fd(p[0], POLLIN, nullptr, ignore_events);
    zel::app_run_once(0);
    EXPECT_EQ(u->rx_len, 2);
    step(10);
    EXPECT_EQ(to_net(), (bytes{0x90, 0x00}));
    zel::app_unwatch_fd(p[0], nullptr, ignore_events);
    ::close(p[0]);
    ::close(p[1]);
}

TEST_F(UartPort, TraceShowsTheBytesOnlyWithADebugLevel) {
    const bytes b{0x60, 0xA4, 0x0F};
    ::testing::internal::CaptureStdout();
    zel::uart_trace(5007, b, "uart read");
    zel::g_settings.debug_level = 3;
    zel::uart_trace(5007, b, "uart read");
    server_sends({0xA0, 0xB0, 0x00, 0x00, 0x0A});
    step(STEP_MS);
    card_receives(5);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "cli5007 uart read: 60 a4 0f \n\n\n"
              "cli5007 handle uart write: a0 b0 00 00 0a \n\n\n");
}

// A pseudo-terminal whose card side went away reports a hang-up on every poll.
TEST_P(UartPortReports, HungUpDeviceIsCheckedOnceASecondWithoutSpinning) {
    log_capture log;
    ::close(card);
    card = -1;
    for (int i = 0; i < 200; ++i)
        zel::app_run_once(0);
    EXPECT_EQ(log.count("SYSERROR: uart_callback(): uart.cpp: "), 1);
    EXPECT_EQ(log.count("dispatch_sock_events(): app.cpp: "), 1) << log.text();
    EXPECT_EQ(u->unwatched, 1);
    EXPECT_NE(u->watch_again.firing, nullptr);
    for (int s = 0; s < 5; ++s) {
        step(1000);
        for (int i = 0; i < 50; ++i)
            zel::app_run_once(0);
    }
    EXPECT_EQ(log.count("SYSERROR: uart_callback(): uart.cpp: "), 1);
    EXPECT_EQ(log.count("dispatch_sock_events(): app.cpp: "), 1);
    EXPECT_NE(u->watch_again.firing, nullptr);
    // Still hung up at the first check: closed, its path (which names no
    // terminal any more) tried once a second, the loss logged once.
    EXPECT_EQ(u->fd, -1);
    EXPECT_EQ(log.count("port_lost(): uart.cpp: "), 1);
    EXPECT_EQ(log.count("cli5007 " + link_path() + " lost, reopening it once a second"), 1);
    EXPECT_EQ(log.count("reopened"), 0);
}

TEST_F(UartPort, ErrorReportedDeviceIsServedAgainWhenItRecovers) {
    log_capture log;
    zel::uart_callback(u, POLLERR, u->fd);
    EXPECT_EQ(log.count("SYSERROR: uart_callback(): uart.cpp: "), 1);
    EXPECT_EQ(u->unwatched, 1);
    // Bytes from the card wait in the device while the port is out of the poll set.
    ASSERT_EQ(::write(card, "\x90\x00", 2), 2);
    pollfd p{slave, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    for (int i = 0; i < 10; ++i)
        zel::app_run_once(0);
    EXPECT_EQ(u->rx_len, 0);
    step(999);
    EXPECT_EQ(u->rx_len, 0);
    step(1); // checked, watched again and read in the same turn
    EXPECT_EQ(u->unwatched, 0);
    EXPECT_EQ(u->rx_len, 2);
    step(STEP_MS);
    EXPECT_EQ(to_net(), (bytes{0x90, 0x00}));
    // Healthy again: a later failure is logged again.
    zel::uart_callback(u, POLLERR, u->fd);
    EXPECT_EQ(log.count("SYSERROR: uart_callback(): uart.cpp: "), 2);
}

// A device that reports a hang-up with input still waiting, then reads end
// of file while it polls readable: the input is relayed, the end costs one
// check a second. By levels the hang-up is reported again after the input
// was read, and the end of file read then; by edges it is reported once, and
// the port taken out at once, its end found by the check.
TEST_P(UartPortReports, EndOfFileAfterTheLastInputDoesNotSpin) {
    const int reports = levels() ? 2 : 1;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_GE(::dup2(sv[0], u->fd), 0); // the watched descriptor now reads the socket
    ::close(sv[0]);
    // The kernel's set dropped the descriptor with the file it named: joined afresh.
    zel::app_watch_fd_edges(u->fd, POLLIN, u, zel::uart_callback);
    ASSERT_EQ(::write(sv[1], "\x90\x00", 2), 2);
    ::close(sv[1]);
    log_capture log;
    for (int i = 0; i < 200; ++i)
        zel::app_run_once(0);
    EXPECT_EQ(u->rx_len, 2);
    EXPECT_EQ(log.count("SYSERROR: uart_callback(): uart.cpp: "), 1);
    EXPECT_EQ(log.count("dispatch_sock_events(): app.cpp: "), reports);
    EXPECT_EQ(u->unwatched, 1);
    step(STEP_MS);
    EXPECT_EQ(to_net(), (bytes{0x90, 0x00}));
    // Still at its end a second later: closed, and its path (which still names
    // the slot's terminal) reopened at once; the card is reset as at start-up.
    for (int s = 0; s < 3; ++s) {
        step(1000);
        for (int i = 0; i < 50; ++i)
            zel::app_run_once(0);
    }
    EXPECT_EQ(log.count("SYSERROR: uart_callback(): uart.cpp: "), 1);
    EXPECT_EQ(log.count("dispatch_sock_events(): app.cpp: "), reports);
    EXPECT_EQ(log.count("lost, reopening it once a second"), 1);
    EXPECT_EQ(log.count("port_back(): uart.cpp: "), 1);
    EXPECT_EQ(log.count("cli5007 " + link_path() + " reopened"), 1);
    EXPECT_EQ(log.count("cli5007 sim resetting") - log.count("cli5007 sim resetting2"), 1);
    EXPECT_EQ(u->unwatched, 0);
    EXPECT_GE(u->fd, 0);
    card_sends({0x3B, 0x99});
    step(STEP_MS);
    EXPECT_EQ(to_net(), (bytes{0x3B, 0x99}));
}

// The slot's device goes away and comes back: as another terminal, a few
// seconds later, in the middle of a second. The path is tried once a second;
// the port then reads the new device, and the card is reset unless its
// channel was switched off. A second loss is logged again.
TEST_F(UartPort, DeviceThatComesBackIsReopenedByItsPath) {
    // On; off from the key pad or the server (off set); off from the command
    // pipe (off left alone, the switch-off recorded in the channel's state).
    const struct {
        std::uint8_t off;
        zel::off_source off_by;
        int resets;
    } cases[] = {{0, zel::off_source::none, 1},
                 {1, zel::off_source::keypad, 0},
                 {0, zel::off_source::pipe, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.off_by));
        c->off = k.off;
        c->stats.off_by = k.off_by;
        log_capture log;
        for (int cycle = 1; cycle <= 2; ++cycle) {
            card_goes_away();
            // The hang-up reaches the port's descriptor at once, or a little
            // later under an emulator: the clock stands still meanwhile.
            for (int i = 0; i < 2000 && log.count("SYSERROR: uart_callback()") < cycle; ++i) {
                zel::app_run_once(0);
                ::usleep(1000);
            }
            EXPECT_EQ(log.count("SYSERROR: uart_callback(): uart.cpp: "), cycle);
            step(1000); // still hung up: closed
            EXPECT_EQ(u->fd, -1);
            EXPECT_EQ(log.count("lost, reopening it once a second"), cycle);
            step(1000);
            step(400);
            link_new_card();
            step(599);
            EXPECT_EQ(u->fd, -1) << "tried only once a second";
            step(1);
            ASSERT_GE(u->fd, 0);
            EXPECT_EQ(u->unwatched, 0);
            EXPECT_EQ(log.count(link_path() + " reopened"), cycle);
            EXPECT_EQ(log.count("cli5007 sim resetting") - log.count("cli5007 sim resetting2"),
                      k.resets * cycle);
            EXPECT_EQ(c->reset.holding_off(), k.resets);
            EXPECT_FALSE(read_waits()) << "the reopened port waits for its device";
            // The new device is the one read.
            card_sends({0x3B, static_cast<std::uint8_t>(cycle)});
            step(STEP_MS);
            EXPECT_EQ(to_net(), (bytes{0x3B, static_cast<std::uint8_t>(cycle)}));
            c->to_net_len = 0;
            step(600); // past the reset hold-off
            step(2000);
        }
        EXPECT_EQ(log.count("SYSERROR: uart_callback(): uart.cpp: "), 2);
    }
}

} // namespace
