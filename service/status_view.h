// zel_sim --status [--json] [--watch]: reads the status file the service
// writes and shows it, as a table for people or as JSON for tools. It talks
// to nothing but the file, so it answers while the service is busy or gone.
//
// Use: the program's start-up hands "--status" and the words after it to
// status_command() and exits with what it returns. Nothing else of the
// service runs in that process.
#pragma once

#include "service/status_file.h"

#include <cstdio>

namespace zel {

// How the file stands at the moment of showing it.
struct status_view_time {
    long long age_s; // seconds since the file was written
    bool alive;      // the writing service still runs
};

// The command: argv[0] is "--status", the rest --json and --watch in any order.
// Exit status: 0 shown, 1 no readable status file, 255 bad arguments.
int status_command(int argc, char** argv);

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

} // namespace zel
