#include "runtime/syscfg.h"

#include "runtime/fixed_path.h"
#include "runtime/log.h"
#include "runtime/timer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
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

// What became of one request.
enum class outcome {
    answered,    // the store replied (the reply is in g_buf)
    no_reply,    // the wait ended without a reply: the store is not answering
    send_failed, // the store cannot be reached (no socket, nobody bound to it)
    send_stuck,  // the send gave up on the store's full queue: it waited, and failed
};

// A write kept for the store while it is down or out of reach: the request
// text "key=value" and the length of its key.
struct held_write {
    char text[SYSCFG_HELD_TEXT_MAX + 1];
    std::uint8_t len;
    std::uint8_t key_len;
};

bool g_seen = false;            // the store has answered in this run
bool g_down = false;            // a request went unanswered and the store has not answered since
bool g_outage = false;          // the store's silence has been logged and it has not answered since
bool g_loop_running = false;    // start-up is over: a silent store is no longer waited for
std::int64_t g_last_ask_ms = 0; // when the store was last asked while down
std::array<held_write, SYSCFG_HELD_MAX> g_held{};
std::size_t g_held_count = 0; // in the order the keys were first changed
timer* g_probe_timer = nullptr;
bool g_probe_armed = false;
// The latest read request: what a probe asks when no write is held.
char g_last_read[1 + SYSCFG_KEY_MAX];
std::size_t g_last_read_len = 0;

void forget_socket() {
    if (g_sock >= 0)
        ::close(g_sock);
    g_sock = -1;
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
// True when one of them came from the store.
bool drop_late_replies(const sockaddr_un& store) {
    bool from_the_store = false;
    for (;;) {
        char c;
        sockaddr_un from{};
        socklen_t from_len = sizeof from;
        if (::recvfrom(g_sock, &c, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len) <
            0)
            return from_the_store;
        from_the_store = from_the_store || from_store(from, from_len, store);
    }
}

// Sends one request datagram to the store; -1 (socket forgotten, errno kept)
// when it cannot. flags MSG_DONTWAIT gives up at once on a full queue.
int send_request(const char* req, std::size_t len, sockaddr_un& store, int flags) {
    if (!store_address(store)) {
        forget_socket();
        errno = ENAMETOOLONG;
        return -1;
    }
    if (g_sock < 0) {
        g_sock = unix_bind();
        if (g_sock < 0)
            return -1;
    }
    drop_late_replies(store);
    const ssize_t n =
        ::sendto(g_sock, req, len, flags, reinterpret_cast<const sockaddr*>(&store), ADDR_LEN);
    if (n <= 0) {
        const int err = n == 0 ? EIO : errno;
        forget_socket();
        errno = err;
        return -1;
    }
    return 0;
}

// A send that gave up on the store's full queue waited like an unanswered request.
bool send_timed_out(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Waits until deadline (monotonic milliseconds) for the store's reply and
// takes at most limit bytes of it into the exchange buffer. Datagrams from
// other senders are dropped without extending the wait. Returns the reply's
// length; -1 with the buffer zeroed when no reply came (the socket is kept);
// 0 with the buffer zeroed when receiving failed (the socket is closed and
// forgotten).
ssize_t receive_reply(std::size_t limit, const sockaddr_un& store, long long deadline) {
    for (;;) {
        std::memset(g_buf.data(), 0, limit);
        const long long left = deadline - timer_now_ms();
        if (left <= 0)
            return -1;
        pollfd p{g_sock, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r == 0)
            return -1;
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
            return n;
    }
}

// The store answered after its silence was logged, or held writes reached it.
void store_answers_again(std::size_t written) {
    ZEL_LOG("configuration store answers again, %zu held write(s) written", written);
    g_outage = g_down;
}

// One request and its reply (at most limit bytes, length in got). The send
// (waiting for room in a full queue) and the reply share one bound of
// SYSCFG_WAIT_MS, so a request never holds the caller longer than that.
outcome exchange(const char* req, std::size_t len, std::size_t limit, std::size_t& got) {
    got = 0;
    const long long deadline = timer_now_ms() + SYSCFG_WAIT_MS;
    sockaddr_un store;
    if (send_request(req, len, store, 0) < 0)
        return send_timed_out(errno) ? outcome::send_stuck : outcome::send_failed;
    const ssize_t n = receive_reply(limit, store, deadline);
    if (n < 0)
        return outcome::no_reply;
    g_seen = true;
    got = static_cast<std::size_t>(n);
    if (g_outage && g_held_count == 0)
        store_answers_again(0);
    return outcome::answered;
}

void syscfg_probe(void* unused);

// Asks the store again once a second while it is down or writes are held.
void arm_probe_timer() {
    if (g_probe_timer == nullptr)
        g_probe_timer = timer_create(SYSCFG_PROBE_MS, nullptr, syscfg_probe, "syscfg_probe");
    if (g_probe_timer != nullptr && !g_probe_armed)
        g_probe_armed = timer_start(g_probe_timer, -1) == 0;
}

// Keeps the latest value of the key for the store, in the place of the key's
// first change.
void hold_write(const char* req, std::size_t len, std::size_t key_len, const char* key) {
    held_write* slot = nullptr;
    for (std::size_t i = 0; i < g_held_count && slot == nullptr; ++i) {
        held_write& h = g_held[i];
        if (h.key_len == key_len && std::memcmp(h.text, req, key_len) == 0)
            slot = &h;
    }
    if (len > SYSCFG_HELD_TEXT_MAX || (slot == nullptr && g_held_count == SYSCFG_HELD_MAX)) {
        ZEL_LOG("write of %.32s not held for the configuration store: no room", key);
        return;
    }
    if (slot == nullptr)
        slot = &g_held[g_held_count++];
    std::memcpy(slot->text, req, len);
    slot->text[len] = '\0';
    slot->len = static_cast<std::uint8_t>(len);
    slot->key_len = static_cast<std::uint8_t>(key_len);
    arm_probe_timer();
}

// A request went unanswered: from now on requests do not wait for the store.
void store_stopped_answering() {
    g_last_ask_ms = timer_now_ms();
    g_down = true;
    arm_probe_timer();
    if (g_outage)
        return;
    g_outage = true;
    ZEL_LOG("configuration store does not answer: requests stop waiting for it and writes are "
            "held until it answers");
}

// Writes the held writes in order, each waiting for its reply as usual. Stops
// at the first that cannot be sent or gets no reply; the rest stay held.
void flush_held_writes() {
    std::size_t written = 0;
    while (written < g_held_count) {
        const held_write& h = g_held[written];
        std::size_t got;
        const outcome r = exchange(h.text, h.len, SYSCFG_BUF_SIZE, got);
        if (r == outcome::send_failed)
            break;
        if (r == outcome::no_reply || r == outcome::send_stuck) {
            store_stopped_answering();
            break;
        }
        ++written; // answered: written, or refused for good
    }
    std::copy(g_held.begin() + static_cast<std::ptrdiff_t>(written),
              g_held.begin() + static_cast<std::ptrdiff_t>(g_held_count), g_held.begin());
    g_held_count -= written;
    if (written > 0 || (g_outage && !g_down))
        store_answers_again(written);
}

enum class probe_result { still_down, answered, gone };

// The store is down: asks it again without waiting. A reply to an earlier
// request (or probe) means it answers again.
probe_result probe() {
    g_last_ask_ms = timer_now_ms();
    sockaddr_un store;
    if (g_sock >= 0 && store_address(store) && drop_late_replies(store)) {
        g_seen = true;
        g_down = false;
        return probe_result::answered;
    }
    const char* req = nullptr;
    std::size_t len = 0;
    if (g_held_count > 0) {
        req = g_held[0].text;
        len = g_held[0].len;
    } else if (g_last_read_len > 0) {
        req = g_last_read;
        len = g_last_read_len;
    }
    if (req == nullptr || send_request(req, len, store, MSG_DONTWAIT) == 0 || send_timed_out(errno))
        return probe_result::still_down;
    // Nobody is bound to the store's address any more: requests fail at once
    // now, without a wait, and fall back to the environment as usual.
    g_down = false;
    return probe_result::gone;
}

// Whether a request may go to the store now. While the store is down it is
// asked again at most once a second; when it answers, the held writes go out
// first, ahead of the request. Before the loop runs, start-up asks anyway and
// waits (bounded) for every request: the settings it reads are read once, and
// a store that is only slow must not leave them unread.
bool store_ready() {
    if (g_down) {
        if (!g_loop_running)
            g_down = false;
        else if (timer_now_ms() - g_last_ask_ms < SYSCFG_PROBE_MS)
            return false;
        else if (probe() == probe_result::still_down)
            return false;
    }
    if (g_held_count > 0)
        flush_held_writes();
    return !g_down;
}

void syscfg_probe(void* /*unused*/) {
    store_ready();
    if (!g_down && g_held_count == 0) {
        timer_stop(g_probe_timer);
        g_probe_armed = false;
    }
}

bool in_exchange_buffer(const char* p) {
    return p >= g_buf.data() && p < g_buf.data() + g_buf.size();
}

} // namespace

const char* syscfg_get(const char* key) {
    char req[1 + SYSCFG_KEY_MAX];
    req[0] = '?';
    const std::size_t klen = ::strnlen(key, SYSCFG_KEY_MAX);
    std::memcpy(req + 1, key, klen);
    std::memcpy(g_last_read, req, 1 + klen);
    g_last_read_len = 1 + klen;
    if (!store_ready())
        return nullptr; // as for no reply
    std::size_t n = 0;
    switch (exchange(req, 1 + klen, SYSCFG_BUF_SIZE - 1, n)) {
    case outcome::send_stuck:
        store_stopped_answering();
        return std::getenv(key); // a failed send all the same
    case outcome::send_failed:
        return std::getenv(key);
    case outcome::no_reply:
        store_stopped_answering();
        return nullptr;
    case outcome::answered:
        break;
    }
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
    const std::size_t key_len = std::strlen(key);
    // Held writes go out ahead of this one, and their replies reuse the
    // exchange buffer: a value that lived there is taken from the request.
    if (in_exchange_buffer(value))
        value = key_len < len ? req + key_len + 1 : "";
    if (!store_ready()) {
        hold_write(req, len, key_len, key);
        return -1;
    }
    if (g_held_count > 0) {
        // Earlier writes could not reach the store: this one waits behind them.
        hold_write(req, len, key_len, key);
        return ::setenv(key, value, 1);
    }
    std::size_t got = 0;
    switch (exchange(req, len, SYSCFG_BUF_SIZE, got)) {
    case outcome::send_stuck:
        hold_write(req, len, key_len, key);
        store_stopped_answering();
        return ::setenv(key, value, 1); // a failed send all the same
    case outcome::send_failed:
        // Without any store the environment is the configuration; a store
        // that answered before gets the write once it is back.
        if (g_seen)
            hold_write(req, len, key_len, key);
        return ::setenv(key, value, 1);
    case outcome::no_reply:
        hold_write(req, len, key_len, key);
        store_stopped_answering();
        return -1;
    case outcome::answered:
        break;
    }
    return std::strncmp(g_buf.data(), "!OK", 3) == 0 ? 0 : -1;
}

void syscfg_loop_started() {
    g_loop_running = true;
}

bool syscfg_store_down() {
    return g_down;
}

std::size_t syscfg_held_writes() {
    return g_held_count;
}

void syscfg_reset_for_tests() {
    forget_socket();
    timer_destroy(g_probe_timer);
    g_probe_timer = nullptr;
    g_probe_armed = false;
    g_seen = false;
    g_down = false;
    g_outage = false;
    g_loop_running = false;
    g_last_ask_ms = 0;
    g_held_count = 0;
    g_last_read_len = 0;
}

} // namespace zel
