// Start-up of the service. zel_main is the whole program (zel_sim_main.cpp
// only calls it): --help and --status, the options, the GPIO driver, the
// settings, the shared server link, the channels of every present slot, the
// key pad, the command pipe, the scheduled reboot and the status file, then
// the event loop for good. SIGQUIT and SIGTERM stop it with status 0; a
// failed start-up exits with 255.
#pragma once

namespace zel {

// The whole service; returns only through exit() (or with --status, the
// status command's exit status).
int zel_main(int argc, char** argv);

} // namespace zel
