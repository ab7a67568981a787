// Sockets for the server link: the bound UDP socket, the bound TCP socket,
// and the check of an IPv4 socket address.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zel {

// UDP socket with SO_REUSEADDR bound to port (host byte order) on all local
// addresses; 0 lets the system pick. Blocking. Returns the descriptor or -1.
int socket_init(std::uint16_t port);

// TCP socket with SO_REUSEADDR bound to addr (not listening, not connected,
// blocking). Returns the descriptor or -1.
int tcp_bind(const sockaddr_in* addr, socklen_t len);

// 1 if addr is usable as an IPv4 address: family AF_INET and a length of 0
// (not given) or at least 16. Anything else gives 0; an AF_INET address that
// is too short is logged.
int is_valid_addr(const sockaddr* addr, socklen_t len);

} // namespace zel
