// The service's status file (/var/run/zel_sim.status): every channel's state
// and counters and the process-wide figures, for operators and their tools.
// Checked once a second and rewritten only when a channel changed; rewritten
// at once on request (the command pipe's "STATUS" line) and a last time with
// state=stopped when the service stops. The layout is in status_file.h.
#pragma once

namespace zel {

// Arms the once-a-second check and writes the first file. 0, or -1 when the
// check's timer cannot be made.
int status_init();
// The check: rewrites the file when a channel changed since the last writing.
void status_tick();
// Rewrites the file now, changed or not. 0, or -1 when it cannot be written.
int status_write_now();
// The last writing at the stop, marked state=stopped.
void status_final();

// Test hook: forgets what was written and when the activity was last seen.
void status_reset_for_tests();

} // namespace zel
