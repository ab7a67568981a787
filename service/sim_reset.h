// The SIM card's reset and power sequence: power off with reset asserted,
// power on 200 ms later, reset released 50 ms after that, and up to four
// power-ups in all until the card sends its answer-to-reset.
#pragma once

namespace zel {

struct cli;

// Makes the channel's four sequence timers ("simrst_high" 50 ms,
// "unmute_simrst" 500 ms, "sim_power_on" 200 ms, "no_sim_detected" 2000 ms).
void sim_reset_timers_create(cli* c);

// Starts a reset sequence, or extends the hold-off of the one just started.
void handle_simrst(cli* c);
// One further power-up attempt of the running sequence.
void handle_simrst2(cli* c);
// Timer handlers of the sequence.
void sim_power_on(cli* c);
void simrst_high(cli* c);
void unmute_simrst(cli* c);
void no_sim_detected(cli* c);
// The card has answered (an answer-to-reset was read).
void sim_detected(cli* c);
// Discards the channel's queued packets and SIM buffers.
void channel_flush(cli* c);

} // namespace zel
