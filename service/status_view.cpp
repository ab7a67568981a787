// zel_sim --status: the status file shown as a table or as JSON, once or
// every second.
#include "service/status_view.h"

#include "runtime/fixed_path.h"
#include "runtime/timer.h"

#include <algorithm>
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

// The operator's table: a summary of the file's columns, some shown as they
// are, the rest combined into one cell.
struct table_cell {
    const char* heading;
    int width;  // the cell padded to this; 0: the last cell, not padded
    int column; // a column of the file shown as it is, -1: shown by text
    void (*text)(char* out, std::size_t size, const status_row& r, status_view_time t);
};

void link_cell(char* out, std::size_t size, const status_row& r, status_view_time /*t*/) {
    if (std::strcmp(r.link, "none") == 0)
        std::snprintf(out, size, "none");
    else
        std::snprintf(out, size, "%s %s %d", r.link, r.link_state, r.local_port);
}

void last_cell(char* out, std::size_t size, const status_row& r, status_view_time t) {
    const long long a = ago(last_activity(r), t);
    if (a < 0) {
        std::snprintf(out, size, "never");
        return;
    }
    status_duration(out, size, a);
    std::strncat(out, " ago", size - std::strlen(out) - 1);
}

void resets_cell(char* out, std::size_t size, const status_row& r, status_view_time /*t*/) {
    std::snprintf(out, size, "%" PRIu32 "/%" PRIu32, r.resets, r.resets_failed);
}

void packets_cell(char* out, std::size_t size, const status_row& r, status_view_time /*t*/) {
    std::snprintf(out, size, "%" PRIu32 "/%" PRIu32, r.srv_in_pkts, r.srv_out_pkts);
}

constexpr table_cell TABLE[] = {
    {"slot", 4, status_column_index("slot"), nullptr},
    {"id", 6, status_column_index("id"), nullptr},
    {"card", 10, status_column_index("card"), nullptr},
    {"atr", 26, status_column_index("atr"), nullptr},
    {"link", 16, -1, link_cell},
    {"last", 10, -1, last_cell},
    {"resets", 6, -1, resets_cell},
    {"pkts in/out", 13, -1, packets_cell},
    {"drops", 0, status_column_index("bad_signatures"), nullptr},
};
static_assert(std::ranges::all_of(TABLE, [](const table_cell& c) {
    return (c.column >= 0) != (c.text != nullptr);
}));

// One line of the table: the headings, or a row's cells.
void print_line(std::FILE* out, const status_row* r, status_view_time t) {
    for (const table_cell& c : TABLE) {
        char text[STATUS_CELL_LEN] = "";
        if (r == nullptr)
            std::snprintf(text, sizeof text, "%s", c.heading);
        else if (c.text != nullptr)
            c.text(text, sizeof text, *r, t);
        else
            status_cell(text, sizeof text, *r, STATUS_COLUMNS[c.column]);
        if (c.width > 0)
            std::fprintf(out, "%-*s ", c.width, text);
        else
            std::fprintf(out, "%s", text);
    }
    std::fputs("\n", out);
}

// One value as JSON, by what its column holds.
void json_value(std::FILE* out, const status_row& r, const status_column& c, status_view_time t) {
    char cell[STATUS_CELL_LEN];
    status_cell(cell, sizeof cell, r, c);
    switch (c.kind) {
    case status_kind::state:
        std::fprintf(out, "\"%s\"", cell);
        return;
    case status_kind::text:
        if (std::strcmp(cell, "-") == 0)
            std::fputs("null", out);
        else
            std::fprintf(out, "\"%s\"", cell);
        return;
    case status_kind::flag:
        std::fputs(status_number(r, c) != 0 ? "true" : "false", out);
        return;
    case status_kind::age: {
        const long long a = ago(status_number(r, c), t);
        if (a < 0)
            std::fputs("null", out);
        else
            std::fprintf(out, "%lld", a);
        return;
    }
    case status_kind::label:
    case status_kind::gauge:
    case status_kind::counter:
        break;
    }
    std::fputs(cell, out);
}

void json_row(std::FILE* out, const status_row& r, status_view_time t) {
    const char* sep = "{";
    for (const status_column& c : STATUS_COLUMNS) {
        std::fprintf(out, "%s\"%s\":", sep, c.name);
        json_value(out, r, c, t);
        sep = ",";
    }
    std::fputs("}", out);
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
    std::fputs("\n", out);
    print_line(out, nullptr, t);
    for (int i = 0; i < doc.count; ++i)
        print_line(out, &doc.rows[i], t);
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
