// Client of the appliance's configuration store: one request datagram and one
// reply datagram per call over a local datagram socket. When the store cannot
// be reached at all, reads and writes go to the process environment instead.
#pragma once

#include <cstddef>

namespace zel {

// Size of the exchange buffer shared by every request and reply.
inline constexpr std::size_t SYSCFG_BUF_SIZE = 512;
// Longest key a read request carries; longer keys are cut.
inline constexpr std::size_t SYSCFG_KEY_MAX = 32;
// How long a request waits for the store: for its reply, and for room in the
// store's queue when sending.
inline constexpr int SYSCFG_WAIT_MS = 500;

// The key's value, or nullptr when it has none (or no reply came). The text
// lives in the shared exchange buffer until the next request of any kind.
const char* syscfg_get(const char* key);
// Same as syscfg_get with the key built printf-style (at most 254 characters).
const char* syscfg_getf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// 0 when the store answered "!OK", -1 otherwise; without a store, setenv's result.
int syscfg_set(const char* key, const char* value);

// Closes and forgets the client socket so the next request makes a new one
// (tests switch ZEL_SIM_ROOT between cases).
void syscfg_reset_for_tests();

} // namespace zel
