// What arrives from the scheduling server: receiving on a link, cutting the
// stream into packets, and carrying out each packet for its channel. The two
// descriptor callbacks are the link's receive hooks (set by service_hooks).
#pragma once

#include <cstdint>
#include <span>

namespace zel {

struct net_dev;

// Descriptor callbacks of a UDP link and of a connected TCP link.
void net_dev_callback(void* link, int events, int fd);
void net_dev_tcp_callback(void* link, int events, int fd);
// Handler of a TCP link's "net_dev_tcp_join" timer: a packet of the unframed
// stream that may have continued in the next read has waited long enough.
// What came meanwhile is read and joined to it; then it goes on as it is.
void net_dev_tcp_join(net_dev* link);
// Test seam: carries out one packet received on link (the service reaches it
// only through the callbacks above). arrived_us is when it came, on the
// process's clock (timer_now_us): the card's write step counts from then.
void dispatch_packet(net_dev* link, std::span<const std::uint8_t> packet, std::int64_t arrived_us);

} // namespace zel
