// The service's status file (/var/run/zel_sim.status): every channel's state
// and counters and the process-wide figures, for operators and their tools.
// Checked once a second and rewritten only when a channel changed; rewritten
// at once on request (the command pipe's "STATUS" line) and a last time with
// state=stopped when the service stops. The layout is in status_file.h.
//
// Use: status_init() once at start-up, after the channels exist; then
// status_write_now() wherever an operator asks for the file, and
// status_final() as the service stops. The module owns its check timer and
// its copy of the last rows written; it reads the channel table and the links
// and changes neither.
#pragma once

namespace zel {

// Takes the moment the service started, which the file's start and uptime
// count from (status_init takes it when this was not called first).
void status_note_start();
// Arms the once-a-second check and writes the first file. 0, or -1 when the
// check's timer cannot be made.
[[nodiscard]] int status_init();
// Rewrites the file now, changed or not. 0, or -1 when it cannot be written.
int status_write_now();
// The last writing at the stop, marked state=stopped: also when the stop
// came during start-up, before status_init, with the channels made so far.
void status_final();

// Test seams. status_init can run once in a process (its timer is never
// released), so tests drive the check by hand, at the moments they choose,
// and start each case afresh.
//
// The check the timer makes once a second: rewrites the file when a channel
// changed since the last writing.
void status_tick();
// Forgets what was written and when the activity was last seen.
void status_reset_for_tests();

} // namespace zel
