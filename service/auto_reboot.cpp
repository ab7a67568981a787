#include "service/auto_reboot.h"

#include "runtime/fixed_path.h"
#include "runtime/log.h"
#include "runtime/timer.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;

namespace zel {
namespace {

timer* g_timer = nullptr;

std::time_t system_wall_clock() {
    return std::time(nullptr);
}

wall_clock_fn g_wall_clock = system_wall_clock;

// The last start of the reboot command, and the requests ignored since the
// last line about them.
bool g_rebooted = false;
std::int64_t g_reboot_ms = 0;
pid_t g_reboot_pid = -1;
int g_ignored = 0;
std::int64_t g_ignored_log_ms = 0;
bool g_ignored_logged = false;
constexpr std::int64_t IGNORED_LOG_INTERVAL_MS = 1000;

// Whether the reboot command started last is still running. Ended children
// are reaped by the system (SIGCHLD is ignored), so waitpid then reports no
// such child; where it is not ignored the ended child is reaped here.
bool reboot_running() {
    if (g_reboot_pid <= 0)
        return false;
    if (::waitpid(g_reboot_pid, nullptr, WNOHANG) == 0)
        return true;
    g_reboot_pid = -1;
    return false;
}

// A reboot asked for too soon: counted, and logged at most once a second with
// the number ignored since the previous line, so a flood of reboot requests
// cannot flood the log either.
void reboot_ignored(std::int64_t now, bool running) {
    ++g_ignored;
    if (g_ignored_logged && now - g_ignored_log_ms < IGNORED_LOG_INTERVAL_MS)
        return;
    ZEL_LOG_AS("machine_reboot", "reboot started %lld ms ago%s, %d reboot request(s) ignored",
               static_cast<long long>(now - g_reboot_ms), running ? " and still running" : "",
               g_ignored);
    g_ignored_logged = true;
    g_ignored_log_ms = now;
    g_ignored = 0;
}

constexpr std::int64_t MINUTES_A_DAY = 24 * 60;

// The local time of the previous time-of-day check, in minutes since the
// epoch (none before the first check).
bool g_checked = false;
std::int64_t g_check_minute = 0;
// The scheduled reboot was started: while the system still runs it is
// started again once a minute, and the time of day no longer matters.
bool g_due = false;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - (a % b < 0 ? 1 : 0);
}

// The wall clock's local time in minutes since the epoch (the zone's offset
// added, so that a whole day of them is a local day); false when it cannot be
// converted.
bool local_minute(std::int64_t& minute) {
    const std::time_t now = g_wall_clock();
    struct tm local {};
    // localtime_r need not look at TZ again; tzset keeps a changed zone in effect.
    ::tzset();
    if (::localtime_r(&now, &local) == nullptr)
        return false;
    minute = floor_div(static_cast<std::int64_t>(now) + local.tm_gmtoff, 60);
    return true;
}

// Whether the reboot minute came since the previous check: it lies after that
// check and not after this one, on this check's day or, over midnight, on
// the day before. The first check reboots in the reboot minute only. A clock
// stepped back passes no reboot minute until it has caught up with the
// previous check, and one stepped on by more than a day (set for the first
// time) passes none either.
bool reboot_minute_came() {
    std::int64_t now = 0;
    if (!local_minute(now))
        return false;
    const std::int64_t before = g_checked ? g_check_minute : now - 1;
    g_checked = true;
    g_check_minute = now;
    const std::int64_t day = floor_div(now, MINUTES_A_DAY);
    const std::int64_t days = day - floor_div(before, MINUTES_A_DAY);
    if (days < 0 || days > 1)
        return false;
    const std::int64_t at = g_settings.reboot_hour * 60 + g_settings.reboot_minute;
    std::int64_t came = day * MINUTES_A_DAY + at; // the last reboot minute up to now
    if (came > now)
        came -= MINUTES_A_DAY; // not yet today: the day before's, over midnight
    return came > before;
}

// The scheduled reboot, and while the system still runs after it, once a
// minute the same again: a command that failed, or a system that did not go
// down, gets another try (never while the last command still runs).
void scheduled_reboot() {
    g_due = true;
    g_timer->period_ms = static_cast<std::uint32_t>(REBOOT_REPEAT_MS);
    machine_reboot();
}

// The timer's callback: reboots when the time has come, otherwise re-arms
// (time-of-day mode). After the reboot it checks once a minute whether to
// start it again.
void auto_reboot_check(void* /*unused*/) {
    if (g_due) {
        if (!reboot_running() && timer_now_ms() - g_reboot_ms >= REBOOT_REPEAT_MS)
            machine_reboot();
    } else if (g_settings.reboot_interval || reboot_minute_came()) {
        scheduled_reboot();
    }
    timer_start(g_timer);
}

} // namespace

void auto_reboot_init() {
    settings_read_reboot();
    if (!g_settings.reboot_on)
        return;
    const std::uint32_t period_ms =
        g_settings.reboot_interval ? g_settings.reboot_interval_ms : AUTO_REBOOT_CHECK_MS;
    g_timer = timer_create(period_ms, nullptr, auto_reboot_check, "machine_rebooting");
    if (g_timer == nullptr)
        return;
    timer_start(g_timer);
}

void machine_reboot() {
    const std::int64_t now = timer_now_ms();
    const bool running = reboot_running();
    if (running || (g_rebooted && now - g_reboot_ms < REBOOT_REPEAT_MS)) {
        reboot_ignored(now, running);
        return;
    }
    g_rebooted = true;
    g_reboot_ms = now;
    ZEL_LOG("It is time to reboot!");
    char path[FIXED_PATH_MAX];
    if (fixed_path(PATH_REBOOT, path, sizeof path) < 0)
        return;
    // posix_spawn returns once the child has replaced itself (or failed to),
    // never waits for the command to finish, and runs none of this process's
    // exit handlers in the child. SIGCHLD is ignored by the service, so the
    // ended child is reaped by the system. A command that cannot be run is
    // reported here as a result or seen as a child that ends at once; either
    // way the service carries on.
    char arg0[] = "reboot";
    char* const argv[] = {arg0, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, path, nullptr, nullptr, argv, environ) == 0)
        g_reboot_pid = pid;
}

void auto_reboot_set_time_source(wall_clock_fn fn) {
    g_wall_clock = fn != nullptr ? fn : system_wall_clock;
}

void auto_reboot_reset_for_tests() {
    timer_destroy(g_timer);
    g_timer = nullptr;
    const service_settings defaults{};
    g_settings.reboot_on = defaults.reboot_on;
    g_settings.reboot_hour = defaults.reboot_hour;
    g_settings.reboot_minute = defaults.reboot_minute;
    g_settings.reboot_interval = defaults.reboot_interval;
    g_settings.reboot_interval_ms = defaults.reboot_interval_ms;
    g_rebooted = false;
    g_reboot_ms = 0;
    g_reboot_pid = -1;
    g_ignored = 0;
    g_ignored_log_ms = 0;
    g_ignored_logged = false;
    g_checked = false;
    g_check_minute = 0;
    g_due = false;
}

} // namespace zel
