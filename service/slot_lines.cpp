// A slot's power and reset lines, and the power and online flags published
// for the slot in the configuration store.
#include "service/slot_lines.h"

#include "runtime/syscfg.h"
#include "service/cli.h"
#include "service/gpio.h"

#include <cstdio>

namespace zel {

// The one writer of a channel's lines_state.
struct lines_owner {
    static auto& of(cli* c) { return c->lines.f; }
};

namespace {

auto& own(cli* c) {
    return lines_owner::of(c);
}

// A write that failed because the driver is away (rather than refused by a
// driver that is there) leaves the line as it was until the driver is back.
void note_missed(cli* c, int written) {
    if (written < 0 && gpio_driver_away())
        own(c).lines_missed = 1;
}

} // namespace

void slot_lines_init(cli* c) {
    auto& l = own(c);
    l = {};
    const slot_lines pins = gpio_pin_init(c);
    l.pwd_pin = pins.pwd;
    l.rst_pin = pins.rst;
    l.led_pin = pins.led;
}

void lines_missed_clear(cli* c) {
    own(c).lines_missed = 0;
}

int set_power_pin(cli* c, int level, int track) {
    c->power.lines_driven();
    char key[16];
    std::snprintf(key, sizeof key, "S%d_P", c->index);
    syscfg_set(key, level == 0 ? "1" : "0");
    const int r = write_gpio(own(c).pwd_pin, level);
    const int powered = (level == 0 || level == 1) ? 1 - level : 0;
    c->stats.powered = static_cast<std::uint8_t>(powered);
    note_missed(c, r);
    if (track != 0)
        own(c).sim_powered = powered;
    return r;
}

int set_power(cli* c, int level) {
    return set_power_pin(c, level, 1);
}

int set_rst(cli* c, int level) {
    c->power.lines_driven();
    const int r = write_gpio(own(c).rst_pin, level);
    note_missed(c, r);
    return r;
}

void set_online_flag(int index, const char* text) {
    char key[16];
    std::snprintf(key, sizeof key, "S%d_OL", index);
    syscfg_set(key, text);
}

} // namespace zel
