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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <variant>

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

// One channel line: a field per column; STATUS_COLUMNS below gives their
// order and says what each holds.
struct status_row {
    int slot;
    int id;
    char card[STATUS_CARD_LEN];
    char atr[STATUS_ATR_LEN];
    char link[STATUS_WORD_LEN];
    char link_state[STATUS_WORD_LEN];
    int local_port;
    std::uint32_t port_changes;
    std::uint32_t tcp_reconnects;
    int present;
    int powered;
    std::uint32_t resets;
    std::uint32_t resets_failed;
    std::uint32_t srv_in_pkts;
    std::uint64_t srv_in_bytes;
    std::uint32_t srv_out_pkts;
    std::uint64_t srv_out_bytes;
    std::uint64_t card_in_bytes;
    std::uint64_t card_out_bytes;
    std::uint32_t repeats;
    std::uint32_t duplicates;
    std::uint32_t bad_signatures;
    long long last_card_s;
    long long last_server_s;
    std::uint32_t refused;
};

// What a column holds, which tells each output how to show it: the file
// writes every kind as it is stored; JSON, and a collector that wants
// counters apart from gauges and labels, choose by the kind.
enum class status_kind : std::uint8_t {
    label,   // names the channel (slot, id): a number, but no measure
    state,   // one word of a fixed set (card, link, link_state)
    text,    // free text, "-" for none (JSON null)
    gauge,   // a number that goes up and down
    flag,    // 0 or 1 (JSON false or true)
    counter, // counts up from 0 while the service runs
    age,     // seconds before the writing since something happened, -1 never (JSON null)
};

// Where a column's value lives in status_row, with its type.
using status_field =
    std::variant<int status_row::*, std::uint32_t status_row::*, std::uint64_t status_row::*,
                 long long status_row::*, char (status_row::*)[STATUS_CARD_LEN],
                 char (status_row::*)[STATUS_ATR_LEN], char (status_row::*)[STATUS_WORD_LEN]>;

// The channel counter that a column copies as it stands, or none (monostate)
// for a column the writer works out itself (status.cpp, fill_row).
using status_source =
    std::variant<std::monostate, std::uint32_t cli_stats::*, std::uint64_t cli_stats::*>;

// One column: the file's writer and reader, the JSON and the operator's
// table all work from this description.
struct status_column {
    const char* name; // in the second line and in JSON
    status_kind kind;
    status_field field;
    const char* help; // one line for people
    status_source source = {};
};

// The columns, in order. A new column goes at the end (a reader takes a file
// one column short, from the service before it): a field in status_row, a row
// here and, for a counter, its cli_stats member as the source.
inline constexpr status_column STATUS_COLUMNS[] = {
    {"slot", status_kind::label, &status_row::slot, "channel index, 1 to 128"},
    {"id", status_kind::label, &status_row::id, "channel id"},
    {"card", status_kind::state, &status_row::card,
     "online, resetting, no-answer, unpowered, off-keypad, off-pipe or off-server"},
    {"atr", status_kind::text, &status_row::atr,
     "the card's last answer-to-reset in hexadecimal, - until it answers"},
    {"link", status_kind::state, &status_row::link, "udp, tcp, or none without a link"},
    {"link_state", status_kind::state, &status_row::link_state,
     "up (UDP: a socket and a resolved server; TCP: connected) or down"},
    {"local_port", status_kind::gauge, &status_row::local_port,
     "the link's local port, 0 without a link"},
    {"port_changes", status_kind::counter, &status_row::port_changes,
     "the link's local port changes"},
    {"tcp_reconnects", status_kind::counter, &status_row::tcp_reconnects,
     "the link's TCP connections made after its first"},
    {"present", status_kind::flag, &status_row::present,
     "1 when the card answered and is counted present"},
    {"powered", status_kind::flag, &status_row::powered, "1 when the card's power line is on"},
    {"resets", status_kind::counter, &status_row::resets, "reset sequences started",
     &cli_stats::resets},
    {"resets_failed", status_kind::counter, &status_row::resets_failed,
     "reset sequences the card never answered", &cli_stats::resets_failed},
    {"srv_in_pkts", status_kind::counter, &status_row::srv_in_pkts,
     "SIM-data packets from the server handed to the card", &cli_stats::srv_in_pkts},
    {"srv_in_bytes", status_kind::counter, &status_row::srv_in_bytes,
     "payload bytes of the SIM-data packets from the server", &cli_stats::srv_in_bytes},
    {"srv_out_pkts", status_kind::counter, &status_row::srv_out_pkts,
     "SIM-data packets sent to the server", &cli_stats::srv_out_pkts},
    {"srv_out_bytes", status_kind::counter, &status_row::srv_out_bytes,
     "payload bytes of the SIM-data packets sent to the server", &cli_stats::srv_out_bytes},
    {"card_in_bytes", status_kind::counter, &status_row::card_in_bytes, "bytes read from the card",
     &cli_stats::card_in_bytes},
    {"card_out_bytes", status_kind::counter, &status_row::card_out_bytes,
     "bytes written to the card", &cli_stats::card_out_bytes},
    {"repeats", status_kind::counter, &status_row::repeats, "UDP repeats sent",
     &cli_stats::repeats},
    {"duplicates", status_kind::counter, &status_row::duplicates,
     "SIM data from the server dropped as a repeat", &cli_stats::duplicates},
    {"bad_signatures", status_kind::counter, &status_row::bad_signatures,
     "packets from the server dropped for their signature", &cli_stats::bad_signatures},
    {"last_card_s", status_kind::age, &status_row::last_card_s,
     "seconds since the card last sent a byte, -1 never"},
    {"last_server_s", status_kind::age, &status_row::last_server_s,
     "seconds since the last packet from the server, -1 never"},
    {"refused", status_kind::counter, &status_row::refused,
     "costly server requests refused by the channel's limit", &cli_stats::refused},
};
inline constexpr int STATUS_COLUMN_COUNT = static_cast<int>(std::size(STATUS_COLUMNS));

// A counter column copies a cli_stats member of its own type.
static_assert(std::ranges::all_of(STATUS_COLUMNS, [](const status_column& c) {
    return std::visit(
        [](auto source, auto field) {
            if constexpr (std::is_same_v<decltype(source), std::monostate>)
                return true;
            else
                return std::is_same_v<decltype(cli_stats{}.*source), decltype(status_row{}.*field)>;
        },
        c.source, c.field);
}));

// The index of the column of that name in STATUS_COLUMNS, -1 when there is none.
constexpr int status_column_index(std::string_view name) {
    for (int i = 0; i < STATUS_COLUMN_COUNT; ++i)
        if (name == STATUS_COLUMNS[i].name)
            return i;
    return -1;
}

// Room for any value's text, terminating NUL included.
inline constexpr std::size_t STATUS_CELL_LEN = STATUS_ATR_LEN;

// The column's value as text: a number in decimal, a text field as it
// stands (the file writes "-" for an empty one). Its length.
int status_cell(char* out, std::size_t size, const status_row& r, const status_column& c);
// The column's value as a number (0 for a text field).
long long status_number(const status_row& r, const status_column& c);
// Sets the column's value to 0, a text field to empty.
void status_clear(status_row& r, const status_column& c);

inline constexpr int STATUS_MAX_ROWS = 128;

// Writes the whole file to path.tmp in the same directory and renames it to
// path, so a reader sees the old file or the new one, never a part. path.tmp
// is always a new file (mode 0644 less the umask), never opened through a
// link: anything already at that name is removed first. 0, or -1 with errno
// set (nothing is left behind on failure).
[[nodiscard]] int status_file_write(const char* path, const status_head& head,
                                    const status_row* rows, int count);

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
[[nodiscard]] int status_read(const char* path, status_doc& doc, const char** error);

} // namespace zel
