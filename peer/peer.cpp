// The scheduling-server peer: sockets, the receive path, the channel table and
// the senders. See peer.h.
#include "peer/peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#ifndef ZEL_DEFAULT_CHANNEL_KEY
#define ZEL_DEFAULT_CHANNEL_KEY "729"
#endif

namespace zel {

namespace {

std::int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

double wall_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// IPv4 address of a dotted address or a host name.
bool resolve_ipv4(const std::string& host, in_addr& out) {
    if (inet_pton(AF_INET, host.c_str(), &out) == 1) {
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        return false;
    }
    out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// Failure of either fcntl is ignored. The receive calls also pass MSG_DONTWAIT, so a descriptor
// left blocking still does not block them.
void set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl >= 0) {
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    }
}

// Gives the dotted text of the address only; callers carry the port separately.
std::string addr_text(const sockaddr_in& sa) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
    return buf;
}

// Opens a socket of the given kind bound to addr:port; returns the descriptor and
// the bound port, or -1.
int bind_socket(int kind, const in_addr& addr, int port, int& bound_port) {
    // SOCK_CLOEXEC keeps the descriptor out of any child process this program starts.
    int fd = socket(AF_INET, kind | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    // SO_REUSEADDR lets a restarted peer rebind a port still held in TIME_WAIT; a failure to set
    // it is not checked.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        // close may change errno, so the bind error is saved and put back for the caller's
        // errno_text.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // Reads back the bound port: with port 0 the kernel picks one, and bound_port reports it (e.g.
    // 0 in, 41234 out).
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    bound_port = ntohs(sa.sin_port);
    set_nonblocking(fd);
    return fd;
}

struct type_name {
    int type;
    const char* name;
};
// Both name lookups share this table. Each scans it linearly and takes the first match.
constexpr type_name TYPE_NAMES[] = {
    {0, "simdata"},    {1, "keepalive"}, {10, "poweron"}, {11, "off"},
    {50, "reset"},     {60, "reboot"},   {92, "disable"}, {93, "enable"},
    {100, "netcheck"}, {200, "query"},   {201, "reply"},  {202, "singleport"},
};

} // namespace

const char* peer_default_key() {
    return ZEL_DEFAULT_CHANNEL_KEY;
}

// The compare is exact and case-sensitive: "simdata" gives 0, "SimData" gives -1.
int peer_type_by_name(std::string_view name) {
    for (const auto& t : TYPE_NAMES) {
        if (name == t.name) {
            return t.type;
        }
    }
    return -1;
}

// Returns nullptr for a type not in the table, e.g. 2.
const char* peer_type_name(int type) {
    for (const auto& t : TYPE_NAMES) {
        if (type == t.type) {
            return t.name;
        }
    }
    return nullptr;
}

// Writes two lowercase digits per byte, high nibble first: {0x0a, 0xff} gives "0aff", and an empty
// span gives an empty string.
std::string peer_hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

bool peer_parse_hex(std::string_view text, std::vector<std::uint8_t>& out) {
    // out is cleared first, so on every return it holds either the whole decoded value or nothing.
    out.clear();
    // "-" is the only spelling of zero bytes; an empty text is rejected below.
    if (text == "-") {
        return true;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    // An odd length fails before any decoding, e.g. "abc".
    if (text.empty() || text.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]);
        int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            out.clear();
            return false;
        }
        // E.g. "3F" gives hi 3 and lo 15, so the byte is 0x3f; upper and lower case both decode.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::string peer_event_line(const peer_event& e) {
    char head[160];
    // Fixed buffers: snprintf truncates rather than overruns, so a very long address shortens the
    // line.
    std::snprintf(head, sizeof head, "%.3f %s", e.time,
                  e.transport == peer_transport::udp ? "udp" : "tcp");
    std::string s = head;
    if (e.transport == peer_transport::tcp) {
        // TCP events carry their connection number, e.g. "tcp#2"; UDP events carry none.
        s += '#';
        s += std::to_string(e.conn);
    }
    char rest[200];
    std::snprintf(rest, sizeof rest, " %s:%d id=%d type=%u seq=%u len=%d sig=%s",
                  e.from_addr.c_str(), e.from_port, static_cast<int>(e.id),
                  static_cast<unsigned>(e.type), static_cast<unsigned>(e.seq), e.len,
                  e.sig_ok ? "ok" : "bad");
    s += rest;
    // arg is printed only when it differs from 1, so an arg of 0 does show.
    if (e.arg != 1) {
        s += " arg=" + std::to_string(e.arg);
    }
    if (!e.payload.empty()) {
        s += " data=" + peer_hex(e.payload);
    }
    if (e.duplicate) {
        s += " dup";
    }
    return s;
}

peer::peer(peer_config cfg) : cfg_(std::move(cfg)) {}

// Closes every accepted connection and both sockets. The -1 checks cover a peer whose open() never
// ran or stopped part way.
peer::~peer() {
    for (auto& c : conns_) {
        close(c.fd);
    }
    if (udp_fd_ >= 0) {
        close(udp_fd_);
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
    }
}

// Records the message for error() and yields -1, so callers can return fail(...) directly. Nothing
// here clears error_ on a later success, so it keeps the last failure.
int peer::fail(const std::string& text) {
    error_ = text;
    return -1;
}

void peer::note(const std::string& text) {
    if (on_note) {
        on_note(text);
    }
}

// An empty function (e.g. nullptr) makes now_ms fall back to monotonic_ms.
void peer::set_clock(std::function<std::int64_t()> clock) {
    clock_ = std::move(clock);
}

std::int64_t peer::now_ms() const {
    return clock_ ? clock_() : monotonic_ms();
}

int peer::open() {
    in_addr addr{};
    if (!resolve_ipv4(cfg_.addr, addr)) {
        return fail("cannot resolve address " + cfg_.addr);
    }
    // With a cipher key, both default ports move up by PEER_CIPHER_PORT_STEP: 56011/56012 become
    // 56211/56212. An explicit port, 0 included, is used as given.
    const int step = cfg_.cipher.empty() ? 0 : PEER_CIPHER_PORT_STEP;
    const int uport = cfg_.udp_port >= 0 ? cfg_.udp_port : PEER_UDP_PORT + step;
    const int tport = cfg_.tcp_port >= 0 ? cfg_.tcp_port : PEER_TCP_PORT + step;
    udp_fd_ = bind_socket(SOCK_DGRAM, addr, uport, udp_port_);
    if (udp_fd_ < 0) {
        return fail(errno_text("udp bind " + cfg_.addr + ":" + std::to_string(uport)));
    }
    listen_fd_ = bind_socket(SOCK_STREAM, addr, tport, tcp_port_);
    // A backlog of 16 pending connections; accept_tcp drains all of them each time the listener is
    // readable.
    if (listen_fd_ < 0 || listen(listen_fd_, 16) < 0) {
        return fail(errno_text("tcp listen " + cfg_.addr + ":" + std::to_string(tport)));
    }
    return 0;
}

int peer::step(int timeout_ms) {
    return step_with(timeout_ms, -1);
}

int peer::step_with(int timeout_ms, int extra_fd) {
    // Repeats already due are sent before waiting, so they do not sit out a whole timeout.
    run_repeats();
    if (!pending_.empty()) {
        // The wait is cut to the earliest repeat. E.g. a timeout of 500 with a repeat due in 20 ms
        // waits 20, and a negative (endless) timeout also becomes 20.
        std::int64_t due = pending_.front().due_ms;
        for (const auto& p : pending_) {
            due = std::min(due, p.due_ms);
        }
        std::int64_t left = std::max<std::int64_t>(0, due - now_ms());
        if (timeout_ms < 0 || left < timeout_ms) {
            timeout_ms = static_cast<int>(left);
        }
    }
    // Once the stop flag is set, the pass only polls without blocking, so the caller's loop
    // notices the stop at once.
    if (stopped()) {
        timeout_ms = 0;
    }

    // Descriptors go in a fixed order: UDP, listener, connections, extra_fd, watches. The handling
    // below walks fds in that same order under the same conditions, so the index i stays in step.
    std::vector<pollfd> fds;
    // Connection numbers are kept rather than positions, because read_tcp and close_conn can
    // remove entries from conns_ while the passes run.
    std::vector<int> conn_nos;
    if (udp_fd_ >= 0) {
        fds.push_back({udp_fd_, POLLIN, 0});
    }
    if (listen_fd_ >= 0) {
        fds.push_back({listen_fd_, POLLIN, 0});
    }
    for (const auto& c : conns_) {
        fds.push_back({c.fd, POLLIN, 0});
        conn_nos.push_back(c.no);
    }
    if (extra_fd >= 0) {
        fds.push_back({extra_fd, POLLIN, 0});
    }
    const std::vector<watcher> watched = watches_; // callbacks may change the list
    for (const auto& w : watched) {
        fds.push_back({w.fd, w.events, 0});
    }

    int n;
    // With a mask, ppoll swaps it in only for the wait. A stop signal blocked elsewhere can arrive
    // just here and end the wait with EINTR.
    if (cfg_.poll_sigmask) {
        // E.g. 1500 ms becomes 1 s and 500000000 ns.
        timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
        n = ppoll(fds.data(), fds.size(), timeout_ms < 0 ? nullptr : &ts, cfg_.poll_sigmask);
    } else {
        n = poll(fds.data(), fds.size(), timeout_ms);
    }
    if (n < 0) {
        // An interrupted wait counts as an empty pass, not as a failure.
        return errno == EINTR ? 0 : -1;
    }

    int result = 0;
    std::size_t i = 0;
    if (udp_fd_ >= 0) {
        // POLLERR also leads to a read; a failing recvfrom there simply ends read_udp.
        if (fds[i].revents & (POLLIN | POLLERR)) {
            read_udp();
        }
        ++i;
    }
    if (listen_fd_ >= 0) {
        if (fds[i].revents & POLLIN) {
            accept_tcp();
        }
        ++i;
    }
    for (int no : conn_nos) {
        // A hang-up or error goes to read_tcp, whose recv then returns 0 or fails, and the
        // connection is closed.
        if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
            read_tcp(no);
        }
        ++i;
    }
    if (extra_fd >= 0) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            // extra_fd is only reported, never read: the caller handles it after step_with returns
            // 1.
            result = 1;
        }
        ++i;
    }
    for (const auto& w : watched) {
        const short revents = fds[i++].revents;
        // Only while the same watch still stands: a callback may have ended it.
        const bool current = std::any_of(watches_.begin(), watches_.end(), [&](const watcher& x) {
            return x.fd == w.fd && x.cb == w.cb;
        });
        if (revents != 0 && current) {
            (*w.cb)(revents);
        }
    }
    // A second pass sends the repeats that fell due during the wait.
    run_repeats();
    return result;
}

// Unwatching first keeps one watch per descriptor. The shared_ptr keeps the callback alive in
// step_with's copy, and its pointer identifies this exact watch even after the same fd is watched
// again.
void peer::watch(int fd, short events, std::function<void(short)> cb) {
    unwatch(fd);
    watches_.push_back({fd, events, std::make_shared<std::function<void(short)>>(std::move(cb))});
}

void peer::unwatch(int fd) {
    std::erase_if(watches_, [fd](const watcher& w) { return w.fd == fd; });
}

// Steps until ms of monotonic time have passed, recomputing the time left each pass because a step
// returns early on any input. It uses the real clock even under set_clock.
void peer::run_for(int ms) {
    const std::int64_t end = monotonic_ms() + ms;
    for (;;) {
        std::int64_t left = end - monotonic_ms();
        if (left <= 0 || stopped()) {
            return;
        }
        step(static_cast<int>(left));
    }
}

std::optional<peer_event> peer::wait_for(const peer_match& match, int timeout_ms) {
    const std::int64_t end = monotonic_ms() + timeout_ms;
    // Skips the consumed prefix once, so repeated waits do not rescan events already taken.
    // clear_events resets this index.
    while (first_unconsumed_ < events_.size() && events_[first_unconsumed_].consumed) {
        ++first_unconsumed_;
    }
    // Events looked at once need no second look: only new ones can match later.
    std::size_t scanned = first_unconsumed_;
    for (;;) {
        // Events that step appends are picked up on the next pass, from where scanning stopped.
        // Only kept events are searched, so with keep_events off a wait can only time out.
        for (; scanned < events_.size(); ++scanned) {
            if (!events_[scanned].consumed && match(events_[scanned])) {
                events_[scanned].consumed = true;
                // Returns a copy; the stored event stays in events_, marked consumed.
                return events_[scanned];
            }
        }
        // The deadline uses monotonic_ms, not the settable clock.
        std::int64_t left = end - monotonic_ms();
        if (left <= 0 || stopped()) {
            return std::nullopt;
        }
        step(static_cast<int>(left));
    }
}

void peer::clear_events() {
    events_.clear();
    first_unconsumed_ = 0;
}

// Returns nullptr for an id never heard from. std::map keeps the pointer valid while that entry
// exists.
const peer_channel* peer::channel(std::int32_t id) const {
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : &it->second;
}

void peer::read_udp() {
    // Bounded, so a flood on one socket cannot starve the others.
    for (int k = 0; k < 64; ++k) {
        // Each datagram gets 2048 bytes; recvfrom truncates a longer one before open_datagram sees
        // it.
        std::array<std::uint8_t, 2048> buf{};
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ssize_t n = recvfrom(udp_fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&sa), &len);
        // Any error, EAGAIN included, ends this round; poll reports further datagrams later.
        if (n < 0) {
            return;
        }
        auto packet =
            open_datagram(std::span<std::uint8_t>(buf.data(), static_cast<std::size_t>(n)),
                          cfg_.cipher.empty() ? nullptr : cfg_.cipher.c_str());
        // An empty result means open_datagram rejected the datagram. It only increments dropped_,
        // and the loop goes on to the next datagram.
        if (packet.empty()) {
            ++dropped_;
            continue;
        }
        // UDP origins use connection number 0.
        origin from{peer_transport::udp, addr_text(sa), ntohs(sa.sin_port), 0};
        packet_in(packet, from);
    }
}

void peer::accept_tcp() {
    // Accepts until accept4 fails, which on the non-blocking listener includes EAGAIN once the
    // queue is empty.
    for (;;) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // Each write leaves at once, as a server's packets do: the kernel does
        // not hold a small write back until the one before it is acknowledged
        // (a packet written in pieces would otherwise arrive tens of ms late).
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Numbers start at 1 and only grow, so a closed connection's number is never reused and a
        // stale link fails in send_bytes rather than reaching a newer client.
        conn c{next_conn_++, fd, addr_text(sa), ntohs(sa.sin_port), {}};
        // The carry holds a partial frame between reads; it starts empty for each connection.
        frame_carry_reset(c.carry);
        note("tcp#" + std::to_string(c.no) + " connected from " + c.addr + ":" +
             std::to_string(c.port));
        conns_.push_back(std::move(c));
    }
}

bool peer::tcp_open(int no) const {
    return std::any_of(conns_.begin(), conns_.end(), [no](const conn& c) { return c.no == no; });
}

// Goes through close_conn, so each closure produces its note.
void peer::close_connections() {
    while (!conns_.empty())
        close_conn(conns_.front().no);
}

void peer::close_conn(int no) {
    auto it =
        std::find_if(conns_.begin(), conns_.end(), [no](const conn& c) { return c.no == no; });
    if (it == conns_.end()) {
        return;
    }
    note("tcp#" + std::to_string(no) + " closed");
    close(it->fd);
    conns_.erase(it);
}

// Static callback for the stream splitters; user is the peer. Pieces are handled as if from
// tcp_origin_, which read_tcp sets only while a split runs.
void peer::tcp_sink(void* user, std::span<const std::uint8_t> packet) {
    auto* self = static_cast<peer*>(user);
    // The size check comes first, so packet_fields is only called on at least 4 bytes. Short
    // pieces and wrong magic are counted as dropped.
    if (packet.size() < 4 || packet_fields(packet).magic != PACKET_MAGIC) {
        ++self->dropped_;
        return;
    }
    self->packet_in(packet, *self->tcp_origin_);
}

void peer::read_tcp(int no) {
    auto it =
        std::find_if(conns_.begin(), conns_.end(), [no](const conn& c) { return c.no == no; });
    if (it == conns_.end()) {
        return;
    }
    // At most 4096 bytes per readiness; anything left stays queued and poll reports the socket
    // again.
    std::array<std::uint8_t, 4096> buf{};
    ssize_t n = recv(it->fd, buf.data(), buf.size(), MSG_DONTWAIT);
    // Spurious wakeups and interruptions leave the connection open.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    // 0 is an orderly close by the client; any other error also closes the connection.
    if (n <= 0) {
        close_conn(no);
        return;
    }
    origin from{peer_transport::tcp, it->addr, it->port, it->no};
    // Points at a local, valid only while the split below runs, so it is reset to nullptr
    // afterwards.
    tcp_origin_ = &from;
    std::span<const std::uint8_t> chunk(buf.data(), static_cast<std::size_t>(n));
    // Without a cipher the stream is split with no state kept across reads. With one, the
    // connection's carry keeps a partial frame between reads.
    if (cfg_.cipher.empty()) {
        split_unframed_stream(chunk, &peer::tcp_sink, this);
    } else {
        // The carry lives in the connection record, which a packet handler cannot
        // remove (handlers only send), so the reference stays valid.
        split_framed_stream(it->carry, chunk, cfg_.cipher.c_str(), &peer::tcp_sink, this);
    }
    tcp_origin_ = nullptr;
}

void peer::packet_in(std::span<const std::uint8_t> packet, const origin& from) {
    const packet_view v = packet_fields(packet);
    peer_event e;
    e.time = wall_seconds();
    e.clock_ms = now_ms();
    e.id = v.id;
    e.type = v.type;
    e.arg = v.arg;
    e.seq = v.seq;
    // len is the whole packet size, header included.
    e.len = static_cast<int>(packet.size());
    // Bytes beyond HEADER_LEN become the payload; a header-only packet leaves it empty.
    if (packet.size() > static_cast<std::size_t>(HEADER_LEN)) {
        e.payload.assign(packet.begin() + HEADER_LEN, packet.end());
    }
    e.from_addr = from.addr;
    e.from_port = from.port;
    e.transport = from.transport;
    e.conn = from.conn;
    // Every packet is checked against the configured channel key.
    e.sig_ok = packet_signature_ok(packet, cfg_.key);

    // operator[] creates the channel on first contact, even for a badly signed packet, so such ids
    // appear in the table with has_link false.
    peer_channel& ch = channels_[v.id];
    ch.id = v.id;
    ++ch.packets_in;
    ch.last_packet_ms = e.clock_ms;
    if (!e.sig_ok) {
        // Counted and shown, but a badly signed packet neither moves the channel's
        // link nor is answered nor delivered.
        ++ch.sig_failures;
    } else {
        // The link always follows the last correctly signed packet, so a channel that moves from
        // UDP to TCP, or to another port, is reached at its newest place.
        ch.has_link = true;
        ch.addr = from.addr;
        ch.port = from.port;
        ch.transport = from.transport;
        ch.conn = from.conn;
        ++ch.counts[v.type];
        if (v.type == static_cast<std::uint8_t>(msg_type::MSG_KEEPALIVE)) {
            ch.last_keepalive_ms = e.clock_ms;
        }
        if (v.type == static_cast<std::uint8_t>(msg_type::MSG_SIM_DATA)) {
            auto& seen = ch.recent_seqs;
            // Entries older than PEER_DUP_WINDOW_MS are dropped first. E.g. seq 7 seen at 1000 ms
            // is forgotten at 3000: a seq 7 arriving at 2999 is a duplicate, one at 3000 is new.
            std::erase_if(
                seen, [&](const auto& s) { return e.clock_ms - s.second >= PEER_DUP_WINDOW_MS; });
            bool dup = std::any_of(seen.begin(), seen.end(),
                                   [&](const auto& s) { return s.first == v.seq; });
            // A duplicate is still passed to on_event and kept as an event, flagged, but it is not
            // added to sim_data or last_sim_data.
            if (dup) {
                e.duplicate = true;
                ++ch.duplicates;
            } else {
                seen.emplace_back(v.seq, e.clock_ms);
                ++ch.sim_in;
                ch.last_sim_data = e.payload;
                if (cfg_.keep_events) {
                    ch.sim_data.push_back(e.payload);
                }
            }
        }
    }

    // Decided before e is moved into events_. The answer is sent after on_event, so the callback
    // sees the request before its reply goes out.
    const bool answer = e.sig_ok && cfg_.answer_single_port &&
                        v.type == static_cast<std::uint8_t>(msg_type::MSG_SINGLE_PORT_CHECK);
    if (on_event) {
        on_event(e);
    }
    if (cfg_.keep_events) {
        events_.push_back(std::move(e));
    }
    if (answer) {
        // The reply goes to the packet's own origin. After a good signature, that is also the
        // channel's stored link.
        reply(from, v.id, msg_type::MSG_SINGLE_PORT_CHECK);
    }
}

// Sends a header-only packet whose seq is the channel id, as header_only does; the framing follows
// the origin's transport.
int peer::reply(const origin& to, std::int32_t id, msg_type type) {
    seal_args a{};
    a.id = id;
    a.key = cfg_.key;
    a.type = type;
    a.seq = static_cast<std::uint32_t>(id);
    a.tcp = to.transport == peer_transport::tcp;
    a.cipher = cfg_.cipher.empty() ? nullptr : cfg_.cipher.c_str();
    sealed_packet out{};
    seal_packet(out, a);
    const int n = send_bytes(
        to, std::span<const std::uint8_t>(out.bytes.data(), static_cast<std::size_t>(out.len)));
    count_out(id, n, false);
    return n;
}

// Failed sends (n < 0) are not counted, and an unknown id is ignored rather than creating a
// channel.
void peer::count_out(std::int32_t id, int n, bool sim_data) {
    if (n < 0) {
        return;
    }
    auto it = channels_.find(id);
    if (it != channels_.end()) {
        ++it->second.packets_out;
        it->second.sim_out += sim_data ? 1 : 0;
    }
}

// UDP targets are addressed by their text address each time. TCP targets are found by connection
// number, so sending to a closed connection fails instead of reaching another one.
int peer::send_bytes(const origin& to, std::span<const std::uint8_t> bytes) {
    if (to.transport == peer_transport::udp) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(to.port));
        if (inet_pton(AF_INET, to.addr.c_str(), &sa.sin_addr) != 1) {
            return fail("bad address " + to.addr);
        }
        ssize_t n = sendto(udp_fd_, bytes.data(), bytes.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (n < 0) {
            return fail(errno_text("sendto " + to.addr + ":" + std::to_string(to.port)));
        }
        return static_cast<int>(n);
    }
    auto it =
        std::find_if(conns_.begin(), conns_.end(), [&](const conn& c) { return c.no == to.conn; });
    if (it == conns_.end()) {
        return fail("tcp#" + std::to_string(to.conn) + " is closed");
    }
    // MSG_NOSIGNAL makes a client that has gone away yield EPIPE here instead of raising SIGPIPE.
    ssize_t n = send(it->fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
        return fail(errno_text("send on tcp#" + std::to_string(to.conn)));
    }
    return static_cast<int>(n);
}

// Fails for an unknown id, and for an id that has only sent badly signed packets.
bool peer::link_of(std::int32_t id, origin& out) {
    auto it = channels_.find(id);
    if (it == channels_.end() || !it->second.has_link) {
        fail("channel " + std::to_string(id) + " not heard from");
        return false;
    }
    const peer_channel& ch = it->second;
    out = origin{ch.transport, ch.addr, ch.port, ch.conn};
    return true;
}

int peer::send_packet(std::int32_t to, seal_args a, bool twice) {
    origin dest{};
    if (!link_of(to, dest)) {
        return -1;
    }
    // Checked after the link, so an unknown channel reports that first. The SIM_DATA_MAX limit
    // applies to every type, not only SIM data.
    if (a.payload.size() > static_cast<std::size_t>(SIM_DATA_MAX)) {
        return fail("payload longer than " + std::to_string(SIM_DATA_MAX) + " bytes");
    }
    // The framing follows the link's transport and the configured cipher, overriding whatever the
    // caller set.
    a.tcp = dest.transport == peer_transport::tcp;
    a.cipher = cfg_.cipher.empty() ? nullptr : cfg_.cipher.c_str();
    sealed_packet out{};
    seal_packet(out, a);
    std::span<const std::uint8_t> bytes(out.bytes.data(), static_cast<std::size_t>(out.len));
    int n = send_bytes(dest, bytes);
    // sim_out counts this first copy; run_repeats counts the repeat with sim_data false.
    count_out(to, n, a.type == msg_type::MSG_SIM_DATA);
    // Only a successful first send queues the copy. The stored bytes are the exact sealed packet,
    // so the repeat is identical, with the same seq, and goes PEER_REPEAT_MS (20 ms) later to the
    // link taken now.
    if (n >= 0 && twice) {
        pending_.push_back(pending{now_ms() + PEER_REPEAT_MS, dest.transport, dest.addr, dest.port,
                                   dest.conn, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                   to});
    }
    return n;
}

void peer::run_repeats() {
    const std::int64_t now = now_ms();
    // Sending never adds to the list, so erasing while walking it is safe.
    for (std::size_t i = 0; i < pending_.size();) {
        if (pending_[i].due_ms <= now) {
            // Moved out and erased before sending, so i already points at the next element. A
            // failed repeat is not retried; it only sets error().
            const pending p = std::move(pending_[i]);
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
            count_out(p.id, send_bytes(origin{p.transport, p.addr, p.port, p.conn}, p.bytes),
                      false);
        } else {
            ++i;
        }
    }
}

int peer::send_raw(std::int32_t to, std::span<const std::uint8_t> bytes) {
    origin dest{};
    if (!link_of(to, dest)) {
        return -1;
    }
    const int n = send_bytes(dest, bytes);
    count_out(to, n, false);
    return n;
}

// Uses the channel's next_seq (1 at first) and advances it only when the send succeeds. A failed
// send leaves that seq for the next try: first call seq 1, then 2.
int peer::send_sim_data(std::int32_t id, std::span<const std::uint8_t> payload, bool twice) {
    auto it = channels_.find(id);
    if (it == channels_.end()) {
        return fail("channel " + std::to_string(id) + " not heard from");
    }
    const std::uint32_t seq = it->second.next_seq;
    int n = send_sim_data_seq(id, seq, payload, twice);
    if (n >= 0) {
        it->second.next_seq = seq + 1;
    }
    return n;
}

int peer::send_sim_data_seq(std::int32_t id, std::uint32_t seq,
                            std::span<const std::uint8_t> payload, bool twice) {
    seal_args a{};
    a.id = id;
    a.key = cfg_.key;
    a.type = msg_type::MSG_SIM_DATA;
    a.seq = seq;
    a.payload = payload;
    return send_packet(id, a, twice);
}

namespace {
// seq is set to the channel id for header-only messages; send_net_check overrides it.
seal_args header_only(std::int32_t id, std::string_view key, msg_type type) {
    seal_args a{};
    a.id = id;
    a.key = key;
    a.type = type;
    a.seq = static_cast<std::uint32_t>(id);
    return a;
}
} // namespace

int peer::send_keepalive(std::int32_t id) {
    return send_packet(id, header_only(id, cfg_.key, msg_type::MSG_KEEPALIVE));
}

int peer::send_reset(std::int32_t id) {
    return send_packet(id, header_only(id, cfg_.key, msg_type::MSG_RESET_SIM));
}

int peer::send_reboot(std::int32_t id) {
    return send_packet(id, header_only(id, cfg_.key, msg_type::MSG_REBOOT));
}

int peer::send_disable(std::int32_t id, std::uint16_t arg) {
    seal_args a = header_only(id, cfg_.key, msg_type::MSG_CHANNEL_DISABLE);
    a.arg = arg;
    return send_packet(id, a);
}

int peer::send_net_check(std::int32_t id, std::uint32_t seq,
                         std::span<const std::uint8_t> payload) {
    seal_args a = header_only(id, cfg_.key, msg_type::MSG_NET_CHECK);
    a.seq = seq;
    a.payload = payload;
    return send_packet(id, a);
}

int peer::send_state_query(std::int32_t id) {
    return send_packet(id, header_only(id, cfg_.key, msg_type::MSG_STATE_QUERY));
}

std::string peer::table_text() const {
    std::string s;
    const std::int64_t now = now_ms();
    for (const auto& [id, ch] : channels_) {
        char line[256];
        std::string link = "none";
        if (ch.has_link) {
            link = ch.transport == peer_transport::udp ? "udp" : "tcp#" + std::to_string(ch.conn);
            link += " " + ch.addr + ":" + std::to_string(ch.port);
        }
        // The keepalive age uses the same now_ms clock as the stored times, so under set_clock it
        // follows the test clock.
        std::string ka = ch.last_keepalive_ms ? std::to_string(now - *ch.last_keepalive_ms) + "ms"
                                              : std::string("never");
        // The sim_data figure counts kept payloads, so it stays 0 with keep_events off.
        std::snprintf(line, sizeof line,
                      "channel id=%d link=%s keepalive_age=%s sig_failures=%d duplicates=%d "
                      "sim_data=%zu counts=",
                      static_cast<int>(id), link.c_str(), ka.c_str(), ch.sig_failures,
                      ch.duplicates, ch.sim_data.size());
        s += line;
        bool first = true;
        // Counts print as type:count pairs in ascending type, e.g. 0:3,1:12. A channel with no
        // correctly signed packet shows "-".
        for (const auto& [type, count] : ch.counts) {
            if (!first) {
                s += ",";
            }
            first = false;
            s += std::to_string(type) + ":" + std::to_string(count);
        }
        if (first) {
            s += "-";
        }
        if (!ch.last_sim_data.empty()) {
            s += " last=" + peer_hex(ch.last_sim_data);
        }
        s += "\n";
    }
    return s;
}

} // namespace zel
