// Scheduled reboot: every day at a fixed local time (AUTO_REBOOT on, REBOOT_TIME
// "h:m" or unset), or once a number of minutes after start (REBOOT_TIME a plain
// number). One timer, "machine_rebooting", drives it. Start-up calls
// auto_reboot_init once, just before the loop; the server's reboot request
// calls machine_reboot.
#pragma once

#include "service/settings.h"
#include "service/timings.h"

#include <cstdint>
#include <ctime>

namespace zel {

// Period of the time-of-day check: under a minute, so the reboot minute is
// seen while it lasts when the clock runs evenly.
inline constexpr std::uint32_t AUTO_REBOOT_CHECK_MS = timing_ms(T_REBOOT_CHECK);
// The shortest and longest delay in interval mode, AUTO_REBOOT_MIN_INTERVAL_MS
// and AUTO_REBOOT_MAX_INTERVAL_MS, come with the settings (service/settings.h).
// Shortest time between two starts of the reboot command.
inline constexpr std::int64_t REBOOT_REPEAT_MS = timing_ms(T_REBOOT_REPEAT);

// Reads AUTO_REBOOT and REBOOT_TIME (settings_read_reboot) and arms the check
// timer; arms nothing when AUTO_REBOOT is missing or "0". Called once, just
// before the event loop starts. In time-of-day mode the timer reboots at the
// first check that finds the local time has passed the reboot minute since
// the check before (the first check: in the reboot minute); in interval mode
// when it fires. While the system still runs after that, it starts the
// reboot command again once a minute (not while the last one still runs).
void auto_reboot_init();
// Starts the reboot command in a child process and returns at once; the
// system carries on when it cannot be started. The command runs at most once
// at a time and at most once a minute: a reboot asked for while the last one
// still runs, or within REBOOT_REPEAT_MS of its start, is ignored and counted
// in a line written at most once a second.
void machine_reboot();

// ---- Test seams ----

// The wall clock the time-of-day check reads (default: std::time). Null
// restores the default. For tests.
using wall_clock_fn = std::time_t (*)();
void auto_reboot_set_time_source(wall_clock_fn fn);
// Destroys the timer and forgets the settings and the last reboot, as before
// auto_reboot_init. For tests.
void auto_reboot_reset_for_tests();

} // namespace zel
