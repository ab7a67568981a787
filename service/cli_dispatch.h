// What arrives from the scheduling server: receiving on a link, cutting the
// stream into packets, and carrying out each packet for its channel.
#pragma once

#include <cstdint>
#include <span>

namespace zel {

struct net_dev;

// Descriptor callbacks of a UDP link and of a connected TCP link.
void net_dev_callback(void* link, int events, int fd);
void net_dev_tcp_callback(void* link, int events, int fd);
// Carries out one packet received on link.
void dispatch_packet(net_dev* link, std::span<const std::uint8_t> packet);

} // namespace zel
