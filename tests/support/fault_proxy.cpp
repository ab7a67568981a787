/*
 * The proxy loop runs on its own thread. The constructor moves the real socket to PATH.real and
 * waits for the thread to bind PATH. set() changes the mode under mu_ and writes to the wake pipe.
 * run() polls the pipe, the front socket, the seqpacket client and the upstream socket, forwards
 * requests to PATH.real and queues each reply with a due time before sending it back. The
 * destructor stops and joins the thread before the real socket is renamed back to PATH.
 */
#include "support/fault_proxy.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace zel::test {
namespace {

using clock_type = std::chrono::steady_clock;

sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path short instead of overflowing it, and always ends
    // it with a zero byte.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// Removes any old file at path first, since bind fails on an existing one; only seqpacket sockets
// listen, while datagram ones receive directly on the bound socket.
int bound_socket(int type, const std::string& path) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    ::unlink(path.c_str());
    const sockaddr_un a = address_of(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_SEQPACKET && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Leaves fd at -1, so a second call does nothing and poll ignores the entry.
void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A reply held back until its time.
struct held {
    clock_type::time_point due;
    sockaddr_un to; // datagram: the requester
    socklen_t to_len;
    std::vector<char> bytes;
};

} // namespace

// Returns ? for a value outside the enumeration.
const char* fault_mode_name(fault_mode m) {
    switch (m) {
    case fault_mode::pass:
        return "back";
    case fault_mode::slow:
        return "slow";
    case fault_mode::silent:
        return "silent";
    case fault_mode::gone:
        return "gone";
    }
    return "?";
}

// If the rename or the pipe fails, ok_ stays false, no thread starts, and the destructor leaves
// both paths as they are.
fault_proxy::fault_proxy(kind k, std::string path) : kind_(k), path_(std::move(path)) {
    real_ = path_ + ".real";
    if (::rename(path_.c_str(), real_.c_str()) != 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    ok_ = true;
    thread_ = std::thread([this] { run(); });
    // The path is empty until the thread has bound its socket there: a
    // service started before that would find no store or driver at all.
    for (int i = 0; i < 5000 && !listening_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The wake byte breaks the thread out of its poll at once rather than after up to 50 ms; the real
// socket goes back only after join, once the thread can no longer rebind path.
fault_proxy::~fault_proxy() {
    stop_ = true;
    if (wake_[1] >= 0)
        [[maybe_unused]] auto w = ::write(wake_[1], "x", 1);
    if (thread_.joinable())
        thread_.join();
    if (ok_) {
        ::unlink(path_.c_str());
        ::rename(real_.c_str(), path_.c_str());
    }
    for (int& fd : wake_)
        close_fd(fd);
}

// The byte only wakes the loop; it reads the mode under mu_ on each pass, so a write refused by a
// full pipe loses no change.
void fault_proxy::set(fault_mode m, int delay_ms) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        mode_ = m;
        delay_ms_ = delay_ms;
    }
    [[maybe_unused]] auto w = ::write(wake_[1], "x", 1);
}

void fault_proxy::run() {
    const int type = kind_ == kind::datagram ? SOCK_DGRAM : SOCK_SEQPACKET;
    int front = -1;    // bound at path (datagram) or listening (seqpacket)
    int client = -1;   // seqpacket: the service's connection
    int upstream = -1; // towards the real socket
    std::deque<std::pair<sockaddr_un, socklen_t>> waiting; // datagram requesters, in order
    std::deque<held> replies;
    std::deque<std::vector<char>> stalled; // datagram requests taken while silent
    fault_mode mode = fault_mode::gone; // so that the first pass binds

    // The upstream datagram socket is bound to an abstract address (sun_path starts with a zero
    // byte) made from the process id and this object's address, so the real store has an address
    // to send replies to, with no file on disk.
    if (kind_ == kind::datagram) {
        upstream = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un me{};
        me.sun_family = AF_UNIX;
        const int n = std::snprintf(me.sun_path + 1, sizeof me.sun_path - 1, "zel-fault-proxy-%d-%p",
                                    static_cast<int>(::getpid()), static_cast<void*>(this));
        ::bind(upstream, reinterpret_cast<const sockaddr*>(&me),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n));
    }
    const sockaddr_un real = address_of(real_);
    char buf[4096];

    while (!stop_) {
        fault_mode want;
        int delay;
        {
            std::lock_guard<std::mutex> lock(mu_);
            want = mode_;
            delay = delay_ms_;
        }
        // Gone closes the front socket, removes path and drops every queued reply, requester and
        // stalled request; any other mode binds path only when nothing is bound, so pass, slow and
        // silent keep the same socket.
        if (want != mode) {
            if (want == fault_mode::gone) {
                close_fd(client);
                close_fd(front);
                if (kind_ == kind::seqpacket)
                    close_fd(upstream);
                ::unlink(path_.c_str());
                replies.clear();
                waiting.clear();
                stalled.clear();
            } else if (front < 0) {
                front = bound_socket(type, path_);
                listening_ = front >= 0;
            }
            mode = want;
        }

        // Sleeps at most 50 ms, and less when the first queued reply falls due sooner: a reply due
        // in 12 ms gives 12, and one already overdue gives 0.
        int timeout = 50;
        if (!replies.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                replies.front().due - clock_type::now());
            timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(50, left.count())));
        }
        pollfd p[4] = {{wake_[0], POLLIN, 0}, {front, POLLIN, 0}, {client, POLLIN, 0},
                       {upstream, POLLIN, 0}};
        ::poll(p, 4, timeout);
        // Drains the pipe so that the next poll does not wake again for the same bytes.
        if (p[0].revents != 0)
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }

        // The service's requests.
        if (kind_ == kind::datagram && front >= 0 && (p[1].revents & POLLIN) != 0) {
            // Each requester is queued before forwarding, because replies all come back on the one
            // upstream socket and are matched to requesters in arrival order.
            for (;;) {
                sockaddr_un from{};
                socklen_t from_len = sizeof from;
                const ssize_t n = ::recvfrom(front, buf, sizeof buf, MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &from_len);
                if (n < 0)
                    break;
                ++requests_;
                waiting.emplace_back(from, from_len);
                if (mode == fault_mode::silent) {
                    // As a stopped store: the request waits in its queue.
                    stalled.emplace_back(buf, buf + n);
                    continue;
                }
                ::sendto(upstream, buf, static_cast<std::size_t>(n), MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&real), sizeof real);
            }
        }
        // Once the mode leaves silent, the stalled requests go to the real socket in their
        // original order, which keeps them matched with waiting.
        if (kind_ == kind::datagram && mode != fault_mode::silent) {
            for (const auto& req : stalled)
                ::sendto(upstream, req.data(), req.size(), MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&real), sizeof real);
            stalled.clear();
        }
        // A new connection replaces the old one: its client, upstream link and pending replies are
        // dropped and a fresh connection to PATH.real is made; if that connect fails, the client's
        // requests are counted and dropped.
        if (kind_ == kind::seqpacket && front >= 0 && (p[1].revents & POLLIN) != 0) {
            const int c = ::accept4(front, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c >= 0) {
                close_fd(client);
                close_fd(upstream);
                replies.clear();
                client = c;
                upstream = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
                if (::connect(upstream, reinterpret_cast<const sockaddr*>(&real), sizeof real) != 0)
                    close_fd(upstream);
            }
        }
        // POLLHUP is watched as well so that the service's close is seen, where recv returns 0 and
        // both sides are closed.
        if (kind_ == kind::seqpacket && client >= 0 && (p[2].revents & (POLLIN | POLLHUP)) != 0) {
            for (;;) {
                const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0) {
                    close_fd(client);
                    close_fd(upstream);
                    replies.clear();
                    break;
                }
                if (n < 0)
                    break;
                ++requests_;
                // In silent mode, or without an upstream link, a seqpacket request is counted and
                // thrown away rather than kept.
                if (mode == fault_mode::silent || upstream < 0)
                    continue;
                ::send(upstream, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }

        // The real neighbour's replies: on their way back, held when slow.
        if (upstream >= 0 && (p[3].revents & POLLIN) != 0) {
            for (;;) {
                const ssize_t n = ::recv(upstream, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0)
                    break;
                // The due time is set on arrival: now plus delay in slow mode, otherwise now, so
                // with a 200 ms delay a reply leaves 200 ms after it came in.
                held h{};
                h.due = clock_type::now() +
                        std::chrono::milliseconds(mode == fault_mode::slow ? delay : 0);
                h.bytes.assign(buf, buf + n);
                if (kind_ == kind::datagram) {
                    // A datagram reply with no requester left to take it is dropped.
                    if (waiting.empty())
                        continue;
                    h.to = waiting.front().first;
                    h.to_len = waiting.front().second;
                    waiting.pop_front();
                }
                replies.push_back(std::move(h));
            }
        }
        // Sends every reply that has fallen due, in queue order; when there is no front socket or
        // client, the reply is discarded.
        while (!replies.empty() && replies.front().due <= clock_type::now()) {
            const held& h = replies.front();
            if (kind_ == kind::datagram && front >= 0)
                ::sendto(front, h.bytes.data(), h.bytes.size(), MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&h.to), h.to_len);
            else if (kind_ == kind::seqpacket && client >= 0)
                ::send(client, h.bytes.data(), h.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            replies.pop_front();
        }
    }
    close_fd(client);
    close_fd(front);
    close_fd(upstream);
}

} // namespace zel::test
