// The SIM reset and power sequence on a hand-set clock, with every line write
// recorded by a fake GPIO driver together with the clock's reading.
#include "service/sim_reset.h"

#include "gpio_fake.h"
#include "runtime/app.h"
#include "runtime/log_limit.h"
#include "runtime/syscfg.h"
#include "runtime/timer.h"
#include "service/cli.h"
#include "service/cli_channel.h"
#include "service/cli_net_dev.h"
#include "service/cli_relay.h"
#include "service/cli_report.h"
#include "service/gpio.h"
#include "service/ring.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using zel::test::fake_gpio;

constexpr std::int64_t T0_MS = 500000; // the clock's reading when a test begins
std::atomic<std::int64_t> g_now_ms{T0_MS};

void fake_clock(struct timespec* now) {
    const std::int64_t ms = g_now_ms.load();
    now->tv_sec = static_cast<time_t>(ms / 1000);
    now->tv_nsec = static_cast<long>(ms % 1000) * 1000000;
}

// Milliseconds since the test began, stamped on each GPIO request.
std::int64_t test_ms() {
    return g_now_ms.load() - T0_MS;
}

// Channels and links live until the process ends, as in the service; plain
// globals (never destroyed) keep them reachable for the leak checker.
zel::cli* g_channels[64];
int g_channel_count;
zel::net_dev* g_links[64];
int g_link_count;

void no_op(void*) {}

constexpr std::uint32_t PWD = 0x10000005;
constexpr std::uint32_t RST = 0x10000025;

struct line_write {
    std::int64_t at_ms;
    std::uint32_t line;
    int level;
    bool operator==(const line_write&) const = default;
};

std::ostream& operator<<(std::ostream& os, const line_write& w) {
    return os << "{" << w.at_ms << " ms, " << (w.line == PWD ? "PWD" : "RST") << "=" << w.level
              << "}";
}

class SimReset : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("ZEL_SIM_ROOT", root_.path().c_str(), 1);
        zel::syscfg_reset_for_tests();
        g_now_ms = T0_MS;
        zel::timer_set_clock(fake_clock);
        zel::log_limit_reset_for_tests();
        drv_ = std::make_unique<fake_gpio>(root_.path(), test_ms);
        ASSERT_GE(zel::gpio_init(), 0);
        c_ = zel::cli_alloc(5, 2, "729", nullptr); // id 2005
        ASSERT_NE(c_, nullptr);
        ASSERT_LT(g_channel_count, 64);
        g_channels[g_channel_count++] = c_;
        zel::sim_reset_init(c_);
        c_->pwd_pin = PWD;
        c_->rst_pin = RST;
        log_.clear();
    }
    void TearDown() override {
        zel::log_limit_reset_for_tests();
        zel::timer_reset_for_tests();
        zel::timer_set_clock(nullptr);
        zel::gpio_reset_for_tests();
        drv_.reset();
        for (int fd : fds_)
            ::close(fd);
        for (const char* k : {"S5_OL", "S5_P"})
            ::unsetenv(k);
        ::unsetenv("ZEL_SIM_ROOT");
        zel::syscfg_reset_for_tests();
    }

    // Steps the clock 1 ms at a time up to at_ms after the start, running a
    // loop turn each time (the timers, and the driver's replies). The driver
    // takes in the line writes made so far before each step, so that each is
    // stamped with the time it was made.
    void run_until(std::int64_t at_ms) {
        while (test_ms() < at_ms) {
            if (drv_)
                drv_->settle();
            ++g_now_ms;
            zel::app_run_once(0);
        }
    }

    std::vector<line_write> writes() {
        std::vector<line_write> out;
        for (const auto& op : drv_->writes())
            out.push_back({op.at_ms, op.line, op.value});
        return out;
    }

    static std::string key(const char* k) {
        const char* v = std::getenv(k);
        return v != nullptr ? v : "<unset>";
    }

    // Gives the channel a UDP link to a loopback socket of the test; returns
    // that socket, where the channel's packets arrive.
    int attach_link() {
        const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
        auto* link = static_cast<zel::net_dev*>(std::calloc(1, sizeof(zel::net_dev)));
        if (g_link_count < 64)
            g_links[g_link_count++] = link;
        link->fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        link->server_addr = addr;
        link->server_addr_len = sizeof addr;
        zel::timer_setup(&link->watchdog, zel::timing_ms(zel::T_LINK_WATCHDOG), link, no_op,
                         "net_dev_change_local_port");
        link->send_budget = zel::SEND_BUDGET;
        c_->link = link;
        fds_.push_back(server);
        fds_.push_back(link->fd);
        return server;
    }

    static int received(int server) {
        int n = 0;
        char buf[2048];
        while (::recv(server, buf, sizeof buf, MSG_DONTWAIT) >= 0)
            ++n;
        return n;
    }

    static bool empty(const zel::resend_slots& slots) { return zel::resend_slots_busy(slots) == 0; }
    static bool empty(const zel::recv_window& window) { return window.count == 0; }

    zel::test::temp_dir root_;
    zel::test::log_capture log_;
    std::unique_ptr<fake_gpio> drv_;
    zel::cli* c_ = nullptr;
    std::vector<int> fds_;
};

// The sequence's periods.
constexpr std::int64_t POWER_ON = zel::timing_ms(zel::T_POWER_ON);
constexpr std::int64_t RESET_RELEASE = zel::timing_ms(zel::T_RESET_RELEASE);
constexpr std::int64_t HOLD_OFF = zel::timing_ms(zel::T_RESET_HOLD_OFF);
constexpr std::int64_t ATR_WAIT = zel::timing_ms(zel::T_ATR_WAIT);

// One power cycle starting at t: power off with reset asserted, power on
// POWER_ON later, reset released RESET_RELEASE after that.
void power_cycle(std::vector<line_write>& w, std::int64_t t) {
    w.push_back({t, PWD, 1});
    w.push_back({t, RST, 0});
    w.push_back({t + POWER_ON, PWD, 0});
    w.push_back({t + POWER_ON, RST, 0});
    w.push_back({t + POWER_ON + RESET_RELEASE, RST, 1});
}

class SimResetUnanswered : public SimReset,
                           public ::testing::WithParamInterface<fake_gpio::mode> {};

TEST_P(SimResetUnanswered, FourPowerUpsThenGivesUpPowered) {
    drv_->set_mode(GetParam()); // failing line writes do not stop the sequence
    c_->off = 1;                // the sequence does not look at the off flag
    zel::handle_simrst(c_);
    EXPECT_EQ(key("S5_OL"), "0");
    EXPECT_EQ(key("S5_P"), "0");
    EXPECT_EQ(c_->reset.holding_off(), 1);
    EXPECT_EQ(c_->reset.tries_left(), 4);

    run_until(HOLD_OFF - 1);
    EXPECT_EQ(c_->reset.holding_off(), 1);
    run_until(HOLD_OFF);
    EXPECT_EQ(c_->reset.holding_off(), 0);
    EXPECT_EQ(c_->sim_powered, 1);
    EXPECT_EQ(key("S5_P"), "1");
    run_until(ATR_WAIT);
    EXPECT_EQ(c_->reset.tries_left(), 3);
    EXPECT_EQ(c_->sim_powered, 0);
    run_until(4 * ATR_WAIT - 1);
    EXPECT_EQ(c_->reset.tries_left(), 1);
    run_until(4 * ATR_WAIT);
    EXPECT_EQ(c_->reset.tries_left(), 0);
    run_until(6 * ATR_WAIT);

    std::vector<line_write> expected;
    for (std::int64_t i = 0; i < 4; ++i)
        power_cycle(expected, i * ATR_WAIT);
    EXPECT_EQ(writes(), expected);
    EXPECT_EQ(c_->sim_present, 0);
    EXPECT_EQ(c_->sim_powered, 1);
    EXPECT_EQ(c_->reset.holding_off(), 0);
    EXPECT_EQ(key("S5_OL"), "0");
    EXPECT_EQ(key("S5_P"), "1");
    EXPECT_EQ(log_.count("  handle_simrst(): sim_reset.cpp: "), 1);
    EXPECT_EQ(log_.count(": cli2005 sim resetting"), 4);
    EXPECT_EQ(log_.count("  handle_simrst2(): sim_reset.cpp: "), 3);
    EXPECT_EQ(log_.count(": cli2005 sim resetting2"), 3);
    EXPECT_EQ(log_.count("Inserted"), 0);
    EXPECT_EQ(zel::timers_run(), -1) << "a sequence timer is still armed";
}

INSTANTIATE_TEST_SUITE_P(Driver, SimResetUnanswered,
                         ::testing::Values(fake_gpio::mode::answer, fake_gpio::mode::fail));

TEST_F(SimReset, FailingLinesAreLoggedByTheWriter) {
    drv_->set_mode(fake_gpio::mode::fail);
    zel::handle_simrst(c_);
    run_until(300);
    EXPECT_EQ(log_.count("  SYSERROR: write_gpio(): gpio.cpp: "), 5);
}

// A card answering after the first or the second power-up.
class SimResetAnswered : public SimReset,
                         public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(SimResetAnswered, TheAnswerEndsTheSequence) {
    const auto [answer_ms, retries] = GetParam();
    const int server = attach_link();
    zel::handle_simrst(c_);
    run_until(answer_ms);
    received(server);
    zel::sim_detected(c_);
    EXPECT_EQ(c_->sim_present, 1);
    EXPECT_EQ(c_->reset.tries_left(), 0);
    EXPECT_EQ(key("S5_OL"), "1");
    EXPECT_EQ(received(server), 1) << "one keep-alive at once";
    EXPECT_EQ(log_.count("  sim_detected(): sim_reset.cpp: "), 1);
    EXPECT_EQ(log_.count(": SIM2005 Inserted"), 1);
    EXPECT_EQ(log_.count(": cli2005 sim resetting2"), retries);
    const std::string text = log_.text();
    EXPECT_LT(text.rfind("sim resetting"), text.find("Inserted"));

    run_until(12000);
    std::vector<line_write> expected;
    for (int i = 0; i <= retries; ++i)
        power_cycle(expected, ATR_WAIT * i);
    EXPECT_EQ(writes(), expected);
    EXPECT_EQ(c_->sim_present, 1);
    EXPECT_EQ(c_->sim_powered, 1);

    // A second answer-to-reset changes nothing.
    log_.clear();
    received(server);
    zel::sim_detected(c_);
    EXPECT_EQ(c_->sim_present, 1);
    EXPECT_EQ(key("S5_OL"), "1");
    EXPECT_EQ(log_.text(), "");
    EXPECT_EQ(received(server), 0);
}

INSTANTIATE_TEST_SUITE_P(AnswerAt, SimResetAnswered,
                         ::testing::Values(std::make_tuple(300, 0), std::make_tuple(2300, 1)));

TEST_F(SimReset, RequestsDuringTheHoldOffAreMerged) {
    zel::handle_simrst(c_);
    run_until(100);
    zel::handle_simrst(c_);
    run_until(100 + HOLD_OFF - 1);
    EXPECT_EQ(c_->reset.holding_off(), 1);
    run_until(100 + HOLD_OFF);
    EXPECT_EQ(c_->reset.holding_off(), 0);
    run_until(1000);
    std::vector<line_write> expected;
    power_cycle(expected, 0);
    EXPECT_EQ(writes(), expected);
    // One line a second: the second request's is counted, and the count
    // written once the second is over.
    EXPECT_EQ(log_.count(": cli2005 sim resetting"), 1);
    run_until(1100);
    EXPECT_EQ(log_.count("  handle_simrst(): sim_reset.cpp: "), 2);
    EXPECT_EQ(log_.count("1 more line(s) like \"cli2005 sim resetting\" left out"), 1)
        << log_.text();
}

// A server that asks for resets without pause gets one line a second for
// them, each with the count of the lines left out, not a line a request.
TEST_F(SimReset, ResetFloodWritesOneLineASecond) {
    for (int t = 0; t < 3000; t += 2) {
        run_until(t);
        zel::handle_simrst(c_);
    }
    run_until(4200);
    EXPECT_EQ(log_.count("  handle_simrst(): sim_reset.cpp: "), 6) << log_.text();
    EXPECT_EQ(log_.count(": cli2005 sim resetting") - log_.count("resetting2"), 3);
    EXPECT_EQ(log_.count("499 more line(s) like \"cli2005 sim resetting\" left out"), 3)
        << log_.text();
    EXPECT_EQ(c_->stats.resets, 1u) << "the flood kept the hold-off: one sequence";
}

TEST_F(SimReset, RequestsEvery400MsKeepTheHoldOff) {
    for (int t : {0, 400, 800, 1200}) {
        run_until(t);
        zel::handle_simrst(c_);
        EXPECT_EQ(c_->reset.holding_off(), 1);
    }
    run_until(1699);
    EXPECT_EQ(c_->reset.holding_off(), 1);
    EXPECT_EQ(c_->reset.tries_left(), 4);
    run_until(1700);
    EXPECT_EQ(c_->reset.holding_off(), 0);
    zel::handle_simrst(c_); // now a new sequence starts
    run_until(1950);
    std::vector<line_write> expected;
    power_cycle(expected, 0);
    power_cycle(expected, 1700);
    EXPECT_EQ(writes(), expected);
}

TEST_F(SimReset, ResetReleasesQueuedPacketsAndBuffers) {
    const int server = attach_link();
    c_->sim_present = 1;
    c_->sim_powered = 1;
    zel::keepAlive(c_); // sends, and queues its repeat
    const std::uint8_t card[] = {0x3B, 0x9F, 0x95};
    zel::send_uart_msg(c_, card);
    ASSERT_FALSE(empty(c_->resend_list));
    for (std::uint32_t seq : {7u, 8u, 9u})
        zel::msg_create(c_, seq);
    c_->to_net[0] = 0x3B;
    c_->to_net[479] = 0x90;
    c_->to_net_len = 480;
    zel::ring_put(&c_->to_sim, 0xA0);
    zel::ring_put(&c_->to_sim, 0xA4);
    EXPECT_EQ(received(server), 2);

    zel::handle_simrst(c_);
    EXPECT_TRUE(empty(c_->resend_list));
    EXPECT_TRUE(empty(c_->recv_list));
    EXPECT_EQ(c_->to_net_len, 0);
    for (std::uint8_t b : c_->to_net)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(zel::ring_count(&c_->to_sim), 0);
    EXPECT_EQ(c_->sim_present, 0);

    run_until(3000);
    EXPECT_EQ(received(server), 0) << "no repeat after the reset";
}

} // namespace

// The GPIO driver goes away while three channels run their reset sequences
// and comes back later: channel 5 is on, 6 switched off by the key pad and 7
// by the command pipe while it was away. A sequence whose last power-up the
// driver never saw does not give up for good: channel 5 gets a new sequence
// once the driver is back (at once, should it be back before the sequence
// gives up) and its card comes online; the switched-off channels stay as
// they are. A driver back before the last power-up changes nothing.
namespace {

constexpr std::uint32_t PWD6 = 0x10000006;
constexpr std::uint32_t PWD7 = 0x10000007;

struct away_case {
    const char* name;
    std::int64_t gone_ms; // the driver goes away (before the sequences start at 0: -1)
    std::int64_t back_ms; // a driver listens again; reopened within the next second
    bool reset_again;     // channel 5 gets a new sequence
};

class SimResetDriverAway : public SimReset, public ::testing::WithParamInterface<away_case> {
  protected:
    void SetUp() override {
        SimReset::SetUp();
        zel::channel_table_clear();
        zel::gpio_set_hooks({zel::sim_reset_driver_back});
        zel::channel_register(5, c_);
        for (int index : {6, 7}) {
            zel::cli* c = zel::cli_alloc(index, 2, "729", nullptr);
            ASSERT_NE(c, nullptr);
            ASSERT_LT(g_channel_count, 64);
            g_channels[g_channel_count++] = c;
            zel::sim_reset_init(c);
            c->pwd_pin = 0x10000000 + static_cast<std::uint32_t>(index);
            c->rst_pin = 0x10000020 + static_cast<std::uint32_t>(index);
            zel::channel_register(index, c);
            others_.push_back(c);
        }
    }
    void TearDown() override {
        zel::gpio_set_hooks({nullptr});
        zel::channel_table_clear();
        for (const char* k : {"S6_OL", "S6_P", "S7_OL", "S7_P"})
            ::unsetenv(k);
        SimReset::TearDown();
    }
    // The writes of the power line of channel 5 (or another line).
    std::vector<std::int64_t> power_writes(std::uint32_t line = PWD) {
        std::vector<std::int64_t> at;
        for (const auto& op : drv_->writes())
            if (op.line == line)
                at.push_back(op.at_ms);
        return at;
    }

    std::vector<zel::cli*> others_;
};

TEST_P(SimResetDriverAway, ChannelsNotSwitchedOffAreResetWhenTheDriverIsBack) {
    const away_case& t = GetParam();
    if (t.gone_ms < 0)
        drv_.reset();
    zel::handle_simrst(c_);
    for (zel::cli* c : others_)
        zel::handle_simrst(c);
    run_until(t.gone_ms < 0 ? 500 : t.gone_ms);
    if (t.gone_ms >= 0)
        drv_.reset();
    run_until(600);
    others_[0]->off = 1;                              // key pad
    others_[1]->stats.off_by = zel::off_source::pipe; // "SOFF7"
    run_until(t.back_ms);
    drv_ = std::make_unique<fake_gpio>(root_.path(), test_ms);
    run_until(t.back_ms + 1001);
    EXPECT_EQ(log_.count(" reopened"), 1);
    run_until(std::max<std::int64_t>(8000, t.back_ms + 1001) + 300);

    const std::vector<std::int64_t> again = power_writes();
    if (!t.reset_again) {
        EXPECT_EQ(c_->reset.tries_left(), 0);
        // Only the power-ups after the return, none after 8 s.
        for (std::int64_t at : again)
            EXPECT_LT(at, 8000);
        EXPECT_EQ(log_.count("resetting again"), 0);
        return;
    }
    ASSERT_FALSE(again.empty());
    const std::int64_t from = again.front();
    std::vector<line_write> expected;
    power_cycle(expected, from);
    std::vector<line_write> got;
    for (const line_write& w : writes())
        if ((w.line == PWD || w.line == RST) && w.at_ms >= from && w.at_ms < from + 300)
            got.push_back(w);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(c_->reset.tries_left(), 4);
    EXPECT_EQ(log_.count(": cli2005 last power-up missed while the GPIO driver was away, "
                         "resetting again"),
              1);
    // Through the driver's hook when the sequence gave up before it was back.
    EXPECT_EQ(log_.count(": GPIO driver back: 1 channel(s) reset again"), t.back_ms > 8000 ? 1 : 0);
    // The card answers the new sequence.
    zel::sim_detected(c_);
    EXPECT_EQ(c_->sim_present, 1);
    EXPECT_EQ(key("S5_OL"), "1");
    EXPECT_EQ(c_->reset.owed(), 0);
    // The channels switched off meanwhile were not powered up again.
    EXPECT_TRUE(power_writes(PWD6).empty());
    EXPECT_TRUE(power_writes(PWD7).empty());
    for (zel::cli* c : others_) {
        EXPECT_EQ(c->reset.owed(), 0);
        EXPECT_EQ(c->reset.tries_left(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Driver, SimResetDriverAway,
    ::testing::Values(away_case{"GoneBeforeTheStartBackAt10s", -1, 10000, true},
                      away_case{"GoneAt1sBackDuringTheLastPowerUp", 1000, 6100, true},
                      away_case{"GoneAt1sBackBeforeTheLastPowerUp", 1000, 4100, false}),
    [](const ::testing::TestParamInfo<away_case>& p) { return std::string(p.param.name); });

} // namespace
