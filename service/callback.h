// The command pipe: other programs on the appliance write text lines into a
// named pipe to switch single SIM slots off ("SOFF<n>") and on ("SON<n>") and
// to set the trace level ("DEBUG <n>"), and to have the status file written
// at once ("STATUS"). Start-up calls ipin_callback_init once; the switching
// itself is channel_power's.
#pragma once

#include "service/timings.h"

#include <cstddef>

namespace zel {

// Longest command line; longer text is dropped 511 characters at a time.
inline constexpr std::size_t IPIN_LINE_MAX = 510;
// Bytes taken from the pipe per read.
inline constexpr std::size_t IPIN_READ_SIZE = 1024;
// Reads per callback: at most 4 KiB a turn, so an endless writer cannot hold
// the loop (signals, timers, the other descriptors); the rest is read in the
// next turns.
inline constexpr int IPIN_READS_PER_TURN = 4;
// Without a writer end of its own, a reader that could not be reopened is
// tried again this often.
inline constexpr int IPIN_REOPEN_MS = timing_ms(T_IPIN_REOPEN);

// Opens the pipe for reading, opens it once more for writing (kept open so
// the pipe never reports end-of-file) and watches it. Should the pipe not be
// writable for the service, it is watched all the same and its reader is
// reopened whenever the last outside writer has closed. 0, or -1 after
// logging (no pipe to read).
int ipin_callback_init();

// Test seams: the service reaches these only through the pipe; tests feed
// them a descriptor or a line directly.
// Watch callback: reads at most IPIN_READS_PER_TURN reads of what waits in
// the pipe and carries out each complete line in order; an unfinished line is
// kept for the text that follows. No user pointer.
void ipin_info_callback(void* user, int events, int fd);
// Carries out one command line; anything that is no command is ignored.
void process_ipin_info(const char* line);
// Forgets the pipe's descriptors (without closing them), the unfinished line
// and the limit on its log line, as before ipin_callback_init.
void ipin_reset_for_tests();

} // namespace zel
