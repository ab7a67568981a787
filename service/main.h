// Start-up of the service: --help, -h, --version and --status, the options,
// the pid file that keeps a second service out, the GPIO driver,
// the settings, the shared server link, the channels of every present slot,
// the key pad, the command pipe, the scheduled reboot and the status file;
// then the event loop for good, and the stop on SIGQUIT or SIGTERM.
//
// Use: the program's main() calls zel_main() and nothing else. It sets up
// every module in order, runs the loop, and ends the process itself.
#pragma once

namespace zel {

// The whole service: start-up, then the loop until SIGQUIT or SIGTERM, when
// handle_kill() closes the TCP links, writes the last status and exits with
// status 0; a failed start-up exits with 255, a second service while one runs
// with 1. Returns only through exit(), or with --status, with the status
// command's exit status.
int zel_main(int argc, char** argv);

} // namespace zel
