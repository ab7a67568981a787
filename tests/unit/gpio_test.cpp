// GPIO access against a fake socket driver (and a plain file standing in for a
// device that refuses requests), the channel line numbers from the
// configuration, and the power, reset and LED writers; a driver that answers
// late or not at all, which holds no request longer than the read wait.
#include "service/gpio.h"

#include "gpio_fake.h"
#include "runtime/app.h"
#include "runtime/syscfg.h"
#include "runtime/timer.h"
#include "service/cli.h"
#include "service/slot_lines.h"
#include "support/capture.h"
#include "support/parts_for_tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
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
        // The fake answers from a thread that a busy machine may run late;
        // the tests of a late driver put the service's read wait back.
        zel::gpio_set_read_wait_for_tests(1000);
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
        zel::slot_lines_init(&c);
        EXPECT_EQ(c.lines.pwd_pin(), t.pwd) << "channel " << t.index;
        EXPECT_EQ(c.lines.rst_pin(), t.rst) << "channel " << t.index;
        EXPECT_EQ(c.lines.led_pin(), t.led) << "channel " << t.index;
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
    zel::lines_part(&c).pwd_pin = 0x10000005;
    zel::lines_part(&c).rst_pin = 0x10000025;
    zel::lines_part(&c).led_pin = 0; // not configured: still written, through line 0

    EXPECT_EQ(zel::set_power(&c, 0), 0);
    EXPECT_EQ(key("S5_P"), "1");
    EXPECT_EQ(c.lines.sim_powered(), 1);
    EXPECT_EQ(zel::set_power_pin(&c, 1, 0), 0); // off without tracking
    EXPECT_EQ(key("S5_P"), "0");
    EXPECT_EQ(c.lines.sim_powered(), 1);
    EXPECT_EQ(zel::set_power(&c, 1), 0);
    EXPECT_EQ(c.lines.sim_powered(), 0);
    zel::lines_part(&c).sim_powered = 1;
    zel::set_power(&c, 2); // not a level: counts as unpowered
    EXPECT_EQ(key("S5_P"), "0");
    EXPECT_EQ(c.lines.sim_powered(), 0);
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
    zel::lines_part(&c).pwd_pin = 0x10000003;

    drv.set_mode(fake_gpio::mode::fail);
    EXPECT_EQ(zel::read_gpio(1), -1);
    // A write is not waited for: the driver's refusal is logged when its
    // reply is taken, here by the read that follows.
    EXPECT_EQ(zel::write_gpio(1, 1), 0);
    EXPECT_EQ(zel::set_power(&c, 0), 0);
    EXPECT_EQ(key("S3_P"), "1") << "the state is published even when the line write fails";
    drv.settle(); // both writes taken in before the mode changes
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

// A batch of reads: every request goes out before any reply is taken (the
// driver here answers only once it holds all nine), each line gets its own
// answer, and a line the driver refuses fails alone, logged as read_gpio
// logs it.
TEST_F(Gpio, BatchedReadsAskForEveryLineBeforeTakingTheReplies) {
    fake_gpio drv(root_.path());
    ASSERT_GE(zel::gpio_init(), 0);
    const std::uint32_t lines[9] = {201, 202, 203, 204, 205, 206, 207, 208, 209};
    struct {
        std::uint32_t line;
        int level; // what the driver holds; -1: the driver refuses the line
        int expected;
    } const cases[] = {
        {201, 0, 0},      {202, 1, 1}, {203, 7, 7},   {204, -1, -1}, {205, 0, 0},
        {206, 0xFF, 255}, {207, 1, 1}, {208, -1, -1}, {209, 0, 0},
    };
    for (const auto& c : cases) {
        if (c.level < 0)
            drv.fail_line(c.line);
        else
            drv.set_level(c.line, static_cast<std::uint8_t>(c.level));
    }
    drv.hold_until(9);
    int levels[9];
    // Waiting for each reply before the next request would time out here.
    zel::read_gpio_lines(lines, levels, 9);
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_EQ(levels[i], cases[i].expected) << cases[i].line;
    EXPECT_EQ(log_.count("  SYSERROR: read_gpio(): gpio.cpp: "), 2);
    EXPECT_EQ(log_.count(": Input/output error"), 2);

    // The requests as read_gpio sends them, in line order.
    const std::vector<gpio_op> ops = drv.ops();
    ASSERT_EQ(ops.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        const std::array<std::uint8_t, 12> bytes = {
            0, 0, 0, 0, static_cast<std::uint8_t>(lines[i]), 0, 0, 0, 0xFF, 0, 0, 0};
        EXPECT_EQ(ops[i].raw, bytes) << i;
    }

    // More lines than one batch holds, a line asked for twice, and no lines.
    std::vector<std::uint32_t> many;
    for (std::uint32_t l = 1; l <= 40; ++l)
        many.push_back(l % 20 + 1);
    for (std::uint32_t l = 1; l <= 20; ++l)
        drv.set_level(l, static_cast<std::uint8_t>(l));
    std::vector<int> got(many.size(), -5);
    zel::read_gpio_lines(many.data(), got.data(), static_cast<int>(many.size()));
    for (std::size_t i = 0; i < many.size(); ++i)
        EXPECT_EQ(got[i], static_cast<int>(many[i])) << i;
    zel::read_gpio_lines(many.data(), got.data(), 0);
    EXPECT_EQ(drv.ops().size(), 49u);
    EXPECT_EQ(log_.count("SYSERROR"), 2);
}

// A batch that cannot be answered: a silent driver fails every line (timed
// out) and its late replies are not taken later; a driver
// gone and a device that refuses requests fail each line as read_gpio does.
TEST_F(Gpio, BatchedReadsFailLineByLine) {
    const std::uint32_t lines[3] = {1, 2, 3};
    int levels[3] = {7, 7, 7};
    {
        fake_gpio drv(root_.path());
        ASSERT_GE(zel::gpio_init(), 0);
        zel::gpio_set_read_wait_for_tests(zel::GPIO_READ_WAIT_MS);
        for (std::uint32_t l : lines)
            drv.set_level(l, 0);
        drv.set_mode(fake_gpio::mode::silent);
        zel::read_gpio_lines(lines, levels, 3);
        for (int v : levels)
            EXPECT_EQ(v, -1);
        // The driver's silence is logged once, not line by line.
        EXPECT_EQ(log_.count("SYSERROR"), 0);
        EXPECT_EQ(log_.count(" does not answer in 5 ms, reads fail at once until it does"), 1);
        // The three late replies (reading 0) come before the next answers.
        drv.release_held();
        drv.set_mode(fake_gpio::mode::answer);
        for (std::uint32_t l : lines)
            drv.set_level(l, 1);
        // A driver that answers gets all the time a loaded test machine may
        // need: what is tested here is which replies are taken.
        zel::gpio_set_read_wait_for_tests(1000);
        zel::read_gpio_lines(lines, levels, 3);
        EXPECT_EQ(levels[0], 1);
        EXPECT_EQ(levels[1], 1);
        EXPECT_EQ(levels[2], 1);
        EXPECT_EQ(log_.count(" answers again after "), 1);
    }
    // The driver is gone: the first line finds it lost (the reopen fails, the
    // next attempt is held for a second), the others fail at once.
    log_.clear();
    zel::read_gpio_lines(lines, levels, 3);
    for (int v : levels)
        EXPECT_EQ(v, -1);
    EXPECT_EQ(log_.count(" lost, reopening it at most once a second"), 1);
    EXPECT_EQ(log_.count("SYSERROR: read_gpio(): gpio.cpp: "), 3);
    EXPECT_EQ(log_.count(": No such device"), 2);

    // A device: a request each, each refused.
    zel::gpio_reset_for_tests();
    log_.clear();
    const std::string dev = root_.path() + "/dev/gpio";
    ::unlink(dev.c_str());
    ASSERT_EQ(::symlink("/dev/null", dev.c_str()), 0);
    ASSERT_GE(zel::gpio_init(), 0);
    zel::read_gpio_lines(lines, levels, 3);
    for (int v : levels)
        EXPECT_EQ(v, -1);
    EXPECT_EQ(log_.count("  SYSERROR: read_gpio(): gpio.cpp: "), 3);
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

// Driver loss and return on the hand-set clock: reopen attempts at most once a
// second, by the request that finds the driver gone and by the reopen timer.
namespace {

timespec g_now{};

void fake_clock(timespec* now) {
    *now = g_now;
}

class GpioReopen : public Gpio {
  protected:
    void SetUp() override {
        Gpio::SetUp();
        g_now = {5000, 0};
        zel::timer_set_clock(fake_clock);
    }
    void TearDown() override {
        zel::gpio_reset_for_tests();
        zel::timer_reset_for_tests();
        zel::timer_set_clock(nullptr);
        Gpio::TearDown();
    }
    static void advance(long ms) {
        const long long ns = g_now.tv_nsec + static_cast<long long>(ms) * 1000000;
        g_now.tv_sec += static_cast<time_t>(ns / 1000000000);
        g_now.tv_nsec = static_cast<long>(ns % 1000000000);
        zel::timers_run();
    }
    std::string path() const { return root_.path() + "/dev/gpio"; }
};

// The socket driver goes away (a simulator killed) and a new one listens at
// the same path 300 ms later: requests fail at once until a second has passed
// since the last attempt, then the reopen timer connects to the new driver.
TEST_F(GpioReopen, SocketDriverThatComesBackIsReconnected) {
    auto drv = std::make_unique<fake_gpio>(root_.path());
    ASSERT_GE(zel::gpio_init(), 0);
    drv->set_level(7, 0);
    EXPECT_EQ(zel::read_gpio(7), 0);

    drv.reset();
    EXPECT_EQ(zel::write_gpio(7, 1), -1);
    EXPECT_EQ(log_.count("driver_lost(): gpio.cpp: "), 1);
    EXPECT_EQ(log_.count(path() + " lost, reopening it at most once a second"), 1);
    EXPECT_EQ(log_.count("SYSERROR: write_gpio(): gpio.cpp: "), 1);
    EXPECT_EQ(log_.count(": Connection reset by peer"), 1);
    advance(300);
    drv = std::make_unique<fake_gpio>(root_.path());
    drv->set_level(7, 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(zel::read_gpio(7), -1);
    EXPECT_EQ(log_.count(": No such device"), 5);
    advance(699);
    EXPECT_EQ(zel::read_gpio(7), -1);
    EXPECT_EQ(log_.count("reopened"), 0);
    advance(1); // the timer tries without waiting for a request
    EXPECT_EQ(log_.count("driver_back(): gpio.cpp: "), 1);
    EXPECT_EQ(log_.count(path() + " reopened"), 1);
    EXPECT_EQ(zel::read_gpio(7), 0);
    EXPECT_EQ(zel::write_gpio(7, 1), 0);
    EXPECT_EQ(drv->writes().size(), 1u);
    EXPECT_EQ(log_.count("lost"), 1);
}

// Gone for longer than a second: the first request after the hold reopens the
// driver itself and is then made; the loss and the return are logged once.
TEST_F(GpioReopen, RequestAfterTheHoldReopensAndIsMade) {
    auto drv = std::make_unique<fake_gpio>(root_.path());
    ASSERT_GE(zel::gpio_init(), 0);
    drv.reset();
    EXPECT_EQ(zel::read_gpio(1), -1);
    for (int s = 0; s < 3; ++s) {
        advance(1000); // the timer's attempts fail: nobody listens
        EXPECT_EQ(zel::read_gpio(1), -1);
    }
    EXPECT_EQ(log_.count("reopened"), 0);
    advance(500);
    drv = std::make_unique<fake_gpio>(root_.path());
    drv->set_level(1, 0);
    EXPECT_EQ(zel::read_gpio(1), -1); // held: the timer tried 500 ms ago
    advance(499);
    drv->set_mode(fake_gpio::mode::answer);
    EXPECT_EQ(zel::read_gpio(1), -1);
    advance(1);
    EXPECT_EQ(zel::read_gpio(1), 0);
    EXPECT_EQ(log_.count("lost, reopening"), 1);
    EXPECT_EQ(log_.count("reopened"), 1);
}

// The device form, played by a pseudo-terminal: a terminal refuses both
// requests (a refusal is no loss); once its other side closes, it answers
// every request with an I/O error and its path names nothing: the driver is
// gone. A new terminal linked at the path is opened a second later.
TEST_F(GpioReopen, DeviceWhosePathNamesItNoMoreIsReopened) {
    const auto new_terminal = [this](int& master) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        ::unlink(path().c_str());
        ASSERT_EQ(::symlink(::ptsname(master), path().c_str()), 0);
    };
    // Should the test be a session leader, the terminal would become its
    // controlling one, and its hang-up would send SIGHUP.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &old);
    ASSERT_EQ(::mkdir((root_.path() + "/dev").c_str(), 0755), 0);
    int master = -1;
    new_terminal(master);
    ASSERT_GE(zel::gpio_init(), 0);
    EXPECT_EQ(zel::write_gpio(1, 0), -1);
    EXPECT_EQ(log_.count(": Inappropriate ioctl for device"), 1);
    EXPECT_EQ(log_.count("lost"), 0);

    ::close(master);
    EXPECT_EQ(zel::write_gpio(1, 0), -1);
    EXPECT_EQ(log_.count(": Input/output error"), 1);
    EXPECT_EQ(log_.count(path() + " lost, reopening it at most once a second"), 1);
    advance(300);
    new_terminal(master);
    advance(699);
    EXPECT_EQ(log_.count("reopened"), 0);
    advance(1);
    EXPECT_EQ(log_.count(path() + " reopened"), 1);
    EXPECT_EQ(zel::write_gpio(1, 0), -1); // the new terminal refuses the request again
    EXPECT_EQ(log_.count(": Inappropriate ioctl for device"), 2);
    EXPECT_EQ(log_.count("lost"), 1);
    ::close(master);
    ::sigaction(SIGHUP, &old, nullptr);
}

// A driver missing at start is opened once it appears; requests meanwhile
// fail at once. Requests the driver refuses or leaves unanswered are not a
// loss: nothing is reopened.
TEST_F(GpioReopen, DriverMissingAtStartIsOpenedWhenItAppears) {
    EXPECT_EQ(zel::gpio_init(), -1);
    EXPECT_EQ(zel::write_gpio(3, 0), -1);
    advance(1000);
    EXPECT_EQ(log_.count("reopened"), 0);
    fake_gpio drv(root_.path());
    advance(1000);
    EXPECT_EQ(log_.count(path() + " reopened"), 1);
    EXPECT_EQ(log_.count("lost"), 0) << "the failed start was logged by gpio_init";
    EXPECT_EQ(zel::write_gpio(3, 0), 0);
    // Refused writes went out (0): each refusal is logged, naming
    // write_gpio, when the loop takes its reply.
    // (The fake takes each write in before its mode changes.)
    drv.settle();
    drv.set_mode(fake_gpio::mode::fail);
    EXPECT_EQ(zel::write_gpio(3, 0), 0);
    drv.settle();
    drv.set_mode(fake_gpio::mode::short_reply);
    EXPECT_EQ(zel::write_gpio(3, 0), 0);
    drv.settle();
    drv.set_mode(fake_gpio::mode::answer);
    EXPECT_EQ(zel::write_gpio(3, 1), 0);
    drv.settle();
    zel::app_run_once(0);
    EXPECT_EQ(log_.count("  SYSERROR: write_gpio(): gpio.cpp: "), 3); // one before it appeared
    EXPECT_EQ(log_.count(": Input/output error"), 2);
    EXPECT_EQ(log_.count("lost"), 0);
    EXPECT_EQ(log_.count("reopened"), 1);
}

} // namespace

// A socket driver that answers late (200 ms, 450 ms) or not at all, with the
// service's own read wait, on the hand-set clock. The fake counts the replies
// it has sent, so a request that returns before the fake sent its reply did
// not wait for it, however busy the machine.
namespace {

class GpioLate : public GpioReopen, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        GpioReopen::SetUp();
        zel::gpio_set_read_wait_for_tests(zel::GPIO_READ_WAIT_MS);
    }

    // The driver answers each request delay_ms after it came; -1: never
    // (the replies are held until the fake answers again).
    static void make_late(fake_gpio& drv, int delay_ms) {
        if (delay_ms < 0) {
            drv.set_mode(fake_gpio::mode::silent);
        } else {
            drv.set_delay(delay_ms);
            drv.set_mode(fake_gpio::mode::late);
        }
    }
    static std::string name(int delay_ms) {
        return delay_ms < 0 ? "never" : std::to_string(delay_ms) + " ms late";
    }

    // Runs call and keeps the longest time a call took.
    template <class Call> void timed(Call call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto took = std::chrono::steady_clock::now() - start;
        longest_ = std::max(longest_, took);
    }
    double longest_ms() const { return std::chrono::duration<double, std::milli>(longest_).count(); }

    std::chrono::steady_clock::duration longest_{};
};

// A read waits for its reply at most the read wait and then fails, logged
// once as the driver's silence; writes go out without a wait; while the
// driver is late, reads fail at once without asking it (a key scan of nine
// lines costs nothing), and one goes out again only a second later.
TEST_P(GpioLate, NoRequestWaitsForALateDriver) {
    const int delay = GetParam();
    fake_gpio drv(root_.path());
    ASSERT_GE(zel::gpio_init(), 0);
    drv.set_level(1, 0);
    make_late(drv, delay);
    const std::uint32_t keys[9] = {201, 202, 203, 204, 205, 206, 207, 208, 209};
    int levels[9];

    timed([] { EXPECT_EQ(zel::read_gpio(1), -1); });
    EXPECT_EQ(drv.replies_sent(), 0) << "the read waited for its late reply";
    EXPECT_TRUE(zel::gpio_driver_late());
    EXPECT_TRUE(zel::gpio_driver_away());
    EXPECT_EQ(log_.count("  driver_late(): gpio.cpp: "), 1);
    EXPECT_EQ(log_.count(path() + " does not answer in 5 ms, reads fail at once until it does"), 1);
    EXPECT_EQ(log_.count("SYSERROR"), 0);

    timed([] { EXPECT_EQ(zel::write_gpio(2, 1), 0); });
    timed([&] { zel::read_gpio_lines(keys, levels, 9); });
    for (int v : levels)
        EXPECT_EQ(v, -1);
    advance(zel::GPIO_PROBE_MS - 1);
    timed([] { EXPECT_EQ(zel::read_gpio(1), -1); });
    EXPECT_EQ(drv.ops().size(), 2u) << "a read went out while the driver is late";

    advance(1);
    timed([] { EXPECT_EQ(zel::read_gpio(1), -1); });
    EXPECT_EQ(drv.ops().size(), 3u);
    EXPECT_EQ(drv.replies_sent(), 0);
    EXPECT_EQ(log_.count("does not answer"), 1);
    EXPECT_EQ(log_.count("SYSERROR"), 0);
    std::printf("driver answering %s: the longest request took %.2f ms (read wait %d ms)\n",
                name(delay).c_str(), longest_ms(), zel::GPIO_READ_WAIT_MS);
}

// Replies that come after their read stopped waiting are matched to their own
// requests and dropped: a later read of the same line gets its own answer,
// not the stale level; the first reply to come ends the driver's lateness.
TEST_P(GpioLate, LateRepliesAreNotTakenForLaterRequests) {
    const int delay = GetParam();
    fake_gpio drv(root_.path());
    ASSERT_GE(zel::gpio_init(), 0);
    drv.set_level(1, 0);
    make_late(drv, delay);
    EXPECT_EQ(zel::read_gpio(1), -1); // its reply says 0, later
    EXPECT_EQ(zel::write_gpio(5, 1), 0);
    drv.set_level(1, 1);
    if (delay >= 0) {
        // Both late replies are waiting before the next request goes out.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (drv.replies_sent() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(drv.replies_sent(), 2);
    } // else they come right before the answer to the next request
    drv.set_mode(fake_gpio::mode::answer);
    advance(zel::GPIO_PROBE_MS);
    EXPECT_EQ(zel::read_gpio(1), 1) << "a late reply was taken for this read";
    EXPECT_FALSE(zel::gpio_driver_late());
    EXPECT_EQ(log_.count("  driver_answers(): gpio.cpp: "), 1);
    EXPECT_EQ(log_.count(path() + " answers again after 1000 ms"), 1);
    EXPECT_EQ(zel::read_gpio(1), 1);
    drv.set_level(1, 0);
    EXPECT_EQ(zel::read_gpio(1), 0);
    EXPECT_EQ(log_.count("SYSERROR"), 0);
}

INSTANTIATE_TEST_SUITE_P(Driver, GpioLate, ::testing::Values(200, 450, -1),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param < 0 ? std::string("Never")
                                                : "Late" + std::to_string(p.param) + "ms";
                         });

// Writes to a driver that does not answer go out without a wait, up to the
// number of requests that may be unanswered. The next finds no room: it waits
// at most the read wait for a reply, is not made (logged), and the driver
// counts as late; further writes fail at once. Once the replies come, the
// loop takes them, the driver answers again and writes go out again.
TEST_F(GpioReopen, WritesAreNotWaitedFor) {
    zel::gpio_set_read_wait_for_tests(zel::GPIO_READ_WAIT_MS);
    fake_gpio drv(root_.path());
    ASSERT_GE(zel::gpio_init(), 0);
    drv.set_mode(fake_gpio::mode::silent);
    for (int i = 0; i < zel::GPIO_UNANSWERED_MAX; ++i)
        ASSERT_EQ(zel::write_gpio(0x100 + static_cast<std::uint32_t>(i), 1), 0) << i;
    EXPECT_FALSE(zel::gpio_driver_late());
    EXPECT_EQ(drv.ops().size(), static_cast<std::size_t>(zel::GPIO_UNANSWERED_MAX));
    EXPECT_EQ(drv.replies_sent(), 0);

    EXPECT_EQ(zel::write_gpio(0x1000, 1), -1);
    EXPECT_TRUE(zel::gpio_driver_late());
    EXPECT_EQ(log_.count("  write_gpio(): gpio.cpp: "), 1);
    EXPECT_EQ(log_.count(": line 0x1000 not written: 256 requests are unanswered"), 1);
    EXPECT_EQ(zel::write_gpio(0x1001, 1), -1);
    EXPECT_EQ(drv.ops().size(), static_cast<std::size_t>(zel::GPIO_UNANSWERED_MAX));

    drv.release_held();
    // The replies come from the fake's thread: the loop takes them once they
    // are there, however loaded the test machine.
    for (int i = 0; i < 200 && zel::gpio_driver_late(); ++i)
        zel::app_run_once(10);
    EXPECT_FALSE(zel::gpio_driver_late());
    EXPECT_EQ(log_.count(" answers again after "), 1);
    EXPECT_EQ(zel::write_gpio(0x1002, 1), 0);
    EXPECT_EQ(drv.ops().size(), static_cast<std::size_t>(zel::GPIO_UNANSWERED_MAX) + 1);
    EXPECT_EQ(log_.count("SYSERROR"), 0);
}

int g_backs = 0;
void count_back() {
    ++g_backs;
}

// The driver's return goes up through its hook, from the loop and never from
// within the request that noticed it: after lateness (a reply came) and after
// a loss (noticed by the loop, reopened by the timer).
TEST_F(GpioReopen, DriverBackHookRunsFromTheLoop) {
    g_backs = 0;
    zel::gpio_set_hooks({count_back});
    auto drv = std::make_unique<fake_gpio>(root_.path());
    ASSERT_GE(zel::gpio_init(), 0);
    zel::gpio_set_read_wait_for_tests(zel::GPIO_READ_WAIT_MS);
    drv->set_level(1, 0);
    drv->set_mode(fake_gpio::mode::silent);
    EXPECT_EQ(zel::read_gpio(1), -1);
    drv->release_held();
    drv->set_mode(fake_gpio::mode::answer);
    advance(zel::GPIO_PROBE_MS);
    zel::gpio_set_read_wait_for_tests(1000);
    EXPECT_EQ(zel::read_gpio(1), 0); // takes the late reply: the driver answers again
    EXPECT_EQ(g_backs, 0);
    zel::timers_run();
    EXPECT_EQ(g_backs, 1);

    drv.reset();
    zel::app_run_once(0); // the loop finds the connection ended
    EXPECT_EQ(log_.count(" lost, reopening it at most once a second"), 1);
    EXPECT_TRUE(zel::gpio_driver_away());
    drv = std::make_unique<fake_gpio>(root_.path());
    advance(1000);
    EXPECT_EQ(log_.count(" reopened"), 1);
    EXPECT_FALSE(zel::gpio_driver_away());
    zel::timers_run();
    EXPECT_EQ(g_backs, 2);
    zel::gpio_set_hooks({nullptr});
}

} // namespace
