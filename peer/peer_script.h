// Script commands of the peer program: one command per line, run against a peer.
#pragma once

#include "peer/peer.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace zel {

inline constexpr int PEER_WAIT_DEFAULT_MS = 5000;

enum class script_status {
    ok,     // done, go on
    failed, // a wait, expect or send did not succeed: message says why
    bad,    // the line is not a command: message says why
    quit,   // "quit"
};

// Runs one line (blank lines and lines starting with '#' do nothing). Output of
// "print" and "echo" goes to out.
script_status peer_script_command(peer& p, std::string_view line, std::FILE* out,
                                  std::string& message);

// The command summary shown by --help.
extern const char* const PEER_SCRIPT_HELP;

} // namespace zel
