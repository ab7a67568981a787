// The status file of the running service: built from the channel table, the
// links and the loop's figures; written when something changed, at most once
// a second, so an idle appliance does not rewrite it at all.
#include "service/status.h"

#include "runtime/app.h"
#include "runtime/fixed_path.h"
#include "runtime/log.h"
#include "runtime/timer.h"
#include "service/cli.h"
#include "service/cli_net_dev.h"
#include "service/status_file.h"
#include "service/timings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <variant>

namespace zel {
namespace {

// When each channel was last seen active. The data paths only count; the
// check notices a count that moved and takes the time then, so "last seen"
// is exact to the check's second.
struct activity {
    std::uint64_t card_in_bytes;
    std::uint32_t server_packets;
    std::int64_t last_card_ms;
    std::int64_t last_server_ms;
    bool card_seen; // false: never active
    bool server_seen;
};

activity g_activity[MAX_CHANNELS + 1];
status_row g_rows[MAX_CHANNELS];
status_row g_written[MAX_CHANNELS]; // the rows last written, ages left out
int g_written_count = -1;           // -1: nothing written yet (or the last writing failed)
timer* g_check = nullptr;
std::int64_t g_start_ms = 0;
long long g_started_wall = 0;
bool g_start_noted = false;
bool g_write_failed = false; // logged once until a writing succeeds

void check_cb(void* /*user*/) {
    status_tick();
}

const char* card_state(const cli* c) {
    switch (c->stats.off_by) {
    case off_source::keypad:
        return "off-keypad";
    case off_source::pipe:
        return "off-pipe";
    case off_source::server:
        return "off-server";
    case off_source::none:
        break;
    }
    if (c->sim_present != 0)
        return "online";
    if (c->reset.tries_left() != 0)
        return "resetting";
    if (c->sim_powered == 0)
        return "unpowered";
    return "no-answer";
}

void hex(char* out, const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) {
        std::strcpy(out, "-");
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
}

long long age_s(bool seen, std::int64_t since_ms, std::int64_t now_ms) {
    return seen ? static_cast<long long>((now_ms - since_ms) / 1000) : -1;
}

void note_activity(const cli* c, std::int64_t now_ms) {
    activity& a = g_activity[c->index];
    if (c->stats.card_in_bytes != a.card_in_bytes) {
        a.card_in_bytes = c->stats.card_in_bytes;
        a.last_card_ms = now_ms;
        a.card_seen = true;
    }
    if (c->stats.server_packets != a.server_packets) {
        a.server_packets = c->stats.server_packets;
        a.last_server_ms = now_ms;
        a.server_seen = true;
    }
}

void fill_link(status_row& r, const net_dev* link) {
    if (link == nullptr) {
        std::strcpy(r.link, "none");
        std::strcpy(r.link_state, "down");
        return;
    }
    std::strcpy(r.link, link->tcp != 0 ? "tcp" : "udp");
    // UDP: a socket and a resolved server; TCP: a connection made and open.
    const bool up = link->fd >= 0 &&
                    (link->tcp != 0 ? link->stats.tcp_connects > 0 : link->server_addr_len != 0);
    std::strcpy(r.link_state, up ? "up" : "down");
    r.local_port = link->local_port;
    r.port_changes = link->stats.port_changes;
    r.tcp_reconnects = link->stats.tcp_connects > 0 ? link->stats.tcp_connects - 1 : 0;
}

// The columns that show a channel counter as it stands.
void copy_counters(status_row& r, const cli_stats& s) {
    for (const status_column& col : STATUS_COLUMNS)
        std::visit(
            [&](auto source, auto field) {
                // Pairs the table cannot hold (status_file.h checks it) compile to nothing.
                if constexpr (!std::is_same_v<decltype(source), std::monostate>)
                    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(s.*source)>,
                                                 std::remove_cvref_t<decltype(r.*field)>>)
                        r.*field = s.*source;
            },
            col.source, col.field);
}

void fill_row(status_row& r, const cli* c, std::int64_t now_ms) {
    std::memset(&r, 0, sizeof r);
    const cli_stats& s = c->stats;
    r.slot = c->index;
    r.id = c->id;
    std::snprintf(r.card, sizeof r.card, "%s", card_state(c));
    hex(r.atr, s.atr.data(), s.atr_len);
    fill_link(r, c->link);
    r.present = c->sim_present != 0 ? 1 : 0;
    // The line, not sim_powered, which the server's switch-off leaves set.
    r.powered = s.powered;
    copy_counters(r, s);
    const activity& a = g_activity[c->index];
    r.last_card_s = age_s(a.card_seen, a.last_card_ms, now_ms);
    r.last_server_s = age_s(a.server_seen, a.last_server_ms, now_ms);
}

// Rows of every channel, in slot order; their count.
int gather(std::int64_t now_ms) {
    int n = 0;
    for (int i = 1; i <= MAX_CHANNELS; ++i) {
        const cli* c = channel_by_index(i);
        if (c == nullptr)
            continue;
        note_activity(c, now_ms);
        fill_row(g_rows[n++], c, now_ms);
    }
    return n;
}

// The ages move by themselves: only the rest counts as a change.
status_row without_ages(status_row r) {
    for (const status_column& col : STATUS_COLUMNS)
        if (col.kind == status_kind::age)
            status_clear(r, col);
    return r;
}

bool same_as_written(int n) {
    if (n != g_written_count)
        return false;
    for (int i = 0; i < n; ++i) {
        const status_row r = without_ages(g_rows[i]);
        if (std::memcmp(&r, &g_written[i], sizeof r) != 0)
            return false;
    }
    return true;
}

void remember_written(int n) {
    for (int i = 0; i < n; ++i)
        g_written[i] = without_ages(g_rows[i]);
    g_written_count = n;
}

status_head head_now(std::int64_t now_ms, int n, bool running) {
    status_head h{};
    h.pid = static_cast<long>(::getpid());
    h.running = running ? 1 : 0;
    h.written = static_cast<long long>(std::time(nullptr));
    h.mono = static_cast<long long>(now_ms / 1000);
    h.started = g_started_wall;
    h.uptime = static_cast<long long>((now_ms - g_start_ms) / 1000);
    h.loop_turns = app_loop_turns();
    h.timers = timers_pending();
    h.fds = app_watched_fds();
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    h.peak_rss_kib = ru.ru_maxrss; // kibibytes on Linux: VmHWM
    h.channels = n;
    return h;
}

// /var/run may be missing under a fresh root: made once asked for.
void make_run_dir() {
    char dir[FIXED_PATH_MAX];
    if (fixed_path(PATH_VAR_DIR, dir, sizeof dir) >= 0)
        ::mkdir(dir, 0755);
    if (fixed_path(PATH_RUN_DIR, dir, sizeof dir) >= 0)
        ::mkdir(dir, 0755);
}

int write_file(int n, bool running, std::int64_t now_ms) {
    char path[FIXED_PATH_MAX];
    const status_head h = head_now(now_ms, n, running);
    int rc = -1;
    if (fixed_path(PATH_STATUS, path, sizeof path) < 0) {
        errno = ENAMETOOLONG;
    } else {
        rc = status_file_write(path, h, g_rows, n);
        if (rc < 0 && errno == ENOENT) {
            make_run_dir();
            rc = status_file_write(path, h, g_rows, n);
        }
    }
    if (rc < 0) {
        g_written_count = -1; // tried again at the next check
        if (!g_write_failed)
            ZEL_LOG("status file %s cannot be written: %m", path);
        g_write_failed = true;
        return -1;
    }
    g_write_failed = false;
    remember_written(n);
    return 0;
}

} // namespace

void status_note_start() {
    g_start_ms = timer_now_ms();
    g_started_wall = static_cast<long long>(std::time(nullptr));
    g_start_noted = true;
}

int status_init() {
    if (!g_start_noted)
        status_note_start();
    status_reset_for_tests();
    g_check = timer_create(timing_ms(T_STATUS_TICK), nullptr, check_cb, "status_tick");
    if (g_check == nullptr)
        return -1;
    timer_relax(g_check);
    timer_start(g_check, TIMER_REPEAT);
    status_write_now();
    return 0;
}

void status_tick() {
    const std::int64_t now = timer_now_ms();
    const int n = gather(now);
    if (!same_as_written(n))
        write_file(n, true, now);
}

int status_write_now() {
    const std::int64_t now = timer_now_ms();
    return write_file(gather(now), true, now);
}

void status_final() {
    if (!g_start_noted)
        status_note_start();
    const std::int64_t now = timer_now_ms();
    write_file(gather(now), false, now);
}

void status_reset_for_tests() {
    for (auto& a : g_activity)
        a = activity{};
    g_written_count = -1;
    g_write_failed = false;
}

} // namespace zel
