#include "runtime/syscfg.h"

#include "runtime/app.h"
#include "runtime/fixed_path.h"
#include "runtime/log.h"
#include "runtime/log_limit.h"
#include "runtime/timer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace zel {
namespace {

// Both addresses are passed with the whole record: family and the 108-byte path field.
constexpr socklen_t ADDR_LEN = sizeof(sockaddr_un);
static_assert(ADDR_LEN == 110, "local socket addresses are 110 bytes on Linux");

// How often start-up's wait says that it waits, and looks whether the store
// is still there; how often it tries again a send the store's full queue refused.
constexpr int START_SAY_MS = 1000;
constexpr int START_RESEND_MS = 100;

int g_sock = -1;
bool g_watched = false; // the loop watches g_sock for replies
std::array<char, SYSCFG_BUF_SIZE> g_buf{};

// A write queued for the store: the request text "key=value" and the length
// of its key. Only the first one is ever sent, so the queue keeps the order
// the keys were first changed in.
struct held_write {
    char text[SYSCFG_HELD_TEXT_MAX + 1];
    std::uint8_t len;
    std::uint8_t key_len;
    bool in_flight; // sent as the request in flight, its reply not in yet
    bool changed;   // its value changed after it was sent: it goes out again
};

// The queue, a ring: entry i is g_held[(g_held_first + i) % SYSCFG_HELD_MAX].
std::array<held_write, SYSCFG_HELD_MAX> g_held{};
std::size_t g_held_first = 0;
std::size_t g_held_count = 0;

held_write& held_at(std::size_t i) {
    return g_held[(g_held_first + i) % SYSCFG_HELD_MAX];
}

// The one request whose reply is expected: the store answers in order, so
// the next reply is its own once the replies to the requests given up on
// (g_stale) are in.
enum class kind : std::uint8_t {
    none,
    read,  // a read of start-up
    write, // a write that is not queued (start-up's, or a long one)
    held,  // the first queued write
};
struct request {
    kind what = kind::none;
    bool sent = false;     // start-up: false while the store's full queue refuses it
    bool answered = false; // the reply came (for a read, in g_buf)
    bool ok = false;       // a write's reply began "!OK"
    std::size_t got = 0;   // a read's reply length
    std::int64_t sent_ms = 0;
    std::size_t len = 0;             // the text of a read or write
    char text[SYSCFG_BUF_SIZE] = {}; // (a queued write keeps its own)
};
request g_req;

bool g_loop_running = false;   // start-up is over: nothing waits for the store
bool g_down = false;           // a request went unanswered (or found the store's queue full)
                               // and the store has not answered since
bool g_missing = false;        // the last send found no store: the environment stands in
int g_stale = 0;               // requests given up on whose replies may still come first
bool g_silence_logged = false; // "does not answer" was logged; "answers again" was not
bool g_announce = false;       // report once the writes queued meanwhile are written
bool g_recovering = false;     // the store answered after that: counting them
std::size_t g_flush_left = 0;  // writes queued when it answered, not yet written
std::size_t g_flush_written = 0;
std::int64_t g_last_probe_ms = 0; // when the store was last asked while down or missing
std::int64_t g_last_reply_ms = 0; // when its last reply came
// The store's socket file that took the last request sent: a new one (the
// store restarted) lost what the old one held. A new file may get the old
// one's inode number; its birth time still tells them apart (where the file
// system keeps one), and unlike the change time a chmod leaves it alone.
struct socket_file {
    std::uint64_t ino = 0;
    std::uint64_t dev = 0;
    std::int64_t born_ns = 0;
    bool operator==(const socket_file&) const = default;
};
socket_file g_sent_to;
timer* g_timer = nullptr;

log_limit g_refused_limit{};
log_limit g_late_read_limit{};

void socket_readable(void* user, int events, int fd);

void forget_socket() {
    if (g_sock >= 0) {
        if (g_watched)
            app_unwatch_fd(g_sock, nullptr, socket_readable);
        ::close(g_sock);
    }
    g_sock = -1;
    g_watched = false;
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
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        char msg[160];
        const int n = std::snprintf(msg, sizeof msg, "unix_bind(): %s\n", std::strerror(err));
        if (n > 0) {
            [[maybe_unused]] const ssize_t w =
                ::write(2, msg, std::min(static_cast<std::size_t>(n), sizeof msg - 1));
        }
        errno = err;
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, ".syscfg-client-%d",
                  static_cast<int>(::getpid()));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), ADDR_LEN) < 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Once the loop runs it takes the replies as they come; start-up takes
// them itself.
void watch_socket() {
    if (g_loop_running && g_sock >= 0 && !g_watched)
        g_watched = app_watch_fd(g_sock, POLLIN, nullptr, socket_readable) >= 0;
}

// The socket file at path; false when there is none.
bool socket_file_at(const char* path, socket_file& f) {
    struct statx st {};
    if (::statx(AT_FDCWD, path, 0, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 ||
        !S_ISSOCK(st.stx_mode))
        return false;
    f.ino = st.stx_ino;
    f.dev = (std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
    f.born_ns = (st.stx_mask & STATX_BTIME) != 0
                    ? std::int64_t{st.stx_btime.tv_sec} * 1000000000 + st.stx_btime.tv_nsec
                    : 0;
    return true;
}

// What is at the store's address now.
enum class store_look { gone, same, replaced };

store_look look_at_store() {
    sockaddr_un addr;
    socket_file now;
    if (!store_address(addr) || !socket_file_at(addr.sun_path, now))
        return store_look::gone;
    // Connecting sends nothing; it is refused when nobody is bound there.
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        const bool refused =
            ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), ADDR_LEN) != 0 &&
            (errno == ECONNREFUSED || errno == ENOENT);
        ::close(probe);
        if (refused)
            return store_look::gone;
    }
    return now == g_sent_to ? store_look::same : store_look::replaced;
}

// Sends one request datagram to the store, never waiting for room in its
// queue. 0; or -1 with errno: EAGAIN when the store's queue is full (the
// socket is kept), anything else when the store cannot be reached (the
// socket is closed and forgotten).
int send_request(const char* req, std::size_t len) {
    sockaddr_un store;
    if (!store_address(store)) {
        forget_socket();
        errno = ENAMETOOLONG;
        return -1;
    }
    if (g_sock < 0) {
        g_sock = unix_bind();
        if (g_sock < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                errno = EIO;
            return -1;
        }
    }
    const ssize_t n = ::sendto(g_sock, req, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&store), ADDR_LEN);
    if (n <= 0) {
        const int err = n == 0 ? EIO : errno;
        if (err != EAGAIN && err != EWOULDBLOCK)
            forget_socket();
        errno = err;
        return -1;
    }
    socket_file_at(store.sun_path, g_sent_to);
    g_missing = false;
    watch_socket();
    return 0;
}

bool queue_full(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

void remove_first_held() {
    g_held_first = (g_held_first + 1) % SYSCFG_HELD_MAX;
    --g_held_count;
}

// The first queued write is no longer in flight (its reply will not be
// taken for it): it goes out again as it stands.
void first_held_not_in_flight() {
    if (g_req.what == kind::held) {
        held_write& h = held_at(0);
        h.in_flight = false;
        h.changed = false;
    }
}

// The queued writes are all written after the store answered again.
void store_answers_again(std::size_t written) {
    ZEL_LOG("configuration store answers again, %zu held write(s) written", written);
    g_silence_logged = false;
    g_announce = false;
    g_recovering = false;
}

void check_recovered() {
    if (g_recovering && g_flush_left == 0)
        store_answers_again(g_flush_written);
}

// The store answered the first queued write.
void held_answered(bool ok) {
    held_write& h = held_at(0);
    if (!ok)
        ZEL_LOG_LIMITED(g_refused_limit, "configuration store refused the write of %.*s",
                        static_cast<int>(h.key_len), h.text);
    h.in_flight = false;
    if (h.changed) {
        h.changed = false; // its newer value goes out next
        return;
    }
    remove_first_held(); // written, or refused for good
    if (g_recovering && g_flush_left > 0) {
        --g_flush_left;
        ++g_flush_written;
    }
}

// The reply to the request in flight (n bytes of buf).
void request_answered(const char* buf, std::size_t n) {
    request& r = g_req;
    r.ok = n >= 3 && std::memcmp(buf, "!OK", 3) == 0;
    switch (r.what) {
    case kind::read:
        // At most 511 bytes are taken in, so the text always ends in the buffer.
        r.got = std::min(n, SYSCFG_BUF_SIZE - 1);
        std::memset(g_buf.data(), 0, SYSCFG_BUF_SIZE);
        std::memcpy(g_buf.data(), buf, r.got);
        break;
    case kind::held:
        held_answered(r.ok);
        break;
    case kind::write:
    case kind::none:
        break;
    }
    r.what = kind::none;
    r.answered = true;
}

// One datagram from the store: the reply to the oldest request unanswered.
void reply_came(const char* buf, std::size_t n) {
    g_last_reply_ms = timer_now_ms();
    g_down = false;
    if (g_announce && !g_recovering) {
        g_recovering = true;
        g_flush_left = g_held_count;
        g_flush_written = 0;
    }
    if (g_stale > 0) {
        --g_stale;
        return;
    }
    if (g_req.what != kind::none)
        request_answered(buf, n);
    // else: a reply beyond every request counted, dropped
}

// Takes every datagram waiting on the client socket, without waiting;
// datagrams from other senders are dropped. A failed receive closes the
// socket and counts as an empty reply to the request in flight.
void take_replies() {
    sockaddr_un store;
    if (g_sock < 0 || !store_address(store))
        return;
    for (;;) {
        char buf[SYSCFG_BUF_SIZE];
        sockaddr_un from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(g_sock, buf, sizeof buf, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                forget_socket();
                if (g_req.what != kind::none)
                    request_answered("", 0);
            }
            return;
        }
        if (from_store(from, from_len, store))
            reply_came(buf, static_cast<std::size_t>(n));
    }
}

// The request in flight went unanswered (or the store's queue was full):
// from now on nothing is sent but a probe until the store answers.
void store_stopped_answering() {
    g_down = true;
    g_last_probe_ms = timer_now_ms();
    g_announce = true;
    if (g_silence_logged)
        return;
    g_silence_logged = true;
    ZEL_LOG("configuration store does not answer: requests stop waiting for it and writes are "
            "held until it answers");
}

// Nobody is bound to the store's address (or it cannot be used): the
// environment stands in for it, and what is queued waits for it to be back.
void store_unreachable() {
    g_last_probe_ms = timer_now_ms();
    g_stale = 0; // a store that is gone answers nothing more
    g_down = false;
    first_held_not_in_flight();
    g_req.what = kind::none;
    if (g_missing)
        return;
    g_missing = true;
    for (std::size_t i = 0; i < g_held_count; ++i) {
        const held_write& h = held_at(i);
        char key[SYSCFG_HELD_TEXT_MAX + 1];
        std::memcpy(key, h.text, h.key_len);
        key[h.key_len] = '\0';
        ::setenv(key, h.text + h.key_len + 1, 1);
    }
    if (g_held_count > 0)
        g_announce = true;
    // Once per change: a store that cannot be reached is tried once a second.
    ZEL_LOG("configuration store cannot be reached: keys come from the environment and writes "
            "are kept for the store");
}

// Queues the write (the latest value of its key, in the place of the key's
// first change). False when it cannot be kept.
bool hold_write(const char* req, std::size_t len, std::size_t key_len, const char* key) {
    held_write* slot = nullptr;
    for (std::size_t i = 0; i < g_held_count && slot == nullptr; ++i) {
        held_write& h = held_at(i);
        if (h.key_len == key_len && std::memcmp(h.text, req, key_len) == 0)
            slot = &h;
    }
    if (len > SYSCFG_HELD_TEXT_MAX || (slot == nullptr && g_held_count == SYSCFG_HELD_MAX)) {
        ZEL_LOG("write of %.32s not held for the configuration store: no room", key);
        return false;
    }
    if (slot == nullptr) {
        slot = &held_at(g_held_count++);
        slot->in_flight = false;
        slot->changed = false;
    } else if (slot->in_flight) {
        slot->changed = true;
    }
    std::memcpy(slot->text, req, len);
    slot->text[len] = '\0';
    slot->len = static_cast<std::uint8_t>(len);
    slot->key_len = static_cast<std::uint8_t>(key_len);
    if (g_missing)
        g_announce = true;
    return true;
}

// ---- Once the loop runs ----

// Sends the first queued write when the store can take it: nothing in
// flight, no reply to a request given up on outstanding, the store not down.
void send_next() {
    if (g_req.what != kind::none || g_stale > 0 || g_down || g_held_count == 0)
        return;
    held_write& h = held_at(0);
    if (send_request(h.text, h.len) == 0) {
        h.in_flight = true;
        h.changed = false;
        g_req.what = kind::held;
        g_req.sent = true;
        g_req.answered = false;
        g_req.sent_ms = timer_now_ms();
        return;
    }
    if (queue_full(errno))
        store_stopped_answering();
    else
        store_unreachable();
}

int probe_interval_ms() {
    return g_stale < SYSCFG_PROBES_QUEUED_MAX ? SYSCFG_PROBE_MS : SYSCFG_PROBE_SLOW_MS;
}

// The store is down: looks whether it is still the same store, and asks it
// again with the first queued write, whose reply only shows that it answers.
void probe() {
    g_last_probe_ms = timer_now_ms();
    switch (look_at_store()) {
    case store_look::gone:
        store_unreachable();
        return;
    case store_look::replaced:
        // The old store's queue went with it: nothing more comes from it.
        g_stale = 0;
        g_down = false;
        return;
    case store_look::same:
        break;
    }
    if (g_held_count == 0)
        return;
    const held_write& h = held_at(0);
    if (send_request(h.text, h.len) == 0)
        ++g_stale;
    else if (!queue_full(errno))
        store_unreachable();
}

void syscfg_probe(void* unused);

// Arms the client's one timer for the next thing due: the deadline of the
// request in flight, the next probe, the end of a quiet spell, the next try
// of a store that could not be reached.
void arm_timer(std::int64_t now) {
    std::int64_t due = -1;
    const auto at = [&due](std::int64_t t) {
        if (due < 0 || t < due)
            due = t;
    };
    if (g_req.what != kind::none && g_req.sent)
        at(g_req.sent_ms + SYSCFG_WAIT_MS);
    if (g_down && g_held_count > 0)
        at(g_last_probe_ms + probe_interval_ms());
    if (g_stale > 0 && !g_down)
        at(g_last_reply_ms + SYSCFG_QUIET_MS);
    if (g_missing && g_held_count > 0)
        at(g_last_probe_ms + SYSCFG_PROBE_MS);
    if (due < 0) {
        if (g_timer != nullptr)
            timer_stop(g_timer);
        return;
    }
    if (g_timer == nullptr)
        g_timer = timer_create(SYSCFG_PROBE_MS, nullptr, syscfg_probe, "syscfg_probe");
    if (g_timer == nullptr)
        return;
    g_timer->period_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(1, due - now));
    timer_start(g_timer, 1);
}

// Everything the client does once the loop runs, none of it waiting: takes
// the replies, gives up on a request past its deadline, asks a down store
// again, sends the next queued write.
void service() {
    take_replies();
    if (!g_loop_running)
        return;
    watch_socket();
    const std::int64_t now = timer_now_ms();
    if (g_req.what != kind::none && g_req.sent && now - g_req.sent_ms >= SYSCFG_WAIT_MS) {
        first_held_not_in_flight();
        g_req.what = kind::none;
        ++g_stale;
        store_stopped_answering();
    }
    // The store answered and has been quiet since: the replies still
    // counted on were lost with the queue of a store that was restarted.
    if (g_stale > 0 && !g_down && now - g_last_reply_ms >= SYSCFG_QUIET_MS)
        g_stale = 0;
    if (g_down && g_req.what == kind::none && now - g_last_probe_ms >= probe_interval_ms())
        probe();
    // A store that could not be reached is tried once a second: the send
    // shows whether it is back.
    if (!g_missing || now - g_last_probe_ms >= SYSCFG_PROBE_MS) {
        if (g_missing)
            g_last_probe_ms = now;
        send_next();
    }
    check_recovered();
    arm_timer(timer_now_ms());
}

void syscfg_probe(void* /*unused*/) {
    service();
}

void socket_readable(void* /*user*/, int /*events*/, int /*fd*/) {
    service();
}

// ---- Start-up ----

// Sends the request in flight; true when it went out or the store's full
// queue refused it for now (tried again while waiting), false when the
// store cannot be reached.
bool startup_send() {
    const bool queued = g_req.what == kind::held;
    const char* text = queued ? held_at(0).text : g_req.text;
    const std::size_t len = queued ? held_at(0).len : g_req.len;
    if (send_request(text, len) == 0) {
        g_req.sent = true;
        g_req.sent_ms = timer_now_ms();
        if (queued) {
            held_at(0).in_flight = true;
            held_at(0).changed = false;
        }
        return true;
    }
    if (queue_full(errno)) {
        g_req.sent = false;
        return true;
    }
    store_unreachable();
    return false;
}

// Waits for the reply to the request in flight, for as long as the store is
// there, saying once a second that start-up waits. Signals noted meanwhile
// have their handlers run (a stop ends the process here). After
// SYSCFG_START_WAIT_MS without a reply the process ends. False when the
// store went away without answering.
bool startup_wait() {
    const std::int64_t start = timer_now_ms();
    std::int64_t next_say = start + START_SAY_MS;
    std::int64_t next_look = start + START_SAY_MS;
    bool said = false;
    for (;;) {
        take_replies();
        const std::int64_t now = timer_now_ms();
        if (g_req.answered) {
            if (said)
                ZEL_LOG("configuration store answers: start-up goes on after %lld ms",
                        static_cast<long long>(now - start));
            return true;
        }
        if (now - start >= SYSCFG_START_WAIT_MS) {
            ZEL_LOG("configuration store did not answer for %d s: start-up ends",
                    SYSCFG_START_WAIT_MS / 1000);
            std::exit(SYSCFG_START_EXIT_STATUS);
        }
        if (!g_req.sent && !startup_send())
            return false;
        if (g_req.sent && now >= next_look) {
            next_look = now + START_SAY_MS;
            const store_look look = look_at_store();
            if (look == store_look::gone) {
                store_unreachable();
                return false;
            }
            // A new store never got the request: it goes to this one.
            if (look == store_look::replaced && !startup_send())
                return false;
        }
        if (now >= next_say) {
            ZEL_LOG("start-up waits for the configuration store, which does not answer (%lld s)",
                    static_cast<long long>((now - start) / 1000));
            said = true;
            next_say += START_SAY_MS;
        }
        std::int64_t until = std::min({next_look, next_say, start + SYSCFG_START_WAIT_MS});
        if (!g_req.sent)
            until = std::min(until, now + START_RESEND_MS);
        app_wait_input(g_sock, static_cast<int>(std::max<std::int64_t>(0, until - now)));
    }
}

// Start-up: one request (what, and for a read or write its text) and its
// reply. False when the store cannot be reached.
bool startup_request(kind what, const char* text, std::size_t len) {
    g_req.what = what;
    g_req.sent = false;
    g_req.answered = false;
    g_req.ok = false;
    g_req.got = 0;
    if (what != kind::held) {
        std::memcpy(g_req.text, text, len);
        g_req.len = len;
    }
    return startup_send() && startup_wait();
}

// Start-up: the queued writes go out first, in order, each waited for (a
// read then sees them). False when the store cannot be reached.
bool startup_settle() {
    while (g_held_count > 0)
        if (!startup_request(kind::held, nullptr, 0))
            return false;
    check_recovered();
    return true;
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
    if (g_loop_running) {
        // Nothing is read once the loop runs but where the environment
        // stands in for the store: a reply would have to be waited for.
        service();
        if (look_at_store() == store_look::gone)
            return std::getenv(key);
        ZEL_LOG_LIMITED(g_late_read_limit,
                        "read of %.32s not sent: the configuration store is read at start-up", key);
        return nullptr;
    }
    if (!startup_settle() || !startup_request(kind::read, req, 1 + klen))
        return std::getenv(key);
    if (g_buf[0] != '>')
        return nullptr;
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
    // The request is built aside: value may point into the exchange buffer
    // (a value just read), which replies to reads reuse.
    char req[SYSCFG_BUF_SIZE];
    const int n = std::snprintf(req, sizeof req, "%s=%s", key, value);
    const std::size_t len = std::min(static_cast<std::size_t>(n > 0 ? n : 0), sizeof req - 1);
    const std::size_t key_len = std::strlen(key);
    if (in_exchange_buffer(value))
        value = key_len < len ? req + key_len + 1 : "";
    if (!g_loop_running) {
        if (startup_settle() && startup_request(kind::write, req, len))
            return g_req.ok ? 0 : -1;
        // Without a store the environment is the configuration; the write
        // is kept for a store that appears later.
        hold_write(req, len, key_len, key);
        return ::setenv(key, value, 1);
    }
    service();
    if (len > SYSCFG_HELD_TEXT_MAX && g_req.what == kind::none && g_held_count == 0 &&
        g_stale == 0 && !g_down && !g_missing) {
        // Too long to queue, but nothing waits: out at once.
        std::memcpy(g_req.text, req, len);
        g_req.len = len;
        if (send_request(req, len) == 0) {
            g_req.what = kind::write;
            g_req.sent = true;
            g_req.answered = false;
            g_req.sent_ms = timer_now_ms();
            arm_timer(timer_now_ms());
            return 0;
        }
        if (queue_full(errno)) {
            store_stopped_answering();
            arm_timer(timer_now_ms());
            return -1;
        }
        store_unreachable();
        arm_timer(timer_now_ms());
        return ::setenv(key, value, 1);
    }
    const bool kept = hold_write(req, len, key_len, key);
    service();
    if (g_missing)
        return ::setenv(key, value, 1);
    return kept ? 0 : -1;
}

void syscfg_loop_started() {
    g_loop_running = true;
    service();
}

bool syscfg_store_down() {
    return g_down;
}

std::size_t syscfg_held_writes() {
    return g_held_count;
}

void syscfg_reset_for_tests() {
    forget_socket();
    timer_destroy(g_timer);
    g_timer = nullptr;
    g_req = request{};
    g_loop_running = false;
    g_down = false;
    g_missing = false;
    g_stale = 0;
    g_silence_logged = false;
    g_announce = false;
    g_recovering = false;
    g_flush_left = 0;
    g_flush_written = 0;
    g_last_probe_ms = 0;
    g_last_reply_ms = 0;
    g_sent_to = socket_file{};
    g_held_first = 0;
    g_held_count = 0;
}

} // namespace zel
