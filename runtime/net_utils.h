// Sockets for the server link: the bound UDP socket, the bound TCP socket,
// and the check of an IPv4 socket address.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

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
// it). Returns the descriptor or -1.
int socket_init(std::uint16_t port);

// TCP socket with SO_REUSEADDR bound to addr (not listening, not connected,
// blocking). Returns the descriptor or -1.
int tcp_bind(const sockaddr_in* addr, socklen_t len);

// 1 if addr is usable as an IPv4 address: family AF_INET and a length of 0
// (not given) or at least 16. Anything else gives 0; an AF_INET address that
// is too short is logged.
int is_valid_addr(const sockaddr* addr, socklen_t len);

} // namespace zel
