#include "runtime/net_utils.h"

#include "runtime/log.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstring>
#include <ctime>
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

// Datagrams are read on the loop's wake-ups, which may come a little after
// they arrived; the kernel's stamp says when that was, so that waits counted
// from a datagram count from its arrival. Without stamps (refused, or an
// emulator that does not pass them on) the read is the arrival, as before.
void stamp_arrivals(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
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
    stamp_arrivals(fd);
    return fd;
}

ssize_t recv_stamped(int fd, void* buf, std::size_t len, int flags, sockaddr_in* from,
                     socklen_t* from_len, std::int64_t* arrived_us) {
    iovec iov{buf, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_name = from;
    m.msg_namelen = *from_len;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &m, flags);
    *from_len = m.msg_namelen;
    const std::int64_t now = timer_now_us();
    *arrived_us = now;
    if (n < 0)
        return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
            c->cmsg_len != CMSG_LEN(sizeof(timespec)))
            continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        timespec wall{};
        ::clock_gettime(CLOCK_REALTIME, &wall);
        const std::int64_t age = (std::int64_t{wall.tv_sec} - stamp.tv_sec) * 1000000 +
                                 (std::int64_t{wall.tv_nsec} - stamp.tv_nsec) / 1000;
        *arrived_us = now - std::clamp<std::int64_t>(age, 0, STAMP_AGE_MAX_US);
    }
    return n;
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
