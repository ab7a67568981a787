// Socket helpers on loopback: binding, options, failures without descriptor
// leaks; the address check before binding; parsing dotted IPv4 text.
#include "runtime/net_utils.h"
#include "runtime/sockaddr.h"
#include "runtime/timer.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/un.h>
#include <unistd.h>

namespace {

using zel::test::log_capture;

// The number the next new descriptor gets; a call that leaks moves it on.
int next_fd() {
    const int fd = ::open("/dev/null", O_RDONLY);
    ::close(fd);
    return fd;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

sockaddr_in local_name(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return a;
}

int sock_opt(int fd, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, name, &v, &len), 0);
    return v;
}

// A socket of the given type on 127.0.0.1 with a system-picked port and no
// SO_REUSEADDR, so that nobody else can bind that port.
int hold_port(int type, std::uint16_t* port) {
    const int fd = ::socket(AF_INET, type, 0);
    const sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(::listen(fd, 1), 0);
    }
    *port = ntohs(local_name(fd).sin_port);
    return fd;
}

std::string syserror_prefix(const char* func) {
    return std::string("  SYSERROR: ") + func + "(): net_utils.cpp: ";
}

// The whole log is one SYSERROR line of func with the text of err.
void expect_one_syserror(const log_capture& cap, const char* func, int err) {
    const std::string text = cap.text();
    EXPECT_EQ(text.rfind(syserror_prefix(func), 0), 0u) << text;
    const std::string tail = std::string(": ") + std::strerror(err) + "\n";
    EXPECT_TRUE(text.size() > tail.size() && text.ends_with(tail)) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(SocketInit, BindsABlockingUdpSocketToAllAddresses) {
    log_capture cap;
    const int fd = zel::socket_init(0);
    ASSERT_GE(fd, 0);
    const sockaddr_in a = local_name(fd);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_NE(a.sin_port, 0) << "port 0 lets the system pick";
    EXPECT_EQ(sock_opt(fd, SO_TYPE), SOCK_DGRAM);
    EXPECT_EQ(sock_opt(fd, SO_PROTOCOL), IPPROTO_UDP);
    EXPECT_NE(sock_opt(fd, SO_REUSEADDR), 0);
    EXPECT_EQ(sock_opt(fd, SO_BROADCAST), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);
    EXPECT_EQ(cap.text(), "");
}

TEST(SocketInit, ReceiveBufferHoldsABurst) {
    const int fd = zel::socket_init(0);
    ASSERT_GE(fd, 0);
    // The kernel reports twice what was asked for. Without the privilege
    // (CAP_NET_ADMIN) to pass net.core.rmem_max the buffer is as large as that
    // cap allows.
    long cap = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (std::fscanf(f, "%ld", &cap) != 1)
            cap = 0;
        std::fclose(f);
    }
    const long want = 2L * zel::UDP_RCVBUF_BYTES;
    const long got = sock_opt(fd, SO_RCVBUF);
    EXPECT_GE(got, std::min(want, 2 * cap));
    EXPECT_LE(got, want);
    ::close(fd);
}

// The clock of the process during the stamp test: fixed, so the arrival is
// this moment less the datagram's age.
void clock_at_1000s(timespec* now) {
    now->tv_sec = 1000;
    now->tv_nsec = 0;
}

TEST(SocketInit, DatagramsCarryTheirArrivalOnTheProcessClock) {
    const int fd = zel::socket_init(0);
    ASSERT_GE(fd, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = loopback(ntohs(local_name(fd).sin_port));
    zel::timer_set_clock(clock_at_1000s);
    const std::int64_t now = zel::timer_now_us();
    // The emulator the armhf build is tested under passes no stamps on: the
    // read counts as the arrival there.
    const char* emu = std::getenv("ZEL_TEST_EMULATOR");
    const bool stamped = emu == nullptr || *emu == '\0';
    // Sends a datagram, reads it wait_ms later and gives its arrival.
    const auto arrival_after = [&](int wait_ms) -> std::int64_t {
        EXPECT_EQ(::sendto(tx, "ab", 2, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 2);
        ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
        std::array<char, 8> buf{};
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        std::int64_t arrived = 0;
        EXPECT_EQ(zel::recv_stamped(fd, buf.data(), buf.size(), 0, &from, &from_len, &arrived), 2);
        EXPECT_EQ(from_len, sizeof from);
        EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_GE(arrived, now - zel::STAMP_AGE_MAX_US) << wait_ms << " ms";
        return arrived;
    };
    // A datagram read 5 ms after it came is 5 ms old or more. The kernel
    // turns stamping on a moment after the first socket asks for it (deferred
    // work); until then a datagram is stamped when it is read, as the first
    // tries here may be.
    std::int64_t arrived = now;
    for (int i = 0; i < 20 && stamped && arrived > now - 5000; ++i)
        arrived = arrival_after(5);
    EXPECT_LE(arrived, stamped ? now - 5000 : now);
    // One read at once: younger than the longest age counted, never ahead.
    EXPECT_LE(arrival_after(0), now);
    // Nothing waiting: the failure as recvfrom gives it, the arrival now.
    std::array<char, 8> buf{};
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    EXPECT_EQ(
        zel::recv_stamped(fd, buf.data(), buf.size(), MSG_DONTWAIT, &from, &from_len, &arrived),
        -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(arrived, now);
    zel::timer_set_clock(nullptr);
    ::close(tx);
    ::close(fd);
}

TEST(SocketInit, PortTakenFailsWithoutLeakThenBindsOnceFree) {
    std::uint16_t port = 0;
    const int holder = hold_port(SOCK_DGRAM, &port);
    ASSERT_NE(port, 0);
    {
        log_capture cap;
        const int before = next_fd();
        EXPECT_EQ(zel::socket_init(port), -1);
        EXPECT_EQ(next_fd(), before);
        expect_one_syserror(cap, "socket_init", EADDRINUSE);
    }
    ::close(holder);
    // The port travels in network byte order.
    const int fd = zel::socket_init(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ntohs(local_name(fd).sin_port), port);
    ::close(fd);
}

TEST(TcpBind, BindsAnUnconnectedBlockingTcpSocket) {
    log_capture cap;
    const sockaddr_in want = loopback(0);
    const int fd = zel::tcp_bind(&want, sizeof want);
    ASSERT_GE(fd, 0);
    const sockaddr_in a = local_name(fd);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_NE(a.sin_port, 0);
    EXPECT_EQ(sock_opt(fd, SO_TYPE), SOCK_STREAM);
    EXPECT_EQ(sock_opt(fd, SO_PROTOCOL), IPPROTO_TCP);
    EXPECT_NE(sock_opt(fd, SO_REUSEADDR), 0);
    EXPECT_EQ(sock_opt(fd, SO_ACCEPTCONN), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), -1);
    ::close(fd);
    EXPECT_EQ(cap.text(), "");
}

TEST(TcpBind, FailuresCloseWhatTheyOpened) {
    std::uint16_t port = 0;
    const int holder = hold_port(SOCK_STREAM, &port);
    const sockaddr_in taken = loopback(port);
    log_capture cap;
    const int before = next_fd();

    EXPECT_EQ(zel::tcp_bind(&taken, sizeof taken), -1);
    EXPECT_EQ(next_fd(), before);
    expect_one_syserror(cap, "tcp_bind", EADDRINUSE);

    // A length of 0 passes the address check; bind itself refuses it.
    cap.clear();
    const sockaddr_in any = loopback(0);
    EXPECT_EQ(zel::tcp_bind(&any, 0), -1);
    EXPECT_EQ(next_fd(), before);
    expect_one_syserror(cap, "tcp_bind", EINVAL);

    // Refused by the address check: no socket is made.
    cap.clear();
    EXPECT_EQ(zel::tcp_bind(&any, 8), -1);
    EXPECT_EQ(cap.count("  FAILED: is_valid_addr(): net_utils.cpp: "), 1);
    sockaddr_in other = any;
    other.sin_family = AF_INET6;
    EXPECT_EQ(zel::tcp_bind(&other, sizeof other), -1);
    EXPECT_EQ(next_fd(), before);
    const std::string text = cap.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1)
        << "only the one FAILED line: " << text;
    ::close(holder);
}

// The address check before the socket is made: an AF_INET address with a
// length of 0 (not given) or at least 16 passes; a shorter AF_INET one is
// refused with one FAILED line; any other family is refused silently.
TEST(TcpBind, AddressCheckByFamilyAndLength) {
    enum outcome { bound, bind_refuses, refused_logged, refused_silent };
    struct tcase {
        sa_family_t family;
        socklen_t len;
        outcome want;
    };
    const tcase cases[] = {
        {AF_INET, 0, bind_refuses},     {AF_INET, 16, bound},
        {AF_INET, 128, bound},          {AF_INET, 1, refused_logged},
        {AF_INET, 8, refused_logged},   {AF_INET, 15, refused_logged},
        {AF_INET6, 28, refused_silent}, {AF_INET6, 8, refused_silent},
        {AF_UNIX, 0, refused_silent},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " len " << c.len);
        sockaddr_storage ss{}; // 128 bytes: room for every length above
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        *in = loopback(0);
        ss.ss_family = c.family;
        log_capture cap;
        const int before = next_fd();
        const int fd = zel::tcp_bind(in, c.len);
        const std::string text = cap.text();
        switch (c.want) {
        case bound:
            EXPECT_GE(fd, 0);
            EXPECT_EQ(text, "");
            break;
        case bind_refuses:
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(text.rfind(syserror_prefix("tcp_bind"), 0), 0u) << text;
            break;
        case refused_logged:
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(text.rfind("  FAILED: is_valid_addr(): net_utils.cpp: ", 0), 0u) << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
            break;
        case refused_silent:
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(text, "");
            break;
        }
        if (fd >= 0)
            ::close(fd);
        EXPECT_EQ(next_fd(), before);
    }
}

// The 16 bytes of an AF_INET address as the platform lays them out.
std::array<std::uint8_t, 16> inet_bytes(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                        std::uint8_t d, std::uint16_t port) {
    std::array<std::uint8_t, 16> out{};
    const sa_family_t fam = AF_INET;
    std::memcpy(out.data(), &fam, sizeof fam);
    out[2] = static_cast<std::uint8_t>(port >> 8);
    out[3] = static_cast<std::uint8_t>(port);
    out[4] = a;
    out[5] = b;
    out[6] = c;
    out[7] = d;
    return out;
}

TEST(ParseInetAddr, Texts) {
    struct tcase {
        const char* text;
        int rc;
        std::array<std::uint8_t, 4> ip;
        std::uint16_t port;
    };
    const tcase cases[] = {
        {"192.168.1.20", 0, {192, 168, 1, 20}, 0},
        {"10.0.0.1:5000", 0, {10, 0, 0, 1}, 5000},
        {"0.0.0.0:0", 0, {0, 0, 0, 0}, 0},
        {"255.255.255.255:65535", 0, {255, 255, 255, 255}, 65535},
        {"10.0.0.1x", 0, {10, 0, 0, 1}, 0},      // junk after the address is ignored
        {"10.0.0.1 :80", 0, {10, 0, 0, 1}, 0},   // ":" must follow directly
        {"10.0.0.1:80/x", 0, {10, 0, 0, 1}, 80}, // junk after the port is ignored
        {" 1.2.3.4", 0, {1, 2, 3, 4}, 0},        // strtol skips leading white space
        {"1.\t2. 3.+4: 7", 0, {1, 2, 3, 4}, 7},  // ... before every number, and a sign
        {"010.08.0.1", 0, {10, 8, 0, 1}, 0},     // decimal, never octal
        {"-0.0.0.1", 0, {0, 0, 0, 1}, 0},
        {"10.0.0.1:65536", -1, {}, 0},
        {"10.0.0.1:-1", -1, {}, 0},
        {"10.0.0.1:", -1, {}, 0},
        {"10.0.0.1:x", -1, {}, 0},
        {"10.0.0", -1, {}, 0},
        {"10.0.0.", -1, {}, 0},
        {"10.0.0.256", -1, {}, 0},
        {"10..0.1", -1, {}, 0},
        {"10 .0.0.1", -1, {}, 0},
        {"10,0.0.1", -1, {}, 0},
        {"0x1.0.0.1", -1, {}, 0},
        {"a.b.c.d", -1, {}, 0},
        {"", -1, {}, 0},
        {"-1.2.3.4", -1, {}, 0},
        {"99999999999999999999.0.0.1", -1, {}, 0}, // overflows strtol
        {"4294967296.0.0.1", -1, {}, 0},           // overflows a 32-bit long
        {"1.2.3.4:99999999999999999999", -1, {}, 0},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        std::array<std::uint8_t, 16> buf;
        buf.fill(0xA5);
        const std::array<std::uint8_t, 16> before = buf;
        const socklen_t cap = 16;
        ASSERT_EQ(zel::parse_inet_addr(c.text, reinterpret_cast<sockaddr_in*>(buf.data()), &cap),
                  c.rc);
        if (c.rc == 0)
            EXPECT_EQ(buf, inet_bytes(c.ip[0], c.ip[1], c.ip[2], c.ip[3], c.port));
        else
            EXPECT_EQ(buf, before);
    }
}

TEST(ParseInetAddr, CapacityDecidesAndIsNotWrittenBack) {
    alignas(sockaddr_storage) std::array<std::uint8_t, 128> buf;
    buf.fill(0xA5);
    const std::array<std::uint8_t, 128> before = buf;
    auto* dst = reinterpret_cast<sockaddr_in*>(buf.data());

    socklen_t cap = 15;
    EXPECT_EQ(zel::parse_inet_addr("10.0.0.1:5000", dst, &cap), -1);
    EXPECT_EQ(buf, before);

    cap = 128;
    ASSERT_EQ(zel::parse_inet_addr("10.0.0.1:5000", dst, &cap), 0);
    EXPECT_EQ(cap, 128u);
    const auto want = inet_bytes(10, 0, 0, 1, 5000);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
    EXPECT_TRUE(std::equal(buf.begin() + 16, buf.end(), before.begin() + 16))
        << "only the 16 address bytes are written";
    EXPECT_EQ(dst->sin_port, htons(5000));
    EXPECT_EQ(dst->sin_addr.s_addr, inet_addr("10.0.0.1"));
}

} // namespace
