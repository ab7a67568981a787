// The SIM card's reset and power sequence: power off with reset asserted,
// power on T_POWER_ON later, reset released T_RESET_RELEASE after that, and up
// to four power-ups in all until the card sends its answer-to-reset (each
// waited for T_ATR_WAIT; periods in timings.h). Start one with
// handle_simrst (channel creation, the server's reset, switching on, a port
// that came back); sim_detected ends it when the card answers. A sequence
// whose last power-up the GPIO driver never saw (it was away) does not give
// up for good: it starts again once the driver is back.
#pragma once

namespace zel {

struct cli;

// Makes the channel's part of the sequence (c->reset, cli_parts.h): no
// sequence running, and the four sequence timers ("simrst_high",
// "unmute_simrst", "sim_power_on", "no_sim_detected"; their periods in
// timings.h), none armed.
void sim_reset_init(cli* c);
// Ends the channel's part: its timers are disarmed for good.
void sim_reset_teardown(cli* c);

// Starts a reset sequence, or extends the hold-off of the one just started.
void handle_simrst(cli* c);
// Stops a running sequence where it stands, for a card being switched off:
// no step of it comes any more (power-up, reset release, the next try), and
// its hold-off ends, so the next handle_simrst starts a fresh sequence.
// reset_tries stays as it was: not 0 when the card had not answered yet.
void sim_reset_stop(cli* c);
// The card has answered (an answer-to-reset was read). An answer that comes
// while the card is switched off (it was on its way) changes nothing.
void sim_detected(cli* c);
// The GPIO driver is back (its hook): every channel whose sequence gave up
// after a power-up the driver never saw, and that is not switched off, gets
// a new reset sequence.
void sim_reset_driver_back();
// Discards the channel's queued packets and SIM buffers.
void channel_flush(cli* c);

// Test seam: no sequence running and none owed, as after a card's answer.
void sim_reset_clear_for_tests(cli* c);

} // namespace zel
