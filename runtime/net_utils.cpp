#include "runtime/net_utils.h"

#include "runtime/log.h"

#include <unistd.h>

namespace zel {
namespace {

int set_reuse_addr(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// A burst of datagrams must not overflow the socket while the loop is busy.
// SO_RCVBUFFORCE passes the system's cap (net.core.rmem_max) for a privileged
// process, as the service is on the appliance; otherwise SO_RCVBUF gets as
// much as the cap allows. Neither failing is fatal: the default stays.
void set_receive_buffer(int fd) {
    const int bytes = UDP_RCVBUF_BYTES;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0)
        return;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// 1 if addr is usable as an IPv4 address: family AF_INET and a length of 0
// (not given) or at least 16. Anything else gives 0; an AF_INET address that
// is too short is logged.
int is_valid_addr(const sockaddr* addr, socklen_t len) {
    if (addr->sa_family != AF_INET)
        return 0;
    if (len == 0 || len >= sizeof(sockaddr_in))
        return 1;
    ZEL_FAILED();
    return 0;
}

} // namespace

int socket_init(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        ZEL_SYSERR();
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (set_reuse_addr(fd) < 0) {
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        ZEL_SYSERR();
        ::close(fd);
        return -1;
    }
    set_receive_buffer(fd);
    return fd;
}

int tcp_bind(const sockaddr_in* addr, socklen_t len) {
    if (!is_valid_addr(reinterpret_cast<const sockaddr*>(addr), len) || addr->sin_family != AF_INET)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        ZEL_SYSERR();
        return -1;
    }
    if (set_reuse_addr(fd) < 0) {
        ZEL_SYSERR();
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(addr), len) < 0) {
        ZEL_SYSERR();
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace zel
