// The key pad on a hand-set clock: key levels set in a fake GPIO driver, one
// scan per 20 ms of clock, and every line write recorded.
#include "service/simkey.h"

#include "power_bench.h"
#include "runtime/timer.h"
#include "service/cli.h"
#include "service/gpio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace zel {
namespace {

using strings = std::vector<std::string>;

// Key lines as the appliance simulator numbers them: up = 201 ... enter = 209.
constexpr std::uint32_t KEY_LINE0 = 201;
constexpr const char* KEY_VARS[KEY_COUNT][2] = {
    {"KEY_U", "201"}, {"KEY_D", "0xCA"}, {"KEY_L", "0313"}, {"KEY_R", "204"},     {"KEY_1", "205"},
    {"KEY_2", "206"}, {"KEY_3", "207"},  {"KEY_4", "208"},  {"KEY_ENTER", "209"},
};

// "L5=1": channel 5's LED line written with 1.
std::string led(int index, int level) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "L%d=%d", index, level);
    return buf;
}

// The key pad lives through its timers; a plain global (never destroyed)
// keeps it reachable for the leak checker.
simkey* g_pads[32];
std::size_t g_pad_count;

class KeyPad : public test::power_bench {
  protected:
    void SetUp() override {
        power_bench::SetUp();
        for (const auto& kv : KEY_VARS)
            ::setenv(kv[0], kv[1], 1);
    }
    void TearDown() override {
        for (const auto& kv : KEY_VARS)
            ::unsetenv(kv[0]);
        power_bench::TearDown();
    }

    simkey* make_pad() {
        simkey* k = dev_create();
        g_pads[g_pad_count++ % std::size(g_pads)] = k;
        clear();
        return k;
    }
    void clear() {
        log_->clear();
        gpio_->clear();
        if (peer_)
            peer_->clear_events();
    }
    // Sets the key's level, then lets the given number of 20 ms scans pass.
    void press(int key, int scans) {
        gpio_->set_level(KEY_LINE0 + static_cast<std::uint32_t>(key), 0);
        pump(20 * scans);
    }
    void release(int key, int scans) {
        gpio_->set_level(KEY_LINE0 + static_cast<std::uint32_t>(key), 1);
        pump(20 * scans);
    }
    // Holds the key for just the scans it needs to act (arrows two, number
    // keys and enter three), then lifts it without a further scan: the clock
    // stands at the action.
    void act(int key) {
        press(key, key <= KEY_RIGHT ? 2 : 3);
        gpio_->set_level(KEY_LINE0 + static_cast<std::uint32_t>(key), 1);
    }
    // One key action: act, then the three released scans that end the press,
    // so that the next press of the same key is a new one.
    void tap(int key) {
        act(key);
        pump(20 * 3);
    }
    std::vector<std::uint32_t> reads() {
        std::vector<std::uint32_t> out;
        for (const auto& op : gpio_->ops())
            if (op.request == 0)
                out.push_back(op.line);
        return out;
    }
    // Position of the text in the log, for order checks.
    std::size_t at(const std::string& text) { return log_->text().find(text); }
};

TEST_F(KeyPad, CreationReadsTheKeyLinesAndStartsTheScan) {
    ::unsetenv("KEY_ENTER"); // not configured: line 0
    simkey* k = make_pad();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->key_pin,
              (std::array<std::uint32_t, KEY_COUNT>{201, 202, 203, 204, 205, 206, 207, 208, 0}));
    EXPECT_EQ(k->key_detecting.period_ms, static_cast<std::uint32_t>(timing_ms(T_KEY_SCAN)));
    EXPECT_NE(k->key_detecting.firing, nullptr);
    EXPECT_EQ(k->key_released.period_ms, static_cast<std::uint32_t>(timing_ms(T_KEY_RELEASE)));
    EXPECT_EQ(k->key_released.firing, nullptr);

    pump(timing_ms(T_KEY_SCAN) - 1);
    EXPECT_TRUE(reads().empty());
    pump(1);
    EXPECT_EQ(reads(), (std::vector<std::uint32_t>{201, 202, 203, 204, 205, 206, 207, 208, 0}));
    pump(20 * 50);
    EXPECT_EQ(reads().size(), 51u * KEY_COUNT); // for good, one scan every 20 ms
    EXPECT_EQ(log_->text(), "");
}

TEST_F(KeyPad, ArrowActsOnceOnItsSecondScan) {
    for (int i = 1; i <= 4; ++i)
        channel(i);
    make_pad();
    press(KEY_UP, 1);
    EXPECT_EQ(log_->count("key up"), 0);
    press(KEY_UP, 1);
    EXPECT_EQ(log_->count("  handle_key_up(): simkey.cpp: "), 1);
    EXPECT_EQ(log_->count(": key up, row=0 col=0"), 1); // a new selection shows row 0
    press(KEY_UP, 8);                                   // held 200 ms in all
    EXPECT_EQ(log_->count("key up"), 1);

    // Released for 20 or 40 ms: the same press goes on.
    release(KEY_UP, 1);
    press(KEY_UP, 3);
    release(KEY_UP, 2);
    press(KEY_UP, 3);
    EXPECT_EQ(log_->count("key up"), 1);

    // Released for 60 ms: a new press, acting on its second scan.
    release(KEY_UP, 3);
    press(KEY_UP, 1);
    EXPECT_EQ(log_->count("key up"), 1);
    press(KEY_UP, 1);
    EXPECT_EQ(log_->count(": key up, row=15 col=0"), 1);
    EXPECT_EQ(log_->count("key up"), 2);
}

TEST_F(KeyPad, NumberKeyActsOnItsThirdScanAndArrowsComeFirst) {
    for (int i = 1; i <= 8; ++i)
        channel(i);
    make_pad();
    tap(KEY_DOWN);
    clear();

    press(KEY_NUM1, 2);
    EXPECT_EQ(log_->count("POWER"), 0);
    press(KEY_NUM1, 1);
    EXPECT_EQ(log_->count(": id:1001 POWER_OFF"), 1);
    press(KEY_NUM1, 10);
    EXPECT_EQ(log_->count("POWER"), 1);
    release(KEY_NUM1, 3);

    // An arrow and 1 pressed together: only the arrow acts (down moves to
    // row 1, whose channels 5 to 8 exist, so a stray toggle would show).
    gpio_->set_level(KEY_LINE0 + KEY_NUM1, 0);
    press(KEY_DOWN, 10);
    EXPECT_EQ(log_->count(": key down, row=1 col=0"), 1);
    EXPECT_EQ(log_->count("POWER"), 1);
}

// Keys held together: which one acts is decided by the key pad's order (the
// arrows, then 1 to 4, then enter) and by which keys keep the later ones quiet
// while held (the arrows). Each key goes down at its scan and stays down.
struct held_keys_case {
    const char* what;
    std::vector<std::pair<int, int>> keys; // key, scan at which it goes down
    int scans;
    std::vector<std::pair<const char*, int>> logged; // text, times
};

class KeyPadOrder : public KeyPad, public ::testing::WithParamInterface<held_keys_case> {};

TEST_P(KeyPadOrder, KeysHeldTogether) {
    const held_keys_case& c = GetParam();
    SCOPED_TRACE(c.what);
    for (int i = 1; i <= 4; ++i)
        channel(i);
    make_pad();
    tap(KEY_DOWN); // selects row 0, channels 1 to 4
    clear();
    for (int scan = 0; scan < c.scans; ++scan) {
        for (const auto& [key, at] : c.keys)
            if (at == scan)
                gpio_->set_level(KEY_LINE0 + static_cast<std::uint32_t>(key), 0);
        pump(20);
    }
    for (const auto& [text, times] : c.logged)
        EXPECT_EQ(log_->count(text), times) << text << "\n" << log_->text();
}

INSTANTIATE_TEST_SUITE_P(
    KeyPad, KeyPadOrder,
    ::testing::Values(held_keys_case{"an arrow held on quiets the arrows after it",
                                     {{KEY_UP, 0}, {KEY_DOWN, 1}},
                                     5,
                                     {{"key up", 1}, {"key down", 0}}},
                      held_keys_case{"an arrow held on leaves the arrows before it free",
                                     {{KEY_DOWN, 0}, {KEY_UP, 1}},
                                     5,
                                     {{"key down", 1}, {"key up", 1}}},
                      held_keys_case{"an arrow on its first scan leaves a number key free",
                                     {{KEY_NUM1, 0}, {KEY_UP, 2}},
                                     4,
                                     {{": id:1001 POWER_OFF", 1}, {"key up", 1}}},
                      held_keys_case{"a number key held on leaves the next one free",
                                     {{KEY_NUM1, 0}, {KEY_NUM1 + 1, 1}},
                                     6,
                                     {{": id:1001 POWER_OFF", 1}, {": id:1002 POWER_OFF", 1}}},
                      held_keys_case{"a number key and enter at once: the number key",
                                     {{KEY_NUM1 + 3, 0}, {KEY_ENTER, 0}},
                                     6,
                                     {{": id:1004 POWER_OFF", 1}, {"POWER_OFF", 1}}}));

TEST_F(KeyPad, ArrowsMoveTheSelectionAndLightItsGroup) {
    std::vector<int> present;
    for (int i : {1, 2, 3, 4, 5, 6, 7, 8, 65, 66, 67, 68, 125, 126, 127, 128}) {
        channel(i);
        present.push_back(i);
    }
    simkey* k = make_pad();
    const struct {
        int key;
        const char* log;
        int first; // first channel of the lit group
    } steps[] = {
        {KEY_DOWN, "key down, row=0 col=0", 1},      // no selection yet: row stays 0
        {KEY_DOWN, "key down, row=1 col=0", 5},      // one row down
        {KEY_UP, "key up, row=0 col=0", 1},          // and back up
        {KEY_UP, "key up, row=15 col=0", 61},        // above the top: the last row
        {KEY_DOWN, "key down, row=0 col=0", 1},      // below the last row: the top
        {KEY_LEFT, "key left, row=0 col=1", 65},     // left of column 0: column 1
        {KEY_UP, "key up, row=15 col=1", 125},       // above the top, in column 1
        {KEY_RIGHT, "key right, row=15 col=0", 61},  // right of column 1: column 0
        {KEY_RIGHT, "key right, row=15 col=1", 125}, // and back
    };
    for (const auto& s : steps) {
        clear();
        tap(s.key);
        EXPECT_EQ(log_->count(std::string(": ") + s.log), 1) << s.log << "\n" << log_->text();
        strings expected;
        for (int i : present)
            expected.push_back(led(i, 0));
        for (int i = s.first; i < s.first + 4; ++i)
            if (channel_by_index(i) != nullptr)
                expected.push_back(led(i, 1));
        EXPECT_EQ(writes(), expected) << s.log;
        EXPECT_EQ(k->selecting, 1);
        EXPECT_NE(k->key_released.firing, nullptr);
    }

    // Column 1, row 15: number key 4 is channel 128.
    clear();
    tap(KEY_NUM1 + 3);
    EXPECT_EQ(log_->count(": id:1128 POWER_OFF"), 1);
    EXPECT_EQ(writes(), (strings{"P128=1", "R128=0"}));
}

TEST_F(KeyPad, NumberKeyTogglesTheChannel) {
    net_dev* link = peer_link();
    cli* c[5] = {};
    for (int i = 1; i <= 4; ++i)
        c[i] = channel(i, link);
    greet(link);
    g_settings.dev_ch_en = 1;
    simkey* k = make_pad();
    tap(KEY_DOWN);
    clear();

    press(KEY_NUM1 + 1, 3);
    EXPECT_EQ(log_->count("  handle_key_x(): simkey.cpp: "), 1);
    EXPECT_EQ(log_->count(": id:1002 POWER_OFF"), 1);
    EXPECT_EQ(writes(), (strings{"P2=1", "R2=0"}));
    EXPECT_EQ(env("S2_P"), "0");
    EXPECT_EQ(env("S2_OL"), "0");
    EXPECT_EQ(c[2]->off, 1);
    EXPECT_EQ(c[2]->sim_present, 0);
    EXPECT_NE(k->key_released.firing, nullptr);
    release(KEY_NUM1 + 1, 3);
    EXPECT_EQ(report_types(1002), (std::vector<int>{11}));

    clear();
    press(KEY_NUM1 + 1, 3);
    const auto t_on = test::bench_now_ms();
    EXPECT_EQ(log_->count(": id:1002 POWER_ON"), 1);
    EXPECT_EQ(log_->count("cli1002 sim resetting"), 1);
    EXPECT_EQ(writes(), (strings{"P2=0", "P2=1", "R2=0"}));
    release(KEY_NUM1 + 1, 15);
    EXPECT_EQ(writes(), (strings{"P2=0", "P2=1", "R2=0", "P2=0", "R2=0", "R2=1"}));
    EXPECT_EQ(gpio_->writes().at(5).at_ms - t_on, 250);
    EXPECT_EQ(report_types(1002), (std::vector<int>{93, 10}));
    EXPECT_EQ(c[2]->enable_notice_pending, 1);
    EXPECT_EQ(c[2]->off, 0);

    // Without server control: no notice, nothing pending.
    g_settings.dev_ch_en = 0;
    clear();
    tap(KEY_NUM1 + 2);
    tap(KEY_NUM1 + 2);
    EXPECT_EQ(report_types(1003), (std::vector<int>{11, 10}));
    EXPECT_EQ(c[3]->enable_notice_pending, 0);
    EXPECT_EQ(c[3]->off, 0);
}

TEST_F(KeyPad, EnterSwitchesAUniformGroup) {
    cli* c[5] = {};
    for (int i = 1; i <= 4; ++i)
        c[i] = channel(i);
    simkey* k = make_pad();
    tap(KEY_DOWN);
    clear();

    press(KEY_ENTER, 3);
    EXPECT_EQ(log_->count("POWER_OFF"), 4);
    EXPECT_LT(at("id:1001 POWER_OFF"), at("id:1002 POWER_OFF"));
    EXPECT_LT(at("id:1002 POWER_OFF"), at("id:1003 POWER_OFF"));
    EXPECT_LT(at("id:1003 POWER_OFF"), at("id:1004 POWER_OFF"));
    EXPECT_EQ(writes(), (strings{"P1=1", "R1=0", "P2=1", "R2=0", "P3=1", "R3=0", "P4=1", "R4=0"}));
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(c[i]->off, 1) << i;
    EXPECT_NE(k->key_released.firing, nullptr);
    release(KEY_ENTER, 3);

    // Mixed group (3 on again, the others off): nothing happens, and the
    // time-out stays stopped. Key 3 is released for 300 ms, so that the
    // reset following its switching on is over before enter is pressed.
    act(KEY_NUM1 + 2);
    release(KEY_NUM1 + 2, 15);
    EXPECT_EQ(log_->count(": id:1003 POWER_ON"), 1);
    EXPECT_EQ(c[3]->off, 0);
    clear();
    press(KEY_ENTER, 3);
    EXPECT_EQ(log_->count("POWER"), 0);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(k->key_released.firing, nullptr);
    release(KEY_ENTER, 3);

    // A group with missing channels is not uniform either. Column 1, row 0
    // (channels 65 to 68) has no channel at all: no LED of it is lit, and
    // neither a number key nor enter does anything.
    clear();
    tap(KEY_RIGHT);
    EXPECT_EQ(log_->count(": key right, row=0 col=1"), 1);
    EXPECT_EQ(writes(), (strings{"L1=0", "L2=0", "L3=0", "L4=0"}));
    clear();
    tap(KEY_NUM1);
    tap(KEY_ENTER);
    EXPECT_EQ(log_->text(), "");
    EXPECT_TRUE(writes().empty());
}

TEST_F(KeyPad, NumberAndEnterWithoutSelection) {
    cli* c1 = channel(1);
    simkey* k = make_pad();
    // Number key 1 would be channel 1 (row 0, column 0), but nothing is selected.
    tap(KEY_NUM1);
    EXPECT_EQ(c1->off, 0);
    // Enter without a selection puts row and column back to 0.
    k->row = 5;
    k->col = 1;
    tap(KEY_NUM1);
    EXPECT_EQ(c1->off, 0);
    tap(KEY_ENTER);
    EXPECT_EQ(k->row, 0);
    EXPECT_EQ(k->col, 0);
    EXPECT_EQ(k->selecting, 0);
    EXPECT_EQ(k->key_released.firing, nullptr);
    EXPECT_EQ(log_->text(), "");
    EXPECT_TRUE(writes().empty());
}

TEST_F(KeyPad, SelectionEndsFiveMinutesAfterTheLastAction) {
    for (int i = 1; i <= 8; ++i)
        channel(i);
    simkey* k = make_pad();
    tap(KEY_DOWN);
    act(KEY_DOWN); // row 1: channels 5 to 8
    clear();
    pump(299999, 299999);
    EXPECT_EQ(log_->count("key released!"), 0);
    pump(1);
    EXPECT_EQ(log_->count("  key_released(): simkey.cpp: "), 1);
    EXPECT_EQ(log_->count(": key released!"), 1);
    EXPECT_EQ(writes(), (strings{"L5=0", "L6=0", "L7=0", "L8=0"}));
    EXPECT_EQ(k->selecting, 0);
    EXPECT_EQ(k->row, 0);
    EXPECT_EQ(k->col, 0);
    EXPECT_EQ(k->key_released.firing, nullptr);

    // A number key restarts the five minutes. The long clock steps above held
    // one scan each: three released scans end the earlier press of down.
    release(KEY_DOWN, 3);
    tap(KEY_DOWN);
    EXPECT_EQ(log_->count(": key down, row=0 col=0"), 1);
    pump(100000, 100000);
    act(KEY_NUM1);
    EXPECT_EQ(log_->count(": id:1001 POWER_OFF"), 1);
    clear();
    pump(299999, 299999);
    EXPECT_EQ(log_->count("key released!"), 0);
    pump(1);
    EXPECT_EQ(log_->count("key released!"), 1);
}

// A driver that misses the read wait says nothing of the keys: its scans are
// left out (no key counted, no log line each), and while it stays late the
// scans cost nothing and ask it nothing. The key pad is not paused: once the
// replies come, the next scans read the keys and a held arrow acts.
TEST_F(KeyPad, ALateDriverSkipsScansWithoutPausingThePad) {
    gpio_set_read_wait_for_tests(GPIO_READ_WAIT_MS);
    make_pad();
    gpio_->set_mode(test::fake_gpio::mode::silent);
    press(KEY_UP, 1);
    EXPECT_TRUE(gpio_driver_late());
    pump(20 * 10);
    EXPECT_EQ(reads().size(), static_cast<std::size_t>(KEY_COUNT)) << "one scan asked the driver";
    EXPECT_EQ(log_->count("paused"), 0);
    EXPECT_EQ(log_->count("SYSERROR"), 0);
    EXPECT_EQ(log_->count(" does not answer in 5 ms"), 1);

    gpio_->set_mode(test::fake_gpio::mode::answer);
    gpio_->release_held();
    gpio_set_read_wait_for_tests(1000);
    pump(1); // the loop takes the replies: the driver answers again
    EXPECT_FALSE(gpio_driver_late());
    pump(20 * 2);
    EXPECT_EQ(log_->count("key up, row=0 col=0"), 1);
    EXPECT_EQ(log_->count("paused"), 0);
}

TEST_F(KeyPad, UnreadableLinesPauseTheScan) {
    gpio_->set_mode(test::fake_gpio::mode::fail);
    make_pad();
    pump(20);
    EXPECT_EQ(log_->count("  SYSERROR: read_gpio(): gpio.cpp: "), 9);
    EXPECT_EQ(log_->count("  key_detecting(): simkey.cpp: "), 1);
    EXPECT_EQ(log_->count(": key lines cannot be read, key pad paused"), 1);

    // One line is tried once a minute.
    pump(59999, 59999);
    EXPECT_EQ(reads().size(), 9u);
    pump(1);
    EXPECT_EQ(reads().size(), 10u);
    EXPECT_EQ(reads().back(), 201u);
    EXPECT_EQ(log_->count("SYSERROR"), 10);
    EXPECT_EQ(log_->count("paused"), 1);

    // Readable again: the scan resumes and keys act.
    gpio_->set_mode(test::fake_gpio::mode::answer);
    pump(59999, 59999);
    pump(1);
    EXPECT_EQ(log_->count(": key lines readable again, key pad resumed"), 1);
    press(KEY_UP, 2);
    EXPECT_EQ(log_->count("key up, row=0 col=0"), 1);
    EXPECT_EQ(reads().size(), 11u + 2 * KEY_COUNT);
    EXPECT_EQ(log_->count("SYSERROR"), 10);
}

} // namespace
// The key pad's timers live in its record: ending the record ends them.
TEST_F(KeyPad, DestroyEndsTheScan) {
    const int before = timers_pending();
    simkey* k = dev_create();
    ASSERT_NE(k, nullptr);
    press(KEY_UP, 2); // arms the end of the selection too
    EXPECT_EQ(timers_pending(), before + 2);
    simkey_destroy(k);
    EXPECT_EQ(timers_pending(), before);
    clear();
    pump(100);
    EXPECT_TRUE(reads().empty());
    simkey_destroy(nullptr);
}

} // namespace zel
