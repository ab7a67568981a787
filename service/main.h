// Start-up of the service: settings, the shared server link, the channels of
// every present slot, the key pad; and the stop on SIGQUIT or SIGTERM.
#pragma once

namespace zel {

// Reads the settings, makes the shared link and the channels of the slots
// whose SIM port opens, starts the link and the key pad. 0 when the shared
// link was made, -1 otherwise.
int create_channels();

// Stops the service: closes the TCP links and exits with status 0.
[[noreturn]] void handle_kill(int signo);

// The whole service; returns only through exit().
int zel_main(int argc, char** argv);

} // namespace zel
