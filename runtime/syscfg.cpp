#include "runtime/syscfg.h"

#include "runtime/fixed_path.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace zel {
namespace {

// Both addresses are passed with the whole record: family and the 108-byte path field.
constexpr socklen_t ADDR_LEN = sizeof(sockaddr_un);
static_assert(ADDR_LEN == 110, "local socket addresses are 110 bytes on Linux");

int g_sock = -1;
std::array<char, SYSCFG_BUF_SIZE> g_buf{};

void forget_socket() {
    if (g_sock >= 0)
        ::close(g_sock);
    g_sock = -1;
}

long long now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The store's address (under ZEL_SIM_ROOT when set); false when the path does not fit.
bool store_address(sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    char path[FIXED_PATH_MAX];
    const int n = fixed_path(PATH_SYSCFG_SERVER, path, sizeof path);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path, static_cast<std::size_t>(n));
    return true;
}

bool from_store(const sockaddr_un& from, socklen_t len, const sockaddr_un& store) {
    return len > offsetof(sockaddr_un, sun_path) && from.sun_family == AF_UNIX &&
           from.sun_path[0] != '\0' &&
           std::strncmp(from.sun_path, store.sun_path, sizeof from.sun_path) == 0;
}

// A datagram socket bound to the abstract name ".syscfg-client-<pid>", or -1.
int unix_bind() {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) {
        char msg[160];
        const int n = std::snprintf(msg, sizeof msg, "unix_bind(): %s\n", std::strerror(errno));
        if (n > 0) {
            [[maybe_unused]] const ssize_t w =
                ::write(2, msg, std::min(static_cast<std::size_t>(n), sizeof msg - 1));
        }
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, ".syscfg-client-%d",
                  static_cast<int>(::getpid()));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), ADDR_LEN) < 0) {
        ::close(fd);
        return -1;
    }
    // A store that stopped reading leaves its queue full; a send then gives up
    // after the wait instead of blocking the caller for good.
    timeval tv{};
    tv.tv_sec = SYSCFG_WAIT_MS / 1000;
    tv.tv_usec = (SYSCFG_WAIT_MS % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Drops datagrams already waiting on the socket: replies that arrived after
// their request stopped waiting must not be taken for the answer to this one.
void drop_late_replies() {
    char c;
    while (::recv(g_sock, &c, 1, MSG_DONTWAIT) >= 0) {
    }
}

// Sends one request datagram to the store; -1 (socket forgotten) when it cannot.
int send_request(const char* req, std::size_t len, sockaddr_un& store) {
    if (!store_address(store)) {
        forget_socket();
        return -1;
    }
    if (g_sock < 0) {
        g_sock = unix_bind();
        if (g_sock < 0)
            return -1;
    }
    drop_late_replies();
    const ssize_t n =
        ::sendto(g_sock, req, len, 0, reinterpret_cast<const sockaddr*>(&store), ADDR_LEN);
    if (n <= 0) {
        forget_socket();
        return -1;
    }
    return 0;
}

// Waits up to SYSCFG_WAIT_MS for the store's reply and takes at most limit bytes
// of it into the exchange buffer. Datagrams from other senders are dropped
// without extending the wait. Returns the reply's length; 0 with the buffer
// zeroed when no reply came (the socket is kept) or receiving failed (the
// socket is closed and forgotten).
std::size_t receive_reply(std::size_t limit, const sockaddr_un& store) {
    const long long deadline = now_ms() + SYSCFG_WAIT_MS;
    for (;;) {
        std::memset(g_buf.data(), 0, limit);
        const long long left = deadline - now_ms();
        if (left <= 0)
            return 0;
        pollfd p{g_sock, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r == 0)
            return 0;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            forget_socket();
            return 0;
        }
        sockaddr_un from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(g_sock, g_buf.data(), limit, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            forget_socket();
            std::memset(g_buf.data(), 0, limit);
            return 0;
        }
        if (from_store(from, from_len, store))
            return static_cast<std::size_t>(n);
    }
}

} // namespace

const char* syscfg_get(const char* key) {
    g_buf.fill(0);
    g_buf[0] = '?';
    const std::size_t klen = ::strnlen(key, SYSCFG_KEY_MAX);
    std::memcpy(g_buf.data() + 1, key, klen);
    sockaddr_un store;
    if (send_request(g_buf.data(), 1 + klen, store) < 0)
        return std::getenv(key);
    const std::size_t n = receive_reply(SYSCFG_BUF_SIZE - 1, store);
    if (g_buf[0] != '>')
        return nullptr;
    g_buf[n] = '\0';
    return g_buf.data() + 1;
}

const char* syscfg_getf(const char* fmt, ...) {
    char key[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(key, 255, fmt, ap);
    va_end(ap);
    return syscfg_get(key);
}

int syscfg_set(const char* key, const char* value) {
    // The request is built aside: value may still point into the exchange
    // buffer (a value just read), which must stay intact until the reply.
    char req[SYSCFG_BUF_SIZE];
    const int n = std::snprintf(req, sizeof req, "%s=%s", key, value);
    const std::size_t len = std::min(static_cast<std::size_t>(n > 0 ? n : 0), sizeof req - 1);
    sockaddr_un store;
    if (send_request(req, len, store) < 0)
        return ::setenv(key, value, 1);
    receive_reply(SYSCFG_BUF_SIZE, store);
    return std::strncmp(g_buf.data(), "!OK", 3) == 0 ? 0 : -1;
}

void syscfg_reset_for_tests() {
    forget_socket();
}

} // namespace zel
