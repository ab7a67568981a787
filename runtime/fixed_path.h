// The one place that spells out where the appliance's fixed files live.
// With ZEL_SIM_ROOT set and not empty, every fixed path is taken under it, so
// the simulated appliance and the tests run the programs in a folder of their
// own.
//
// Use: fixed_root_check() once at start-up; then, for each file, build its
// path into a buffer of FIXED_PATH_MAX bytes with fixed_path(PATH_..., buf,
// sizeof buf) and open that. Nothing is kept: the caller owns the buffer, and
// the root is read again on every call.
#pragma once

#include <cstddef>

namespace zel {

// The appliance's fixed paths.
inline constexpr const char* PATH_GPIO = "/dev/gpio";
inline constexpr const char* PATH_SYSCFG_SERVER = "/tmp/.syscfg-server";
inline constexpr const char* PATH_IPIN = "/etc/ipin";
inline constexpr const char* PATH_HOSTS = "/etc/hosts";
inline constexpr const char* PATH_REBOOT = "/sbin/reboot";
inline constexpr const char* PATH_SIM_PORT_FMT = "/dev/zel%d";
inline constexpr const char* PATH_SYSTEM_RC_FMT = "/etc/%s.conf";
// The status file and the directories it lives in (in memory on the appliance).
inline constexpr const char* PATH_STATUS = "/var/run/zel_sim.status";
inline constexpr const char* PATH_VAR_DIR = "/var";
inline constexpr const char* PATH_RUN_DIR = "/var/run";
// The pid file, held locked while the service runs (the init script keeps the
// same file).
inline constexpr const char* PATH_PID = "/var/run/zel_sim.pid";

// Room for any path the helper builds, terminating NUL included.
inline constexpr std::size_t FIXED_PATH_MAX = 256;

// Writes the path (under ZEL_SIM_ROOT when set) into out. Returns its length,
// or -1 when it does not fit; out then holds the empty text.
[[nodiscard]] int fixed_path(const char* path, char* out, std::size_t size);

// Checks at start-up that the root leaves room for the socket paths (a
// sockaddr_un holds 107 characters). Writes a message to standard error and
// returns -1 when it does not.
[[nodiscard]] int fixed_root_check();

} // namespace zel
