// Client of the appliance's configuration store: request datagrams to the
// store and its reply datagrams over a local datagram socket, the store
// answering every request in order. When the store cannot be reached at all
// (its socket missing, nobody bound to it), reads and writes go to the
// process environment instead.
//
// Two phases. During start-up (before syscfg_loop_started) every request is
// sent and waited for until the store answers, however long it is silent: the
// settings read there are read once, and a store that exists but does not
// answer must not leave them made up. The wait says so once a second, runs the
// handlers of signals that arrive meanwhile (a stop signal ends the process
// from inside it) and ends the process with status 255 after
// SYSCFG_START_WAIT_MS of silence, so the service manager starts it again.
//
// Once the loop runs nothing waits for the store. Writes are queued (the
// latest value of each key, in the order the keys were first changed) and go
// out one at a time: the next when the store has answered the last, the
// reply taken by the loop from the client socket. A write unanswered after
// SYSCFG_WAIT_MS makes the store count as down: it stays queued, the store is
// asked again at most once a second, and the queue goes out once the store
// has answered what it was sent meanwhile. Writes made while the store cannot
// be reached go to the environment and are queued all the same (also before
// the store ever answered), and reach it once it can be reached. Reads are
// start-up's: once the loop runs, a read gets the environment's value when the
// store cannot be reached and nothing otherwise, without asking.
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
// Once the loop runs: how long a request's reply may take before the store
// counts as down.
inline constexpr int SYSCFG_WAIT_MS = 500;
// While the store is down it is asked again at most this often ...
inline constexpr int SYSCFG_PROBE_MS = 1000;
// ... and, once this many of those requests wait in its queue unanswered
// (a stopped store keeps them), only every SYSCFG_PROBE_SLOW_MS.
inline constexpr int SYSCFG_PROBES_QUEUED_MAX = 4;
inline constexpr int SYSCFG_PROBE_SLOW_MS = 10000;
// A store that answered some of the requests it was sent but has been quiet
// this long since has lost the others (it was restarted): their replies are
// no longer expected.
inline constexpr int SYSCFG_QUIET_MS = 1000;
// Start-up waits at most this long for one reply, then ends the process.
inline constexpr int SYSCFG_START_WAIT_MS = 60000;
// Exit status of a start-up that the store left without an answer.
inline constexpr int SYSCFG_START_EXIT_STATUS = 255;
// Queued writes: the service writes only the slot state keys, "S%d_P" and
// "S%d_OL" of at most 128 slots, so 256 keys cover every one of them.
inline constexpr std::size_t SYSCFG_HELD_MAX = 256;
// Longest queued write request "key=value" (the slot state writes take 8
// characters). Once the loop runs, a longer write goes out only when nothing
// else waits.
inline constexpr std::size_t SYSCFG_HELD_TEXT_MAX = 47;

// The key's value, or nullptr when it has none (or, once the loop runs, when
// the store can be reached). The text lives in the shared exchange buffer
// until the next request of any kind.
const char* syscfg_get(const char* key);
// Same as syscfg_get with the key built printf-style (at most 254 characters).
const char* syscfg_getf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// During start-up: 0 when the store answered "!OK", -1 otherwise. Once the
// loop runs: 0 when the write was queued for the store (its reply is not
// waited for; a refusal is logged), -1 when it could not be kept. Without a
// store: setenv's result.
int syscfg_set(const char* key, const char* value);

// Start-up is over and the event loop takes over: from now on nothing waits
// for the store (see above).
void syscfg_loop_started();

// ---- Test seams: the client's state, which the service only logs ----

// True while the store counts as down (a request went unanswered and it has
// not answered since).
bool syscfg_store_down();
// Writes not yet answered by the store (queued, or sent and not answered).
std::size_t syscfg_held_writes();
// Forgets the client socket, the store's state and the queued writes, and
// returns to start-up (syscfg_loop_started not called), so the next request
// starts afresh (tests switch ZEL_SIM_ROOT between cases).
void syscfg_reset_for_tests();

} // namespace zel
