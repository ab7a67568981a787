// zel_sim --status: the status file shown as a table or as JSON, once or
// every second.
#include "service/status_view.h"

#include "runtime/fixed_path.h"
#include "runtime/timer.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace zel {
namespace {

bool pid_runs(long pid) {
    if (pid <= 0)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Seconds ago at showing time of something the file dates at written_ago.
long long ago(long long written_ago, status_view_time t) {
    return written_ago < 0 ? -1 : written_ago + t.age_s;
}

void print_summary(std::FILE* out, const status_doc& doc, status_view_time t) {
    const status_head& h = doc.head;
    char age[24];
    char up[24];
    status_duration(age, sizeof age, t.age_s);
    if (t.alive) {
        status_duration(up, sizeof up, h.uptime + t.age_s);
        std::fprintf(out, "zel_sim pid %ld running, up %s; status written %s ago\n", h.pid, up,
                     age);
    } else {
        std::fprintf(out, "zel_sim is not running (pid %ld %s); this status was written %s ago\n",
                     h.pid, h.running != 0 ? "gone" : "stopped", age);
    }
    std::fprintf(out,
                 "loop turns %" PRIu64 ", timers pending %d, descriptors watched %d, "
                 "peak memory %ld KiB, %d channels\n",
                 h.loop_turns, h.timers, h.fds, h.peak_rss_kib, h.channels);
}

long long last_activity(const status_row& r) {
    if (r.last_card_s < 0)
        return r.last_server_s;
    if (r.last_server_s < 0)
        return r.last_card_s;
    return r.last_card_s < r.last_server_s ? r.last_card_s : r.last_server_s;
}

void print_row(std::FILE* out, const status_row& r, status_view_time t) {
    char link[32];
    if (std::strcmp(r.link, "none") == 0)
        std::snprintf(link, sizeof link, "none");
    else
        std::snprintf(link, sizeof link, "%s %s %d", r.link, r.link_state, r.local_port);
    char last[24] = "never";
    const long long a = ago(last_activity(r), t);
    if (a >= 0) {
        status_duration(last, sizeof last, a);
        std::strncat(last, " ago", sizeof last - std::strlen(last) - 1);
    }
    char resets[24];
    std::snprintf(resets, sizeof resets, "%" PRIu32 "/%" PRIu32, r.resets, r.resets_failed);
    char inout[32];
    std::snprintf(inout, sizeof inout, "%" PRIu32 "/%" PRIu32, r.srv_in_pkts, r.srv_out_pkts);
    std::fprintf(out, "%-4d %-6d %-10s %-26s %-16s %-10s %-6s %-13s %" PRIu32 "\n", r.slot, r.id,
                 r.card, r.atr, link, last, resets, inout, r.bad_signatures);
}

void json_age(std::FILE* out, const char* name, long long written_ago, status_view_time t) {
    const long long a = ago(written_ago, t);
    if (a < 0)
        std::fprintf(out, ",\"%s\":null", name);
    else
        std::fprintf(out, ",\"%s\":%lld", name, a);
}

void json_row(std::FILE* out, const status_row& r, status_view_time t) {
    std::fprintf(out, "{\"slot\":%d,\"id\":%d,\"card\":\"%s\"", r.slot, r.id, r.card);
    if (std::strcmp(r.atr, "-") == 0)
        std::fputs(",\"atr\":null", out);
    else
        std::fprintf(out, ",\"atr\":\"%s\"", r.atr);
    std::fprintf(
        out,
        ",\"link\":\"%s\",\"link_state\":\"%s\",\"local_port\":%d,\"port_changes\":%" PRIu32
        ",\"tcp_reconnects\":%" PRIu32 ",\"present\":%s,\"powered\":%s,\"resets\":%" PRIu32
        ",\"resets_failed\":%" PRIu32,
        r.link, r.link_state, r.local_port, r.port_changes, r.tcp_reconnects,
        r.present != 0 ? "true" : "false", r.powered != 0 ? "true" : "false", r.resets,
        r.resets_failed);
    std::fprintf(out,
                 ",\"srv_in_pkts\":%" PRIu32 ",\"srv_in_bytes\":%" PRIu64
                 ",\"srv_out_pkts\":%" PRIu32 ",\"srv_out_bytes\":%" PRIu64
                 ",\"card_in_bytes\":%" PRIu64 ",\"card_out_bytes\":%" PRIu64
                 ",\"repeats\":%" PRIu32 ",\"duplicates\":%" PRIu32 ",\"bad_signatures\":%" PRIu32,
                 r.srv_in_pkts, r.srv_in_bytes, r.srv_out_pkts, r.srv_out_bytes, r.card_in_bytes,
                 r.card_out_bytes, r.repeats, r.duplicates, r.bad_signatures);
    json_age(out, "last_card_s", r.last_card_s, t);
    json_age(out, "last_server_s", r.last_server_s, t);
    std::fprintf(out, ",\"refused\":%" PRIu32 "}", r.refused);
}

// Shows the file once: 0, or 1 when it cannot be read (the reason on err).
int show(std::FILE* out, std::FILE* err, const char* path, bool json, status_doc& doc) {
    const char* why = nullptr;
    if (status_read(path, doc, &why) != 0) {
        std::fprintf(err, "zel_sim --status: cannot read %s: %s\n", path, why);
        return 1;
    }
    const status_view_time t = status_view_now(doc);
    if (json)
        status_print_json(out, doc, t);
    else
        status_print_table(out, doc, t);
    return 0;
}

} // namespace

// Age of the file and whether its writer runs, from the clocks and the pid.
status_view_time status_view_now(const status_doc& doc) {
    status_view_time t{};
    t.age_s = timer_now_ms() / 1000 - doc.head.mono;
    // A file from before the last boot: the wall clock is all there is.
    if (t.age_s < 0)
        t.age_s = static_cast<long long>(std::time(nullptr)) - doc.head.written;
    if (t.age_s < 0)
        t.age_s = 0;
    t.alive = doc.head.running != 0 && pid_runs(doc.head.pid);
    return t;
}

void status_duration(char* out, std::size_t size, long long s) {
    if (s < 60)
        std::snprintf(out, size, "%llds", s);
    else if (s < 3600)
        std::snprintf(out, size, "%lldm%02llds", s / 60, s % 60);
    else if (s < 86400)
        std::snprintf(out, size, "%lldh%02lldm", s / 3600, s % 3600 / 60);
    else
        std::snprintf(out, size, "%lldd%02lldh", s / 86400, s % 86400 / 3600);
}

void status_print_table(std::FILE* out, const status_doc& doc, status_view_time t) {
    print_summary(out, doc, t);
    std::fprintf(out, "\n%-4s %-6s %-10s %-26s %-16s %-10s %-6s %-13s %s\n", "slot", "id", "card",
                 "atr", "link", "last", "resets", "pkts in/out", "drops");
    for (int i = 0; i < doc.count; ++i)
        print_row(out, doc.rows[i], t);
}

void status_print_json(std::FILE* out, const status_doc& doc, status_view_time t) {
    const status_head& h = doc.head;
    std::fprintf(out,
                 "{\"pid\":%ld,\"state\":\"%s\",\"running\":%s,\"written\":%lld,\"age_s\":%lld,"
                 "\"started\":%lld,\"uptime_s\":%lld,\"loop_turns\":%" PRIu64
                 ",\"timers\":%d,\"fds\":%d,\"peak_rss_kib\":%ld,\"channels\":[",
                 h.pid, h.running != 0 ? "running" : "stopped", t.alive ? "true" : "false",
                 h.written, t.age_s, h.started, t.alive ? h.uptime + t.age_s : h.uptime,
                 h.loop_turns, h.timers, h.fds, h.peak_rss_kib);
    for (int i = 0; i < doc.count; ++i) {
        std::fputs(i == 0 ? "\n" : ",\n", out);
        json_row(out, doc.rows[i], t);
    }
    std::fputs("\n]}\n", out);
}

int status_command(int argc, char** argv) {
    bool json = false;
    bool watch = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "--watch") == 0) {
            watch = true;
        } else {
            std::fprintf(stderr, "zel_sim --status: unknown option \"%s\" (--json, --watch)\n",
                         argv[i]);
            return 255;
        }
    }
    char path[FIXED_PATH_MAX];
    if (fixed_path(PATH_STATUS, path, sizeof path) < 0) {
        std::fprintf(stderr, "zel_sim --status: ZEL_SIM_ROOT is too long\n");
        return 1;
    }
    auto* doc = static_cast<status_doc*>(std::calloc(1, sizeof(status_doc)));
    if (doc == nullptr) {
        std::perror("zel_sim --status");
        return 1;
    }
    int rc = 0;
    for (;;) {
        // Like watch(1): the screen is cleared before each showing on a terminal.
        if (watch && ::isatty(STDOUT_FILENO) != 0)
            std::fputs("\033[H\033[2J", stdout);
        rc = show(stdout, watch ? stdout : stderr, path, json, *doc);
        std::fflush(stdout);
        if (!watch)
            break;
        if (!json)
            std::fputs("\n", stdout);
        ::sleep(1);
    }
    std::free(doc);
    return rc;
}

} // namespace zel
