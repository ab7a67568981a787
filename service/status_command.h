// zel_sim --status [--json | --html | --prom] [--watch]: reads the status
// file the service writes and shows it: a table for people, JSON for tools,
// one HTML page (status_page.h) or Prometheus metrics (status_metrics.h). It
// talks to nothing but the file, so it answers while the service is busy or
// gone, and changes nothing. Run as a CGI program (GATEWAY_INTERFACE set) it
// writes the CGI header first.
//
// Use: the program's start-up hands "--status" and the words after it to
// status_command() and exits with what it returns. Nothing else of the
// service runs in that process.
#pragma once

namespace zel {

// The command: argv[0] is "--status", the rest at most one of --json, --html
// and --prom, and --watch (with the table or --json), in any order.
// Exit status: 0 shown, 1 no readable status file, 255 bad arguments.
int status_command(int argc, char** argv);

} // namespace zel
