// Sockets for the server link: the bound UDP socket and the bound TCP socket.
//
// Use: socket_init(port) for a link's UDP socket, or tcp_bind(addr, len) for
// the local end of a TCP link, which the caller then connects. Each call
// returns a new blocking descriptor that the caller owns and closes; a call
// that fails leaves nothing open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace zel {

// Receive buffer asked for on every UDP socket. The kernel doubles it for its
// own accounting and charges a short datagram about 800 bytes (x86-64
// loopback; less on 32-bit ARM), so 1 MiB holds about 2,500 datagrams: a
// second of a 2,500-a-second burst, more than one 500 ms wait of the loop
// (the default, about 200 KiB, holds 256).
inline constexpr int UDP_RCVBUF_BYTES = 1 << 20;

// UDP socket with SO_REUSEADDR bound to port (host byte order) on all local
// addresses; 0 lets the system pick. Blocking, with a receive buffer of
// UDP_RCVBUF_BYTES (beyond net.core.rmem_max when the process may, else up to
// it), its datagrams stamped by the kernel when they come (see
// recv_stamped). Returns the descriptor or -1.
[[nodiscard]] int socket_init(std::uint16_t port);

// A datagram older than this counts as this old: the kernel stamps datagrams
// with the wall clock, which a time step can move between the stamp and the
// read.
inline constexpr std::int64_t STAMP_AGE_MAX_US = 100000;

// recvfrom on a socket of socket_init, and when the datagram came, on the
// process's clock (timer_now_us): now less the age of its kernel stamp
// (0 to STAMP_AGE_MAX_US), or now when it carries none.
ssize_t recv_stamped(int fd, void* buf, std::size_t len, int flags, sockaddr_in* from,
                     socklen_t* from_len, std::int64_t* arrived_us);

// TCP socket with SO_REUSEADDR bound to addr (not listening, not connected,
// blocking). Returns the descriptor or -1. The address must be AF_INET with a
// length of 0 (not given) or at least 16; anything else is refused before a
// socket is made, an AF_INET address that is too short with a log line.
[[nodiscard]] int tcp_bind(const sockaddr_in* addr, socklen_t len);

} // namespace zel
