// Dotted IPv4 text to socket address: how the server's address, once found in
// the hosts file or by the resolver, becomes the link's socket address.
//
// Use: parse_inet_addr(text, &addr, &capacity) with a sockaddr_in of the
// caller's; no heap, no state, no name lookup.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace zel {

// Reads "a.b.c.d" or "a.b.c.d:port" (each number decimal, the way strtol reads
// it: leading white space and a sign allowed; bytes 0..255, port 0..65535,
// anything after the address or the port ignored) into a 16-byte AF_INET
// address, port in network byte order (0 when absent). *capacity is the room
// at dst in bytes and is not written back. Returns 0, or -1 with dst untouched.
[[nodiscard]] int parse_inet_addr(const char* text, sockaddr_in* dst, const socklen_t* capacity);

} // namespace zel
