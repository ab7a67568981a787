// The event loop: one poll over every watched descriptor, the timers between
// polls, signals brought into the loop through a self-pipe, and the exit hook.
//
// Use: modules register their descriptors with app_watch_fd (a callback per
// descriptor, run from the loop) and arm timers (runtime/timer.h); start-up
// calls app_install_handlers (through app_init) and app_signal for the stop
// signals, then app_run, which never returns. Callbacks may watch, unwatch
// and arm timers freely; nothing runs in signal context but a note.
#pragma once

#include <cstdint>

namespace zel {

// A watch callback gets the events as POLLIN (1: readable, POLLIN or POLLPRI
// reported), POLLOUT (4: writable) and POLLERR (8: error, hang-up or invalid
// descriptor reported), with the descriptor.
using watch_cb = void (*)(void* user, int events, int fd);
// The events a callback gets for the events poll returned (revents).
int app_poll_events(short revents);

// Watches fd for the poll events given. A registration is the triple
// (fd, user, cb): registering an existing one only replaces its events.
// Returns the entry's index, or -1 when the registry cannot grow.
int app_watch_fd(int fd, short events, void* user, watch_cb cb);
// The same for a descriptor whose input may wait a little: a stream read in
// batches anyway (a card's bytes, handed on after 30 ms of quiet), or
// datagrams that carry the moment they came (the server link's, whose waits
// count from their arrival). When one turn finds input on two or more such
// descriptors (several streams coming in together), their input stops waking
// the loop: the loop reads it on the wake-ups it makes for everything else,
// and at least every 1.5 ms. Once a look finds nothing 1.5 ms after the last
// input, their input wakes the loop again. Without epoll they are polled like
// any other descriptor.
int app_watch_fd_coalesced(int fd, short events, void* user, watch_cb cb);
// The same again for a stream whose reader needs to know only that input
// came, not to take it at once (a card's bytes, read as a batch when the line
// has been quiet): the kernel reports the descriptor once for each arrival of
// input (an edge) rather than on every look while input waits. Its callback
// tells the kinds of report apart with app_input_report; without epoll,
// reports are levels as for any descriptor.
int app_watch_fd_edges(int fd, short events, void* user, watch_cb cb);
enum class input_report : std::uint8_t {
    level,  // reported on every turn while the state lasts (input waits, an error)
    edge,   // input came since the last report; input left unread, or an
            // error, is not reported again, only the next arrival
    joined, // the descriptor (re)joined the kernel's set (the registry changed):
            // the state as it is, input new or not, and not reported again
};
// In the callback of a descriptor watched with app_watch_fd_edges: how its
// events were reported. level in any other callback.
input_report app_input_report();
// Said by a coalesced descriptor's callback that stopped reading with input
// still waiting (a bound on what one turn takes): the loop does not sleep
// before its next look, so a flood is read as fast as without coalescing.
void app_input_left();
// Ends the registration (fd, user, cb); it is no longer dispatched, and is
// dropped from the registry before the next poll. Returns the entry's index,
// or -1 when there is no such registration.
int app_unwatch_fd(int fd, void* user, watch_cb cb);
// One turn of the loop: poll without waiting, run the due timers, then poll
// again waiting at most until the next timer (for ever when none is armed).
// max_wait_ms >= 0 caps that wait: tests that drive a hand-set clock pass 0.
void app_run_once(int max_wait_ms = -1);
// The loop: turns for good; the process ends through exit().
[[noreturn]] void app_run();

// Sends signo to handler(signo), run from the loop between callbacks rather
// than in signal context. Replaces an earlier handler for signo. 0, or -1.
int app_signal(int signo, void (*handler)(int signo));
// Runs the handlers of the signals noted since their handlers last ran
// (app_signal), as the loop does: for start-up, before the loop runs.
void app_run_signal_handlers();
// Start-up's wait for input on fd, before the loop runs: waits up to
// timeout_ms (-1: no limit) and wakes for a signal routed by app_signal too,
// whose handler runs here (a stop handler ends the process from inside the
// wait). 1 when fd reports input or an error, 0 when the time ran out or a
// signal's handler returned, -1 when poll failed.
int app_wait_input(int fd, int timeout_ms);
// Logs a SIGPIPE; the write that raised it fails with EPIPE in its caller.
void sigio_handler(int signo);
// Routes SIGPIPE to sigio_handler and registers the exit hook app_atexit
// (logs "exiting ...", syncs the log, closes every descriptor below 256).
void app_install_handlers();

// How long the next wait of the loop lasts for its timers, from a fresh clock
// reading, in microseconds (-1: no timer armed): to the first point of the
// loop's 100 us grid at or after the next due time, or to the point just
// before it when the due time lies less than 50 us after that point (a
// wake-up comes at least that late as a rule; the pass still fires only what
// is due), or exactly to the due time when that point has passed. A relaxed
// timer (timer_relax) is woken for only 2 ms after its due time, at the last
// grid point by then. The loop may wake sooner to look at coalesced
// descriptors.
std::int64_t app_timer_wait_us();

// Turns of the loop so far, and the descriptors watched now (for reports).
std::uint64_t app_loop_turns();
int app_watched_fds();

// Test hooks: the registry's counts, and a reset to the empty registry that
// also drops the self-pipe and gives back the signals routed by app_signal.
int app_watch_count();
int app_removed_count();
int app_watch_capacity();
void app_reset_for_tests();
// Whether the loop is reading the coalesced descriptors on its own wake-ups.
bool app_coalescing();

} // namespace zel
