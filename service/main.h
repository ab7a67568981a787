// Start-up of the service: settings, the shared server link, the channels of
// every present slot, the key pad; and the stop on SIGQUIT or SIGTERM.
//
// Use: the program's main() calls zel_main() and nothing else. It sets up
// every module in order, runs the loop, and ends the process itself.
#pragma once

namespace zel {

// The whole service: start-up (the settings, the shared link, the channels of
// the slots whose SIM port opens, the key pad, the status file), then the
// loop until SIGQUIT or SIGTERM, when handle_kill() closes the TCP links,
// writes the last status and exits with status 0. Returns only through exit().
int zel_main(int argc, char** argv);

} // namespace zel
