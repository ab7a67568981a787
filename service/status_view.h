// zel_sim --status [--json] [--watch]: reads the status file the service
// writes and shows it, as a table for people or as JSON for tools. It talks
// to nothing but the file, so it answers while the service is busy or gone.
#pragma once

#include "service/status_file.h"

#include <cstdio>

namespace zel {

// How the file stands at the moment of showing it.
struct status_view_time {
    long long age_s; // seconds since the file was written
    bool alive;      // the writing service still runs
};

// Reads and parses the file at path. 0, or -1 with a reason in error (errno
// set for a file that cannot be read).
int status_read(const char* path, status_doc& doc, const char** error);
// Age of the file and whether its writer runs, from the clocks and the pid.
status_view_time status_view_now(const status_doc& doc);

// The operator's table: a summary of the service, then one line per slot
// (slot, id, card, ATR, link, last activity, resets, packets in/out, drops).
void status_print_table(std::FILE* out, const status_doc& doc, status_view_time t);
// One JSON object: the service's figures and "channels", one object per channel.
void status_print_json(std::FILE* out, const status_doc& doc, status_view_time t);
// A duration as people read it: 42s, 3m07s, 2h05m, 4d03h.
void status_duration(char* out, std::size_t size, long long seconds);

// The command: argv[0] is "--status", the rest --json and --watch in any order.
// Exit status: 0 shown, 1 no readable status file, 255 bad arguments.
int status_command(int argc, char** argv);

} // namespace zel
