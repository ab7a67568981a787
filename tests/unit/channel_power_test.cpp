// Switching a channel off and on, origin by origin, side by side: the lines
// driven, the flags left behind and the packets the server gets. The origins'
// own tests (command pipe, key pad, server packets) check how each is reached.
#include "service/channel_power.h"

#include "power_bench.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zel {
namespace {

using strings = std::vector<std::string>;
using types = std::vector<int>;

class ChannelPower : public test::power_bench {
  protected:
    void SetUp() override {
        power_bench::SetUp();
        link_ = peer_link();
        greet(link_);
        g_settings.dev_ch_en = 1;
    }
    void TearDown() override {
        g_settings.dev_ch_en = 0;
        power_bench::TearDown();
    }
    void clear() {
        log_->clear();
        gpio_->clear();
        peer_->clear_events();
    }

    // The writes of channel index's lines, with N in place of its number.
    strings lines_of(int index) {
        strings out;
        const std::string n = std::to_string(index);
        for (const std::string& w : writes())
            if (w.substr(1, n.size() + 1) == n + "=")
                out.push_back(w.substr(0, 1) + "N" + w.substr(1 + n.size()));
        return out;
    }
    // The slot's store key "S<index>_<what>".
    static std::string key(const char* what, int index) {
        char name[16];
        std::snprintf(name, sizeof name, "S%d_%s", index, what);
        return env(name);
    }

    net_dev* link_ = nullptr;
};

TEST_F(ChannelPower, EachOriginSwitchesOffAndOnAsItsRowSays) {
    const struct {
        power_origin from;
        off_source off_by;
        // Off.
        strings off_lines;
        int off_flag;
        int present_after_off; // the card was present before
        int powered_after_off;
        std::string online_after_off; // "S<N>_OL", "<unset>" when not written
        types off_reports;
        // On.
        strings on_lines; // at once; an announced on starts the reset sequence
        types on_reports;
        int notice_kept;
        int resetting;
    } rows[] = {
        {power_origin::pipe,
         off_source::pipe,
         {"PN=1", "RN=0"},
         0,
         0,
         0,
         "0",
         {11},
         {"PN=0", "PN=1", "RN=0"},
         {93, 10},
         0,
         1},
        {power_origin::keypad,
         off_source::keypad,
         {"PN=1", "RN=0"},
         1,
         0,
         0,
         "0",
         {11},
         {"PN=0", "PN=1", "RN=0"},
         {93, 10},
         1,
         1},
        // The server's off keeps sim_powered (keep-alives go on), the card
        // present and the online flag; its on powers the card and nothing else.
        {power_origin::server,
         off_source::server,
         {"PN=1", "RN=0"},
         1,
         1,
         1,
         "<unset>",
         {},
         {"PN=0"},
         {},
         0,
         0},
    };
    int index = 5;
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.from));
        // A channel of its own per row, its card present and powered.
        cli* c = channel(index, link_);
        c->server_disabled = r.from == power_origin::server ? 1 : 0;
        clear();

        channel_off(c, r.from);
        pump(50);
        EXPECT_EQ(lines_of(index), r.off_lines);
        EXPECT_EQ(c->off, r.off_flag);
        EXPECT_EQ(c->stats.off_by, r.off_by);
        EXPECT_EQ(c->sim_present, r.present_after_off);
        EXPECT_EQ(c->sim_powered, r.powered_after_off);
        EXPECT_EQ(key("OL", index), r.online_after_off);
        EXPECT_EQ(key("P", index), "0");
        EXPECT_EQ(report_types(c->id), r.off_reports);

        c->sim_present = 0; // the card is off: no keep-alive before the reports
        clear();
        channel_on(c, r.from);
        EXPECT_EQ(lines_of(index), r.on_lines);
        pump(300); // past the reset sequence's power-up
        EXPECT_EQ(c->off, 0);
        EXPECT_EQ(c->stats.off_by, off_source::none);
        EXPECT_EQ(c->sim_powered, 1);
        EXPECT_EQ(report_types(c->id), r.on_reports);
        EXPECT_EQ(c->enable_notice_pending, r.notice_kept);
        EXPECT_EQ(c->reset.holding_off(), r.resetting);
        EXPECT_EQ(key("P", index), "1");
        ++index;
    }
}

// A card switched off while its reset sequence runs stays off, whatever
// step the sequence was at: before its power-up, before its reset release,
// or waiting for the answer (the next try due). An answer that was already
// on its way does not bring the channel online, and switching on again
// starts a fresh sequence.
TEST_F(ChannelPower, SwitchingOffStopsARunningResetSequence) {
    const power_origin origins[] = {power_origin::pipe, power_origin::keypad,
                                    power_origin::server};
    const int off_after_ms[] = {100, 230, 600};
    int index = 1;
    for (const power_origin from : origins) {
        for (const int after : off_after_ms) {
            SCOPED_TRACE(std::to_string(static_cast<int>(from)) + " off " +
                         std::to_string(after) + " ms into the sequence");
            cli* c = channel(index, link_);
            handle_simrst(c);
            pump(after, 10);
            clear();
            if (from == power_origin::server)
                channel_disable(c, 1);
            else
                channel_off(c, from);
            pump(10000, 10);
            EXPECT_EQ(lines_of(index), (strings{"PN=1", "RN=0"}));
            EXPECT_EQ(key("P", index), "0");
            EXPECT_EQ(key("OL", index), "0");
            EXPECT_EQ(log_->count("sim resetting2"), 0) << log_->text();
            sim_detected(c); // an answer-to-reset read just after the switch-off
            EXPECT_EQ(c->sim_present, 0);
            EXPECT_EQ(log_->count("Inserted"), 0) << log_->text();
            EXPECT_EQ(key("OL", index), "0");

            clear();
            if (from == power_origin::server)
                channel_disable(c, 0);
            else
                channel_on(c, from);
            EXPECT_EQ(log_->count("cli" + std::to_string(c->id) + " sim resetting"), 1)
                << log_->text();
            EXPECT_EQ(c->reset.holding_off(), 1);
            pump(300, 10);
            EXPECT_EQ(lines_of(index), (strings{"PN=0", "PN=1", "RN=0", "PN=0", "RN=0", "RN=1"}));
            EXPECT_EQ(key("P", index), "1");
            sim_detected(c);
            EXPECT_EQ(c->sim_present, 1);
            EXPECT_EQ(key("OL", index), "1");
            ++index;
        }
    }
}

TEST_F(ChannelPower, ServerSwitchingNeedsItsSettingAndAnEarlierDisable) {
    cli* c = channel(5, link_);
    const struct {
        std::uint8_t dev_ch_en;
        std::uint8_t disabled_before;
        std::uint16_t arg;
        strings lines;
        int off;
        std::uint8_t disabled_after;
    } rows[] = {
        {0, 0, 1, {}, 0, 0},               // not allowed: nothing, not even recorded
        {1, 0, 0, {}, 0, 0},               // an enable without a disable: nothing
        {1, 0, 1, {"P5=1", "R5=0"}, 1, 1}, // disable
        {1, 1, 0x1ff, {}, 1, 0xff},        // again: lines already off; the low byte kept
        {1, 1, 0, {"P5=0"}, 0, 0},         // enable
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.arg);
        g_settings.dev_ch_en = r.dev_ch_en;
        c->server_disabled = r.disabled_before;
        clear();
        channel_disable(c, r.arg);
        EXPECT_EQ(writes(), r.lines);
        EXPECT_EQ(c->off, r.off);
        EXPECT_EQ(c->server_disabled, r.disabled_after);
    }
}

TEST_F(ChannelPower, PortBackResetsOnlyACardNotSwitchedOff) {
    const struct {
        power_origin off_by; // switched off by this origin first
        bool switched_off;
        bool resets;
    } rows[] = {
        {power_origin::pipe, false, true},
        {power_origin::pipe, true, false},
        {power_origin::keypad, true, false},
        {power_origin::server, true, false},
    };
    int index = 5;
    for (const auto& r : rows) {
        SCOPED_TRACE(index);
        cli* c = channel(index, link_);
        if (r.switched_off)
            channel_off(c, r.off_by);
        clear();
        channel_port_back(c);
        EXPECT_EQ(log_->count("sim resetting"), r.resets ? 1 : 0) << log_->text();
        EXPECT_EQ(c->reset.holding_off(), r.resets ? 1 : 0);
        ++index;
    }
}

} // namespace
} // namespace zel
