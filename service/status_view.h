// The status file shown as a table for people or as JSON for tools
// (zel_sim --status [--json]; status_command.h reads the file and picks the
// output), and what the other outputs of the same file share with these: the
// service's summary line, ages at the time of showing, JSON strings.
#pragma once

#include "service/status_file.h"

#include <cstdio>

namespace zel {

// How the file stands at the moment of showing it.
struct status_view_time {
    long long age_s; // seconds since the file was written
    bool alive;      // the writing service still runs
};

// Test seams. The command takes the file's age from the clocks and its
// writer's liveness from the pid; through these, tests show a document at an
// age and liveness of their choosing and check the text to the byte.
//
// The operator's table: a summary of the service, then one line per slot
// (slot, id, card, ATR, link, last activity, resets, packets in/out, drops).
void status_print_table(std::FILE* out, const status_doc& doc, status_view_time t);
// One JSON object: the service's figures and "channels", one object per channel.
void status_print_json(std::FILE* out, const status_doc& doc, status_view_time t);
// The file's age on the process clock (the wall clock for a file from before
// the last boot) and whether its writer still runs.
status_view_time status_view_now(const status_doc& doc);
// A duration as people read it: 42s, 3m07s, 2h05m, 4d03h.
void status_duration(char* out, std::size_t size, long long seconds);
// Seconds before showing of something the file dates written_ago seconds
// before its writing; -1 (never) stays -1.
long long status_ago(long long written_ago, status_view_time t);
// Seconds before showing since the card sent a byte or the server a packet,
// whichever came later; -1 for never.
long long status_last_activity(const status_row& r, status_view_time t);
// Seconds ago as people read them: "5s ago", or "never" for -1.
void status_ago_text(char* out, std::size_t size, long long seconds_ago);
// The last activity so: "5s ago", or "never".
void status_last_text(char* out, std::size_t size, const status_row& r, status_view_time t);
// The service's line: "zel_sim pid P running, up 3m07s; status written 2s
// ago", or that it is not running and how old the file is.
void status_summary(char* out, std::size_t size, const status_doc& doc, status_view_time t);
// The line under it: "loop turns N, timers pending N, descriptors watched
// N, peak memory N KiB, N channels".
void status_figures(char* out, std::size_t size, const status_doc& doc);
// s as a JSON string, quotes included; control characters and any byte
// outside ASCII escaped.
void status_json_string(std::FILE* out, const char* s);

} // namespace zel
