// Client of the appliance's configuration store: one request datagram and one
// reply datagram per call over a local datagram socket. When the store cannot
// be reached at all, reads and writes go to the process environment instead.
//
// A store that stops answering must not stall the service: after a request
// that got no reply the store counts as down. Until it answers again requests
// do not wait for it (reads yield nothing, as for no reply; writes are held),
// and it is asked again at most once a second without waiting. Held writes
// keep the latest value of each key and go out in the order their keys were
// first changed as soon as the store answers. Writes are held likewise while a
// store that answered before cannot be reached (killed or restarting), so
// what was written meanwhile reaches it when it is back.
//
// Use: syscfg_get/syscfg_getf to read a key (take the value before the next
// request), syscfg_set to write one, and syscfg_loop_started once the event
// loop takes over. Waits are measured on the process clock (timer_now_ms).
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
// While the store is down it is asked again at most this often.
inline constexpr int SYSCFG_PROBE_MS = 1000;
// Held writes: the service writes only the slot state keys, "S%d_P" and
// "S%d_OL" of at most 128 slots, so 256 keys cover every one of them.
inline constexpr std::size_t SYSCFG_HELD_MAX = 256;
// Longest held write request "key=value" (the slot state writes take 8 characters).
inline constexpr std::size_t SYSCFG_HELD_TEXT_MAX = 47;

// The key's value, or nullptr when it has none (or no reply came, or the store
// is down). The text lives in the shared exchange buffer until the next
// request of any kind.
const char* syscfg_get(const char* key);
// Same as syscfg_get with the key built printf-style (at most 254 characters).
const char* syscfg_getf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// 0 when the store answered "!OK", -1 otherwise (also when the write was held
// for a store that is down); without a store, setenv's result.
int syscfg_set(const char* key, const char* value);

// Start-up is over and the event loop takes over: from now on a store that
// stopped answering is not waited for. Until then every request is sent and
// waited for (bounded) even after one went unanswered, because start-up reads
// its settings once; writes left unanswered are held all the same.
void syscfg_loop_started();
// ---- Test seams: the client's state, which the service only logs ----

// True while the store counts as down (a request went unanswered and it has
// not answered since).
bool syscfg_store_down();
// Number of writes held for the store.
std::size_t syscfg_held_writes();
// Forgets the client socket, the store's state and the held writes, and
// returns to start-up (syscfg_loop_started not called), so the next request
// starts afresh (tests switch ZEL_SIM_ROOT between cases).
void syscfg_reset_for_tests();

} // namespace zel
