// The command pipe: other programs on the appliance write text lines into a
// named pipe to switch single SIM slots off ("SOFF<n>") and on ("SON<n>") and
// to set the trace level ("DEBUG <n>"), and to have the status file written
// at once ("STATUS"). Start-up calls ipin_callback_init once; the switching
// itself is channel_power's.
#pragma once

#include <cstddef>

namespace zel {

// Longest command line; longer text is dropped 511 characters at a time.
inline constexpr std::size_t IPIN_LINE_MAX = 510;
// Bytes taken from the pipe per read.
inline constexpr std::size_t IPIN_READ_SIZE = 1024;

// Opens the pipe for reading, opens it once more for writing (kept open so
// the pipe never reports end-of-file) and watches it. 0, or -1 after logging.
int ipin_callback_init();

// Test seams: the service reaches these only through the pipe; tests feed
// them a descriptor or a line directly.
// Watch callback: reads everything waiting in the pipe and carries out each
// line in order. No user pointer.
void ipin_info_callback(void* user, int events, int fd);
// Carries out one command line; anything that is no command is ignored.
void process_ipin_info(const char* line);

} // namespace zel
