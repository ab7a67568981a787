// A bench for the channel power switches (key pad and command pipe): the
// channel-client bench with its hand-set clock and optional peer, plus a fake
// GPIO driver. Channel n drives power line 0x100 + n, reset line 0x200 + n and
// LED line 0x300 + n, so each recorded write reads as "P5=1", "R5=0", "L5=1".
#pragma once

#include "gpio_fake.h"
#include "service/cli.h"
#include "service/cli_net_dev.h"
#include "service/gpio.h"
#include "service/sim_reset.h"
#include "support/net_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace zel::test {

inline constexpr std::uint32_t PWD_LINE = 0x100;
inline constexpr std::uint32_t RST_LINE = 0x200;
inline constexpr std::uint32_t LED_LINE = 0x300;

// "P5=1" for a power line write and so on; other lines in hexadecimal.
inline std::string write_text(const gpio_op& op) {
    char buf[32];
    const std::uint32_t kind = op.line & ~std::uint32_t{0xFF};
    const char* name = kind == PWD_LINE   ? "P"
                       : kind == RST_LINE ? "R"
                       : kind == LED_LINE ? "L"
                                          : nullptr;
    if (name != nullptr)
        std::snprintf(buf, sizeof buf, "%s%u=%u", name, op.line & 0xFFu, op.value);
    else
        std::snprintf(buf, sizeof buf, "0x%x=%u", op.line, op.value);
    return buf;
}

class power_bench : public net_bench {
  protected:
    void SetUp() override {
        net_bench::SetUp();
        gpio_ = std::make_unique<fake_gpio>(root_.path(),
                                            []() -> std::int64_t { return bench_now_ms(); });
        ASSERT_GE(gpio_init(), 0);
        // The fake answers from a thread that a busy machine may run late.
        gpio_set_read_wait_for_tests(1000);
    }

    // Line writes are not waited for: the fake takes them in before the clock
    // moves on, so that each is stamped with the time it was made.
    void before_step() override {
        if (gpio_)
            gpio_->settle();
    }

    void TearDown() override {
        gpio_reset_for_tests();
        gpio_.reset();
        char key[16];
        for (int i = 1; i <= MAX_CHANNELS; ++i) {
            std::snprintf(key, sizeof key, "S%d_P", i);
            ::unsetenv(key);
            std::snprintf(key, sizeof key, "S%d_OL", i);
            ::unsetenv(key);
        }
        net_bench::TearDown();
    }

    // A registered channel of id base 1 (id 1000 + index) with its reset timers.
    cli* channel(int index, net_dev* link = nullptr) {
        cli* c = make_channel(index, 1, link);
        c->pwd_pin = PWD_LINE + static_cast<std::uint32_t>(index);
        c->rst_pin = RST_LINE + static_cast<std::uint32_t>(index);
        c->led_pin = LED_LINE + static_cast<std::uint32_t>(index);
        sim_reset_init(c);
        return c;
    }

    // A shared UDP link to a freshly started peer, greeted and quiet.
    net_dev* peer_link() {
        start_peer();
        net_dev* link = net_dev_create(server_text(false).c_str(), 0, 1, nullptr);
        return link;
    }
    void greet(net_dev* link) {
        net_dev_start(link);
        pump(100);
        peer_->clear_events();
    }

    // Line writes since the last clear, as "P5=1" texts.
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        for (const auto& op : gpio_->writes())
            out.push_back(write_text(op));
        return out;
    }
    // The first time each message type arrived from the channel id, in order.
    std::vector<int> report_types(std::int32_t id) {
        std::vector<int> out;
        for (const auto& e : peer_->events()) {
            if (e.id != id)
                continue;
            bool seen = false;
            for (int t : out)
                seen = seen || t == e.type;
            if (!seen)
                out.push_back(e.type);
        }
        return out;
    }
    static std::string env(const char* key) {
        const char* v = std::getenv(key);
        return v != nullptr ? v : "<unset>";
    }

    std::unique_ptr<fake_gpio> gpio_;
};

} // namespace zel::test
