// The peer's side of the status view: one line per channel heard from, with
// the appliance it spoke from and the packets each way.
#pragma once

#include "peer/peer.h"

#include <string>

namespace zel {

// A header line, then one line per channel id in id order: appliance
// address:port, id, link, last packet (seconds ago), packets in and out
// (every packet, repeats and answers too), SIM data in and out (duplicates
// and repeats left out), packets with a bad signature, repeats suppressed.
std::string peer_status_table(const peer& p);

} // namespace zel
