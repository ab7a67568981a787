// The key pad: scan and debounce, group selection on the channel LEDs, and
// switching channels off and on.
#include "service/simkey.h"

#include "runtime/log.h"
#include "runtime/timer.h"
#include "service/channel_power.h"
#include "service/cli.h"
#include "service/gpio.h"
#include "service/settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace zel {
namespace {

static_assert(KEY_COUNT == KEY_LINE_COUNT, "the settings hold every key line, in key order");

// Channels per row of a column, and per column.
constexpr int GROUP_SIZE = 4;
constexpr int COLUMN_SIZE = KEY_ROWS * GROUP_SIZE;

// Arrows act on the 2nd consecutive pressed scan, number keys and enter on the 3rd.
constexpr int ARROW_SCANS = 2;
constexpr int NUMBER_SCANS = 3;
// A press ends at the third released scan in a row.
constexpr int RELEASE_SCANS = 2;

// The scan and the end of the selection: the key pad's timer handlers.
void key_detecting(simkey* k);
void key_released(simkey* k);

// Key actions, run by the scan when a key has been pressed long enough.
void handle_key_up(simkey* k);
void handle_key_down(simkey* k);
void handle_key_left(simkey* k);
void handle_key_right(simkey* k);
// Switches channel n (1 to 4) of the selected group off or on.
void handle_key_x(simkey* k, int n);
// Switches the whole group, when its four channels are all off or all on.
void handle_key_enter(simkey* k);

// Channel n (1 to 4) of the selected group, or none.
cli* group_member(simkey* k, int n);
// True when the group's four channels all exist and have the same off flag.
bool group_uniform(simkey* k);

void key_detecting_cb(void* user) {
    key_detecting(static_cast<simkey*>(user));
}
void key_released_cb(void* user) {
    key_released(static_cast<simkey*>(user));
}

void show_group_leds(simkey* k, int level);

// Index of the first channel of the selected group, less one.
int group_base(const simkey* k) {
    return COLUMN_SIZE * k->col + GROUP_SIZE * k->row;
}

// Common end of the arrow actions.
void selection_shown(simkey* k) {
    k->selecting = 1;
    show_group_leds(k, 1);
}

void count_scan(simkey* k, int key, bool pressed) {
    if (pressed) {
        // Saturates: a key stuck for ever must not wrap round to a new press.
        if (k->press_count[key] < INT32_MAX)
            ++k->press_count[key];
        k->release_count[key] = 0;
    } else if (k->press_count[key] != 0) {
        if (++k->release_count[key] > RELEASE_SCANS)
            k->press_count[key] = 0;
    }
}

// What each key does, and after how long a hold: a key acts once a press, on
// the scan its hold reaches the row's scans. The scan runs at most one action:
// the first row, in this order, whose key's hold has just reached its scans.
// A key that quiets the rest (the arrows) keeps the rows after it quiet for
// as long as it is held on past its action.
struct key_action {
    int key;
    int scans;        // consecutive pressed scans (20 ms each) at which it acts
    bool quiets_rest; // held on past its action: the rows after it do nothing
    void (*act)(simkey* k, int n);
    int n; // handed to act: the number keys' place in the group, 1 to 4
};

constexpr key_action KEY_ACTIONS[] = {
    {KEY_UP, ARROW_SCANS, true, [](simkey* k, int /*n*/) { handle_key_up(k); }, 0},
    {KEY_DOWN, ARROW_SCANS, true, [](simkey* k, int /*n*/) { handle_key_down(k); }, 0},
    {KEY_LEFT, ARROW_SCANS, true, [](simkey* k, int /*n*/) { handle_key_left(k); }, 0},
    {KEY_RIGHT, ARROW_SCANS, true, [](simkey* k, int /*n*/) { handle_key_right(k); }, 0},
    {KEY_NUM1, NUMBER_SCANS, false, handle_key_x, 1},
    {KEY_NUM1 + 1, NUMBER_SCANS, false, handle_key_x, 2},
    {KEY_NUM1 + 2, NUMBER_SCANS, false, handle_key_x, 3},
    {KEY_NUM1 + 3, NUMBER_SCANS, false, handle_key_x, 4},
    {KEY_ENTER, NUMBER_SCANS, false, [](simkey* k, int /*n*/) { handle_key_enter(k); }, 0},
};

// Runs the action the scan calls for, if any.
void run_key_action(simkey* k, const std::array<bool, KEY_COUNT>& pressed) {
    for (const key_action& a : KEY_ACTIONS) {
        const auto i = static_cast<std::size_t>(a.key);
        const std::int32_t held = pressed[i] ? k->press_count[i] : 0;
        if (held == a.scans) {
            a.act(k, a.n);
            return;
        }
        if (held > a.scans && a.quiets_rest)
            return;
    }
}

// Every key line failed to read: with no GPIO driver each failed read logs a
// line, so the nine reads every 20 ms would flood the log. Scanning pauses and
// one line is tried once a minute until it reads again.
void lines_unreadable(simkey* k) {
    k->lines_unreadable = 1;
    ZEL_LOG_AS("key_detecting", "key lines cannot be read, key pad paused");
    k->key_detecting.period_ms = KEY_PROBE_MS;
}

void lines_readable(simkey* k) {
    k->lines_unreadable = 0;
    ZEL_LOG_AS("key_detecting", "key lines readable again, key pad resumed");
    k->key_detecting.period_ms = KEY_SCAN_MS;
}

} // namespace

void simkey_destroy(simkey* k) {
    if (k == nullptr)
        return;
    timer_teardown(&k->key_detecting);
    timer_teardown(&k->key_released);
    std::free(k);
}

simkey* dev_create() {
    auto* k = static_cast<simkey*>(std::calloc(1, sizeof(simkey)));
    if (k == nullptr) {
        ZEL_SYSERR();
        return nullptr;
    }
    settings_read_key_lines();
    k->key_pin = g_settings.key_lines;
    timer_setup(&k->key_detecting, KEY_SCAN_MS, k, key_detecting_cb, "key_detecting");
    timer_relax(&k->key_detecting);
    timer_setup(&k->key_released, KEY_RELEASE_MS, k, key_released_cb, "key_released");
    timer_start(&k->key_detecting);
    return k;
}

namespace {

void key_detecting(simkey* k) {
    if (k->lines_unreadable != 0) {
        if (read_gpio(k->key_pin[KEY_UP]) >= 0)
            lines_readable(k);
        timer_start(&k->key_detecting);
        return;
    }

    // The nine lines in one exchange with the driver: one wait for it, not nine.
    std::array<int, KEY_COUNT> levels{};
    read_gpio_lines(k->key_pin.data(), levels.data(), KEY_COUNT);
    int failed = 0;
    for (const int level : levels)
        failed += level < 0 ? 1 : 0;
    // Reads that failed because the driver did not answer in time say nothing
    // of the keys: the scan is left out (the counts stay as they are), and
    // the next one asks again, at no cost while the driver stays late.
    if (failed != 0 && gpio_driver_late()) {
        timer_start(&k->key_detecting);
        return;
    }
    std::array<bool, KEY_COUNT> pressed{};
    for (std::size_t i = 0; i < pressed.size(); ++i) {
        pressed[i] = levels[i] == 0; // 1, any other level and a failed read: released
        count_scan(k, static_cast<int>(i), pressed[i]);
    }
    if (failed == KEY_COUNT) {
        lines_unreadable(k);
        timer_start(&k->key_detecting);
        return;
    }

    run_key_action(k, pressed);
    timer_start(&k->key_detecting);
}

void key_released(simkey* k) {
    ZEL_LOG("key released!");
    show_group_leds(k, 0);
    k->selecting = 0;
    k->row = 0;
    k->col = 0;
}

void handle_key_up(simkey* k) {
    k->row = k->selecting != 0 ? k->row - 1 : 0;
    if (k->row < 0)
        k->row = KEY_ROWS - 1;
    selection_shown(k);
    ZEL_LOG("key up, row=%d col=%d", k->row, k->col);
    timer_start(&k->key_released);
}

void handle_key_down(simkey* k) {
    k->row = k->selecting != 0 ? k->row + 1 : 0;
    if (k->row > KEY_ROWS - 1)
        k->row = 0;
    selection_shown(k);
    ZEL_LOG("key down, row=%d col=%d", k->row, k->col);
    timer_start(&k->key_released);
}

void handle_key_left(simkey* k) {
    if (--k->col < 0)
        k->col = KEY_COLS - 1;
    selection_shown(k);
    ZEL_LOG("key left, row=%d col=%d", k->row, k->col);
    timer_start(&k->key_released);
}

void handle_key_right(simkey* k) {
    if (++k->col > KEY_COLS - 1)
        k->col = 0;
    selection_shown(k);
    ZEL_LOG("key right, row=%d col=%d", k->row, k->col);
    timer_start(&k->key_released);
}

void handle_key_x(simkey* k, int n) {
    if (k->selecting == 0)
        return;
    cli* c = group_member(k, n);
    if (c == nullptr)
        return;
    timer_stop(&k->key_released);
    if (c->off == 0) {
        ZEL_LOG("id:%d POWER_OFF", c->id);
        channel_off(c, power_origin::keypad);
    } else {
        ZEL_LOG("id:%d POWER_ON", c->id);
        channel_on(c, power_origin::keypad);
    }
    timer_start(&k->key_released);
}

void handle_key_enter(simkey* k) {
    timer_stop(&k->key_released);
    if (k->selecting == 0) {
        k->row = 0;
        k->col = 0;
        return;
    }
    if (!group_uniform(k))
        return; // the selection stays shown until another key restarts the time-out
    for (int n = 1; n <= GROUP_SIZE; ++n)
        handle_key_x(k, n);
}

cli* group_member(simkey* k, int n) {
    return channel_by_index(group_base(k) + n);
}

bool group_uniform(simkey* k) {
    const cli* first = group_member(k, 1);
    if (first == nullptr)
        return false;
    for (int n = 2; n <= GROUP_SIZE; ++n) {
        const cli* c = group_member(k, n);
        if (c == nullptr || c->off != first->off)
            return false;
    }
    return true;
}

// Level 1: every LED to 0, then the group's LEDs to 1. Level 0: the group's LEDs to 0.
void show_group_leds(simkey* k, int level) {
    if (level == 1)
        for (int i = 1; i <= MAX_CHANNELS; ++i)
            if (cli* c = channel_by_index(i))
                set_led(c, 0);
    for (int n = 1; n <= GROUP_SIZE; ++n)
        if (cli* c = group_member(k, n))
            set_led(c, level);
}

} // namespace
} // namespace zel
