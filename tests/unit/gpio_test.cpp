// GPIO access against a fake socket driver (and a plain file standing in for a
// device that refuses requests), the channel line numbers from the
// configuration, and the power, reset and LED writers.
#include "service/gpio.h"

#include "gpio_fake.h"
#include "runtime/syscfg.h"
#include "service/cli.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using zel::test::fake_gpio;
using zel::test::gpio_op;

class Gpio : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("ZEL_SIM_ROOT", root_.path().c_str(), 1);
        zel::syscfg_reset_for_tests();
        zel::gpio_reset_for_tests();
    }
    void TearDown() override {
        zel::gpio_reset_for_tests();
        for (const auto& k : keys_)
            ::unsetenv(k.c_str());
        ::unsetenv("ZEL_SIM_ROOT");
        zel::syscfg_reset_for_tests();
    }
    // A configuration key (the store falls back to the environment here).
    void set_key(const std::string& key, const char* value) {
        keys_.push_back(key);
        ::setenv(key.c_str(), value, 1);
    }
    std::string key(const std::string& k) {
        keys_.push_back(k);
        const char* v = std::getenv(k.c_str());
        return v != nullptr ? v : "<unset>";
    }
    static zel::cli channel(int index) {
        zel::cli c{};
        c.index = index;
        c.id = index;
        return c;
    }

    zel::test::temp_dir root_;
    zel::test::log_capture log_;
    std::vector<std::string> keys_;
};

TEST_F(Gpio, ChannelLinesTakeTheGroupBitOfTheirBank) {
    set_key("PWD1", "5");
    set_key("RST1", "0x21");
    set_key("LED1", "");
    set_key("PWD32", "010"); // octal
    set_key("RST32", "40");
    set_key("LED32", "72");
    set_key("RST7", "0x10");
    struct {
        int index;
        std::uint32_t pwd, rst, led;
    } const cases[] = {
        {1, 0x10000005, 0x10000021, 0},
        {33, 0x20000005, 0x20000021, 0},
        {65, 0x40000005, 0x40000021, 0},
        {97, 0x80000005, 0x80000021, 0},
        {32, 0x10000008, 0x10000028, 0x10000048},
        {64, 0x20000008, 0x20000028, 0x20000048},
        {128, 0x80000008, 0x80000028, 0x80000048},
        {103, 0, 0x80000010, 0},
        {2, 0, 0, 0},
    };
    for (const auto& t : cases) {
        zel::cli c = channel(t.index);
        zel::gpio_pin_init(&c);
        EXPECT_EQ(c.pwd_pin, t.pwd) << "channel " << t.index;
        EXPECT_EQ(c.rst_pin, t.rst) << "channel " << t.index;
        EXPECT_EQ(c.led_pin, t.led) << "channel " << t.index;
    }
    EXPECT_EQ(log_.count(": cli103 pwd_pin=0x0 rst_pin=0x80000010 led_pin=0x0"), 1);
    EXPECT_EQ(log_.count(": cli1 pwd_pin=0x10000005 rst_pin=0x10000021 led_pin=0x0"), 1);
    EXPECT_EQ(log_.count("gpio_pin_init(): gpio.cpp: "), 9);
}

TEST_F(Gpio, RequestsAndRepliesOnTheSocketDriver) {
    fake_gpio drv(root_.path());
    drv.set_level(0x10000007, 0);
    drv.set_level(0x10000008, 1);
    ASSERT_GE(zel::gpio_init(), 0);

    EXPECT_EQ(zel::write_gpio(0x80000010, 0x101), 0); // low 8 bits only
    EXPECT_EQ(zel::read_gpio(0x10000007), 0);
    EXPECT_EQ(zel::read_gpio(0x10000008), 1);
    EXPECT_EQ(zel::read_gpio(205), 255);      // the driver leaves the value as sent
    EXPECT_EQ(zel::read_gpio(0x80000010), 1); // what was written

    const std::vector<gpio_op> ops = drv.ops();
    ASSERT_EQ(ops.size(), 5u);
    const std::array<std::uint8_t, 12> write_bytes = {1, 0, 0, 0, 0x10, 0, 0, 0x80, 1, 0, 0, 0};
    EXPECT_EQ(ops[0].raw, write_bytes);
    const std::array<std::uint8_t, 12> read_bytes = {0, 0, 0, 0, 7, 0, 0, 0x10, 0xFF, 0, 0, 0};
    EXPECT_EQ(ops[1].raw, read_bytes);
    EXPECT_EQ(log_.count("SYSERROR"), 0);
}

TEST_F(Gpio, PowerResetAndLedWriters) {
    fake_gpio drv(root_.path());
    ASSERT_GE(zel::gpio_init(), 0);
    zel::cli c = channel(5);
    c.pwd_pin = 0x10000005;
    c.rst_pin = 0x10000025;
    c.led_pin = 0; // not configured: still written, through line 0

    EXPECT_EQ(zel::set_power(&c, 0), 0);
    EXPECT_EQ(key("S5_P"), "1");
    EXPECT_EQ(c.sim_powered, 1);
    EXPECT_EQ(zel::set_power_pin(&c, 1, 0), 0); // off without tracking
    EXPECT_EQ(key("S5_P"), "0");
    EXPECT_EQ(c.sim_powered, 1);
    EXPECT_EQ(zel::set_power(&c, 1), 0);
    EXPECT_EQ(c.sim_powered, 0);
    c.sim_powered = 1;
    zel::set_power(&c, 2); // not a level: counts as unpowered
    EXPECT_EQ(key("S5_P"), "0");
    EXPECT_EQ(c.sim_powered, 0);
    EXPECT_EQ(zel::set_rst(&c, 1), 0);
    EXPECT_EQ(zel::set_led(&c, 0), 0);

    const std::vector<gpio_op> w = drv.writes();
    const std::vector<std::pair<std::uint32_t, int>> expected = {{0x10000005, 0}, {0x10000005, 1},
                                                                 {0x10000005, 1}, {0x10000005, 2},
                                                                 {0x10000025, 1}, {0, 0}};
    ASSERT_EQ(w.size(), expected.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(w[i].line, expected[i].first) << i;
        EXPECT_EQ(w[i].value, expected[i].second) << i;
    }
}

TEST_F(Gpio, FailedRequestsAreLoggedAndReportMinusOne) {
    fake_gpio drv(root_.path());
    ASSERT_GE(zel::gpio_init(), 0);
    zel::cli c = channel(3);
    c.pwd_pin = 0x10000003;

    drv.set_mode(fake_gpio::mode::fail);
    EXPECT_EQ(zel::read_gpio(1), -1);
    EXPECT_EQ(zel::write_gpio(1, 1), -1);
    EXPECT_EQ(zel::set_power(&c, 0), -1);
    EXPECT_EQ(key("S3_P"), "1") << "the state is published even when the line write fails";
    drv.set_mode(fake_gpio::mode::short_reply);
    EXPECT_EQ(zel::read_gpio(1), -1);
    EXPECT_EQ(log_.count("  SYSERROR: read_gpio(): gpio.cpp: "), 2);
    EXPECT_EQ(log_.count("  SYSERROR: write_gpio(): gpio.cpp: "), 2);
    EXPECT_EQ(log_.count(": Input/output error"), 4);

    // Back to normal: the driver is still usable.
    drv.set_mode(fake_gpio::mode::answer);
    drv.set_level(9, 0);
    EXPECT_EQ(zel::read_gpio(9), 0);
}

TEST_F(Gpio, ASilentDriverTimesOutAndItsLateRepliesAreNotTakenForNewOnes) {
    fake_gpio drv(root_.path());
    ASSERT_GE(zel::gpio_init(), 0);
    drv.set_level(1, 0);
    drv.set_level(2, 1);

    drv.set_mode(fake_gpio::mode::silent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zel::read_gpio(1), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(log_.count("SYSERROR: read_gpio(): gpio.cpp: "), 1);
    EXPECT_EQ(log_.count(": Connection timed out"), 1);

    // The late reply (line 1 reads 0) is waiting before the next request for
    // the same line, which must get its own answer.
    drv.release_held();
    drv.set_mode(fake_gpio::mode::answer);
    drv.set_level(1, 1);
    EXPECT_EQ(zel::read_gpio(1), 1);
    drv.set_level(1, 0);

    // The late reply arrives right before the answer to the next request.
    drv.set_mode(fake_gpio::mode::silent);
    EXPECT_EQ(zel::read_gpio(1), -1);
    drv.set_mode(fake_gpio::mode::answer);
    EXPECT_EQ(zel::read_gpio(2), 1);
    EXPECT_EQ(zel::read_gpio(1), 0);
}

TEST_F(Gpio, MissingDriver) {
    EXPECT_EQ(zel::gpio_init(), -1);
    EXPECT_EQ(log_.count("  SYSERROR: gpio_init(): gpio.cpp: "), 1);
    EXPECT_EQ(log_.count(": No such file or directory"), 1);
    EXPECT_EQ(zel::read_gpio(1), -1);
    EXPECT_EQ(zel::write_gpio(1, 0), -1);
    EXPECT_EQ(log_.count("  SYSERROR: read_gpio(): gpio.cpp: "), 1);
    EXPECT_EQ(log_.count("  SYSERROR: write_gpio(): gpio.cpp: "), 1);
}

TEST_F(Gpio, ADeviceThatRefusesTheRequestFails) {
    // A character device that knows no GPIO requests.
    const std::string dev = root_.path() + "/dev";
    ASSERT_EQ(::mkdir(dev.c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/dev/null", (dev + "/gpio").c_str()), 0);
    EXPECT_GE(zel::gpio_init(), 0);
    EXPECT_EQ(zel::write_gpio(1, 0), -1);
    EXPECT_EQ(zel::read_gpio(1), -1);
    EXPECT_EQ(log_.count("  SYSERROR: write_gpio(): gpio.cpp: "), 1);
    EXPECT_EQ(log_.count("  SYSERROR: read_gpio(): gpio.cpp: "), 1);
}

} // namespace
