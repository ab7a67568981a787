// The SIM card's reset and power sequence and the card's answer.
#include "service/sim_reset.h"

#include "runtime/log.h"
#include "runtime/log_limit.h"
#include "runtime/timer.h"
#include "service/cli.h"
#include "service/cli_relay.h"
#include "service/cli_report.h"
#include "service/gpio.h"
#include "service/slot_lines.h"
#include "service/timings.h"
#include "service/uart.h"

namespace zel {

// The one writer of a channel's sim_reset_state.
struct sim_reset_owner {
    static auto& of(cli* c) { return c->reset.f; }
};

namespace {

auto& own(cli* c) {
    return sim_reset_owner::of(c);
}

// Power-ups of one sequence, the first one included.
constexpr std::uint8_t RESET_TRIES = 4;

// Timer handlers of the sequence, and its further power-ups.
void handle_simrst2(cli* c);
bool reset_again(cli* c);
void sim_power_on(cli* c);
void simrst_high(cli* c);
void unmute_simrst(cli* c);
void no_sim_detected(cli* c);

void simrst_high_cb(void* user) {
    simrst_high(static_cast<cli*>(user));
}
void unmute_simrst_cb(void* user) {
    unmute_simrst(static_cast<cli*>(user));
}
void sim_power_on_cb(void* user) {
    sim_power_on(static_cast<cli*>(user));
}
void no_sim_detected_cb(void* user) {
    no_sim_detected(static_cast<cli*>(user));
}

// Power off with reset asserted, then power on after T_POWER_ON; no answer
// within T_ATR_WAIT means another try.
void power_cycle(cli* c) {
    c->lines_missed = 0;
    set_power(c, 1);
    set_rst(c, 0);
    timer_start(&own(c).sim_power_on);
    timer_start(&own(c).no_sim_detected);
}

} // namespace

void sim_reset_init(cli* c) {
    auto& r = own(c);
    r = {};
    timer_setup(&r.simrst_high, timing_ms(T_RESET_RELEASE), c, simrst_high_cb, "simrst_high");
    timer_setup(&r.unmute_simrst, timing_ms(T_RESET_HOLD_OFF), c, unmute_simrst_cb,
                "unmute_simrst");
    timer_setup(&r.sim_power_on, timing_ms(T_POWER_ON), c, sim_power_on_cb, "sim_power_on");
    timer_setup(&r.no_sim_detected, timing_ms(T_ATR_WAIT), c, no_sim_detected_cb,
                "no_sim_detected");
}

void sim_reset_teardown(cli* c) {
    auto& r = own(c);
    for (timer* t : {&r.simrst_high, &r.unmute_simrst, &r.sim_power_on, &r.no_sim_detected})
        timer_teardown(t);
}

void handle_simrst(cli* c) {
    // The server can ask for resets as fast as it sends: one line a second.
    static log_limit resetting_log[MAX_CHANNELS + 1];
    ZEL_LOG_LIMITED(resetting_log[c->index], "cli%d sim resetting", c->id);
    if (own(c).resetting == 0) {
        own(c).reset_tries = RESET_TRIES;
        stats_reset_started(c->stats);
        set_online_flag(c->index, "0");
        c->sim_present = 0;
        c->lines_missed = 0;
        own(c).reset_owed = 0;
        set_power(c, 1);
        set_rst(c, 0);
        channel_flush(c);
        own(c).resetting = 1;
        timer_start(&own(c).sim_power_on);
        timer_start(&own(c).no_sim_detected);
    }
    // A request during the hold-off only extends it.
    timer_start(&own(c).unmute_simrst);
}

namespace {

void handle_simrst2(cli* c) {
    ZEL_LOG("cli%d sim resetting2", c->id);
    power_cycle(c);
}

void sim_power_on(cli* c) {
    set_power(c, 0);
    set_rst(c, 0);
    timer_start(&own(c).simrst_high);
}

void simrst_high(cli* c) {
    set_rst(c, 1);
}

void unmute_simrst(cli* c) {
    own(c).resetting = 0;
}

void no_sim_detected(cli* c) {
    --own(c).reset_tries;
    if (own(c).reset_tries != 0) {
        handle_simrst2(c);
        return;
    }
    // Given up: the card stays powered with reset released, and offline.
    ++c->stats.resets_failed;
    c->sim_present = 0;
    own(c).reset_tries = 0;
    // Unless the last power-up never reached the card because the GPIO
    // driver was away: then the card is reset again once the driver is back,
    // at once should it be back already.
    if (c->lines_missed != 0) {
        own(c).reset_owed = 1;
        if (!gpio_driver_away())
            reset_again(c);
    }
}

// The reset a channel is owed, unless it has been switched off meanwhile (by
// any origin, as for a port that came back): switching it on resets it.
bool reset_again(cli* c) {
    own(c).reset_owed = 0;
    if (c->off != 0 || c->stats.off_by != off_source::none)
        return false;
    ZEL_LOG("cli%d last power-up missed while the GPIO driver was away, resetting again",
            c->id);
    handle_simrst(c);
    return true;
}

} // namespace

void sim_reset_stop(cli* c) {
    auto& r = own(c);
    for (timer* t : {&r.sim_power_on, &r.simrst_high, &r.no_sim_detected, &r.unmute_simrst})
        timer_stop(t);
    own(c).resetting = 0;
}

void sim_detected(cli* c) {
    timer_stop(&own(c).no_sim_detected);
    own(c).reset_owed = 0;
    if (c->sim_present != 0 || c->stats.off_by != off_source::none)
        return;
    c->sim_present = 1;
    own(c).reset_tries = 0;
    keepAlive(c);
    ZEL_LOG("SIM%d Inserted", c->id);
    set_online_flag(c->index, "1");
}

void sim_reset_clear_for_tests(cli* c) {
    sim_reset_stop(c);
    own(c).reset_tries = 0;
    own(c).reset_owed = 0;
}

void sim_reset_driver_back() {
    int reset = 0;
    for (int i = 1; i <= MAX_CHANNELS; ++i) {
        cli* c = channel_by_index(i);
        if (c != nullptr && c->reset.owed() && reset_again(c))
            ++reset;
    }
    if (reset != 0)
        ZEL_LOG("GPIO driver back: %d channel(s) reset again", reset);
}

void channel_flush(cli* c) {
    relay_flush(c);
    // The data part of a command cut off by the reset is gone with the queue,
    // and so is a piece the device refused.
    if (c->uart != nullptr) {
        c->uart->t0.data_left = 0;
        c->uart->tx_left_len = 0;
    }
}

} // namespace zel
