// Server commands that change nothing cost nothing: a repeated disable or
// enable and a reset inside the reset hold-off make no GPIO or store round
// trip, while what they are seen to do (log lines, the hold-off) stays.
// Packets are handed to dispatch_packet as the link would after receiving them.
#include "power_bench.h"
#include "proto/cli_packet.h"
#include "service/cli_dispatch.h"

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
    EXPECT_EQ(log_->count(": cli1005 sim resetting"), 1);
    // 7 more within the hold-off, 4 ms apart: no line or store work, each
    // logged (their lines counted, as they come within a second).
    clear();
    mark_state_keys();
    for (int i = 0; i < 7; ++i) {
        receive(msg_type::MSG_RESET_SIM);
        pump(4);
    }
    EXPECT_EQ(env("S5_OL"), "untouched");
    EXPECT_EQ(c_->stats.refused, 0u);
    // The hold-off ends 500 ms after the last request, not before.
    EXPECT_EQ(c_->reset.holding_off(), 1);
    pump(490);
    EXPECT_EQ(c_->reset.holding_off(), 1);
    pump(20);
    EXPECT_EQ(c_->reset.holding_off(), 0);
    // The one power cycle went on: power on at 200 ms, reset released at 250 ms.
    EXPECT_EQ(writes(), (strings{"P5=0", "R5=0", "R5=1"}));
    EXPECT_EQ(env("S5_P"), "1");
    pump(600);
    EXPECT_EQ(log_->count("7 more line(s) like \"cli1005 sim resetting\" left out"), 1)
        << log_->text();
}

// Floods of the costly requests, signed as a real server signs them: per
// channel and type 8 at once and then 4 a second are carried out, the rest
// refused, counted and logged once a second. Another channel's requests meanwhile
// are all carried out.
TEST_F(Dispatch, CostlyRequestFloodsAreRefusedBeyondTheChannelsLimit) {
    greet(link_);
    cli* other = channel(6, link_); // id 1006
    const struct {
        msg_type type;
        bool alternate; // arg 1 and 0 in turn
    } rows[] = {
        {msg_type::MSG_RESET_SIM, false},
        {msg_type::MSG_CHANNEL_DISABLE, true},
        {msg_type::MSG_NET_CHECK, false},
        {msg_type::MSG_STATE_QUERY, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.type));
        pump(3000); // every limit back at its full burst
        const std::uint32_t accepted0 = c_->stats.server_packets;
        const std::uint32_t refused0 = c_->stats.refused;
        const std::uint32_t other0 = other->stats.server_packets;
        clear();
        // 2000 in 2 s, 1 ms apart, and one every 250 ms for the other channel.
        for (int i = 0; i < 2000; ++i) {
            receive(r.type, r.alternate ? static_cast<std::uint16_t>(i % 2 == 0) : 0);
            if (i % 250 == 0) {
                std::swap(c_, other);
                receive(r.type, 0);
                std::swap(c_, other);
            }
            pump(1);
        }
        // 8 at once, then one every 250 ms: at 250, 500, ... 1750 ms.
        const std::uint32_t accepted = c_->stats.server_packets - accepted0;
        EXPECT_EQ(accepted, 8u + 7u);
        EXPECT_EQ(c_->stats.refused - refused0, 2000u - accepted);
        EXPECT_EQ(other->stats.server_packets - other0, 8u);
        EXPECT_EQ(other->stats.refused, 0u);
        const std::string line = "cli5 type=" + std::to_string(static_cast<int>(r.type)) +
                                 " refused: more than 4 a second";
        EXPECT_EQ(log_->count(": " + line), 2) << log_->text(); // at 8 ms and a second later
        pump(1100);
        // The count lines quote the start of the line.
        EXPECT_EQ(log_->count("line(s) like \"" + line.substr(0, 20)), 2) << log_->text();
    }
}

// What a real server does never comes near the limits.
TEST_F(Dispatch, ARealServersRequestsAreNeverRefused) {
    greet(link_);
    for (int t = 0; t < 20000; t += 100) {
        if (t % 400 == 0)
            receive(msg_type::MSG_RESET_SIM); // every 400 ms, keeping the hold-off
        if (t % 1000 == 0)
            receive(msg_type::MSG_STATE_QUERY);
        if (t % 2000 == 0)
            receive(msg_type::MSG_CHANNEL_DISABLE, 1);
        if (t % 2000 == 1000)
            receive(msg_type::MSG_CHANNEL_DISABLE, 0);
        if (t % 500 == 0)
            receive(msg_type::MSG_NET_CHECK);
        pump(100);
    }
    // A burst after a quiet spell: 8 state queries and 8 resets at once.
    pump(3000);
    for (int i = 0; i < 8; ++i) {
        receive(msg_type::MSG_STATE_QUERY);
        receive(msg_type::MSG_RESET_SIM);
    }
    EXPECT_EQ(c_->stats.refused, 0u);
    EXPECT_EQ(log_->count("refused"), 0);
}

} // namespace
} // namespace zel
