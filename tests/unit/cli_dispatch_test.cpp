// Server commands that change nothing cost nothing: a repeated disable or
// enable and a reset inside the reset hold-off make no GPIO or store round
// trip, while what they are seen to do (log lines, the hold-off) stays.
// Packets are handed to dispatch_packet as the link would after receiving them.
#include "power_bench.h"
#include "service/cli_dispatch.h"
#include "service/cli_packet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zel {
namespace {

using strings = std::vector<std::string>;

class Dispatch : public test::power_bench {
  protected:
    void SetUp() override {
        power_bench::SetUp();
        link_ = peer_link();
        c_ = channel(5, link_); // id 1005
        g_settings.dev_ch_en = 1;
        clear();
    }
    void TearDown() override {
        g_settings.dev_ch_en = 0;
        power_bench::TearDown();
    }

    // A server packet for channel 5, signed with its key.
    void receive(msg_type type, std::uint16_t arg = 0) {
        seal_args a{};
        a.id = c_->id;
        a.key = "729";
        a.type = type;
        a.seq = 77;
        a.arg = arg;
        sealed_packet p;
        ASSERT_GT(seal_packet(p, a), 0);
        dispatch_packet(link_, {p.bytes.data(), static_cast<std::size_t>(p.len)}, timer_now_us());
    }
    void clear() {
        log_->clear();
        gpio_->clear();
    }
    // Marks the slot state keys so that a write to them shows.
    static void mark_state_keys() {
        ::setenv("S5_P", "untouched", 1);
        ::setenv("S5_OL", "untouched", 1);
    }

    net_dev* link_ = nullptr;
    cli* c_ = nullptr;
};

TEST_F(Dispatch, RepeatedDisableOrEnableMakesNoRoundTrip) {
    receive(msg_type::MSG_CHANNEL_DISABLE, 1);
    EXPECT_EQ(writes(), (strings{"P5=1", "R5=0"}));
    EXPECT_EQ(env("S5_P"), "0");

    struct row {
        std::uint16_t arg;
        strings lines; // written by this command
    };
    const row rows[] = {
        {1, {}},               // again: the lines are off already
        {300, {}},             // any non-zero value disables
        {0, {"P5=0"}},         // enable
        {0, {}},               // again: nothing to switch on
        {1, {"P5=1", "R5=0"}}, // the lines were driven since: done again
        {1, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.arg);
        clear();
        mark_state_keys();
        receive(msg_type::MSG_CHANNEL_DISABLE, r.arg);
        EXPECT_EQ(writes(), r.lines);
        EXPECT_EQ(env("S5_P"), r.lines.empty() ? "untouched" : (r.arg != 0 ? "0" : "1"));
        EXPECT_EQ(c_->off, r.arg != 0 ? 1 : 0);
    }
}

TEST_F(Dispatch, DisableAfterTheLinesWereDrivenIsDoneAgain) {
    receive(msg_type::MSG_CHANNEL_DISABLE, 1);
    // A reset powers the card up again (it does not look at the disable).
    receive(msg_type::MSG_RESET_SIM);
    pump(600);
    clear();
    receive(msg_type::MSG_CHANNEL_DISABLE, 1);
    EXPECT_EQ(writes(), (strings{"P5=1", "R5=0"}));
    // A disable whose line writes could not be made (the driver was gone) is
    // done again by the next one. (A write the driver takes and refuses is
    // only logged, when its reply comes: the writer does not wait for it.)
    clear();
    receive(msg_type::MSG_RESET_SIM);
    pump(600);
    gpio_.reset();
    receive(msg_type::MSG_CHANNEL_DISABLE, 1);
    EXPECT_EQ(c_->disabled_lines, 0);
    gpio_ = std::make_unique<test::fake_gpio>(root_.path(),
                                              []() -> std::int64_t { return test::bench_now_ms(); });
    pump(1000); // reopened
    clear();
    receive(msg_type::MSG_CHANNEL_DISABLE, 1);
    EXPECT_EQ(writes(), (strings{"P5=1", "R5=0"}));
}

TEST_F(Dispatch, ResetInsideTheHoldOffOnlyLogsAndExtendsIt) {
    receive(msg_type::MSG_RESET_SIM);
    EXPECT_EQ(writes(), (strings{"P5=1", "R5=0"}));
    EXPECT_EQ(env("S5_OL"), "0");
    // 100 more within the hold-off, 4 ms apart: no line or store work, each logged.
    clear();
    mark_state_keys();
    for (int i = 0; i < 100; ++i) {
        receive(msg_type::MSG_RESET_SIM);
        pump(4);
    }
    EXPECT_EQ(log_->count(": cli1005 sim resetting"), 100);
    EXPECT_EQ(env("S5_OL"), "untouched");
    // The one power cycle goes on: power on at 200 ms, reset released at 250 ms.
    EXPECT_EQ(writes(), (strings{"P5=0", "R5=0", "R5=1"}));
    EXPECT_EQ(env("S5_P"), "1");
    // The hold-off ends 500 ms after the last request, not before.
    EXPECT_EQ(c_->resetting, 1);
    pump(490);
    EXPECT_EQ(c_->resetting, 1);
    pump(20);
    EXPECT_EQ(c_->resetting, 0);
}

} // namespace
} // namespace zel
