// The status file: one header line with the process-wide figures, one line
// naming the columns, one line per channel and an end line. The service
// writes it (status.h) and `zel_sim --status` reads it (status_view.h); this
// module holds the layout both sides share. Everything here works on fixed
// records and plain buffers: the service links no C++ library at run time.
//
// Use: the writer fills a status_head and one status_row per channel and
// calls status_file_write(); a reader calls status_read() into a status_doc
// of its own, which is large (128 rows): allocate it, do not put it on a small
// stack. Nothing here keeps state between calls.
//
// Layout (fields separated by one blank, no field ever contains one):
//   # zel_sim status pid=P state=running|stopped written=EPOCH mono=S started=EPOCH
//     uptime=S loop_turns=N timers=N fds=N peak_rss_kib=N channels=N   (one line)
//   # slot id card atr link link_state local_port ... last_server_s refused
//   1 1001 online 3b99... udp up 30000 0 0 1 1 1 0 ...
//   # end
#pragma once

#include "service/cli_stats.h"

#include <cstddef>
#include <cstdint>

namespace zel {

// The process-wide figures of the header line.
struct status_head {
    long pid;
    int running;       // 1: state=running, 0: state=stopped (the service has ended)
    long long written; // wall clock at writing, seconds since 1970
    long long mono;    // monotonic clock at writing, seconds
    long long started; // wall clock at start-up, seconds since 1970
    long long uptime;  // seconds the service had run at writing
    std::uint64_t loop_turns;
    int timers;        // timers armed
    int fds;           // descriptors watched by the loop
    long peak_rss_kib; // peak resident memory
    int channels;      // channel lines that follow
};

// Text fields' room, terminating NUL included.
inline constexpr std::size_t STATUS_CARD_LEN = 12;
inline constexpr std::size_t STATUS_ATR_LEN = 2 * ATR_MAX + 1;
inline constexpr std::size_t STATUS_WORD_LEN = 8;

// One channel line, in column order.
struct status_row {
    int slot;                         // channel index 1..128
    int id;                           // channel id
    char card[STATUS_CARD_LEN];       // online resetting no-answer unpowered off-keypad off-pipe
                                      // off-server
    char atr[STATUS_ATR_LEN];         // the last answer-to-reset as hex, "-" when none
    char link[STATUS_WORD_LEN];       // udp tcp none
    char link_state[STATUS_WORD_LEN]; // up down
    int local_port;                   // the link's local port, 0 without a link
    std::uint32_t port_changes;       // of the link
    std::uint32_t tcp_reconnects;     // of the link: connections made after its first
    int present;                      // the card answered and is counted present
    int powered;                      // the card's power is switched on
    std::uint32_t resets;             // reset sequences started
    std::uint32_t resets_failed;      // reset sequences that got no answer
    std::uint32_t srv_in_pkts;        // SIM-data packets from the server handed to the card
    std::uint64_t srv_in_bytes;
    std::uint32_t srv_out_pkts; // SIM-data packets sent to the server
    std::uint64_t srv_out_bytes;
    std::uint64_t card_in_bytes;  // bytes read from the card
    std::uint64_t card_out_bytes; // bytes written to the card
    std::uint32_t repeats;        // UDP repeats sent
    std::uint32_t duplicates;     // SIM data from the server dropped as repeats
    std::uint32_t bad_signatures; // packets from the server dropped for their signature
    long long last_card_s;   // seconds before writing since the card last sent a byte; -1 never
    long long last_server_s; // the same for the last packet from the server; -1 never
    std::uint32_t refused;   // costly server requests refused by the channel's limit
};

// The column names, in order, as the second line spells them.
extern const char* const STATUS_COLUMNS[];
inline constexpr int STATUS_COLUMN_COUNT = 25;
inline constexpr int STATUS_MAX_ROWS = 128;

// Writes the whole file to path.tmp in the same directory and renames it to
// path, so a reader sees the old file or the new one, never a part. path.tmp
// is always a new file (mode 0644 less the umask), never opened through a
// link: anything already at that name is removed first. 0, or -1 with errno
// set (nothing is left behind on failure).
int status_file_write(const char* path, const status_head& head, const status_row* rows, int count);

// A whole file read back. rows has room for STATUS_MAX_ROWS.
struct status_doc {
    status_head head;
    status_row rows[STATUS_MAX_ROWS];
    int count;
};

// Reads and parses the file at path through one descriptor, so a file being
// replaced is read as the old version or the new one. 0, or -1 with a short
// reason in error (errno set for a file that cannot be read): a part of a
// file, or anything else that is not one whole file, is refused.
int status_read(const char* path, status_doc& doc, const char** error);

} // namespace zel
