// zel_sim --status: the status file shown as a table or as JSON.
#include "service/status_view.h"

#include "runtime/timer.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zel {
namespace {

// Signal 0 tests whether the process exists without sending it anything. EPERM means it exists but
// belongs to another user. Pids of 0 or less are refused, because kill would then address process
// groups.
bool pid_runs(long pid) {
    if (pid <= 0)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void print_summary(std::FILE* out, const status_doc& doc, status_view_time t) {
    char line[160];
    status_summary(line, sizeof line, doc, t);
    std::fprintf(out, "%s\n", line);
    status_figures(line, sizeof line, doc);
    std::fprintf(out, "%s\n", line);
}

// The operator's table: a summary of the file's columns, some shown as they
// are, the rest combined into one cell.
struct table_cell {
    const char* heading;
    // Each padded cell is followed by one space. Text longer than the width is not cut, so it
    // pushes the later cells right.
    int width;  // the cell padded to this; 0: the last cell, not padded
    // This must be a valid index into STATUS_COLUMNS when text is null; print_line checks a text
    // function first.
    int column; // a column of the file shown as it is, -1: shown by text
    void (*text)(char* out, std::size_t size, const status_row& r, status_view_time t);
};

void link_cell(char* out, std::size_t size, const status_row& r, status_view_time /*t*/) {
    if (std::strcmp(r.link, "none") == 0)
        std::snprintf(out, size, "none");
    else
        std::snprintf(out, size, "%s %s %d", r.link, r.link_state, r.local_port);
}

void resets_cell(char* out, std::size_t size, const status_row& r, status_view_time /*t*/) {
    std::snprintf(out, size, "%" PRIu32 "/%" PRIu32, r.resets, r.resets_failed);
}

void packets_cell(char* out, std::size_t size, const status_row& r, status_view_time /*t*/) {
    std::snprintf(out, size, "%" PRIu32 "/%" PRIu32, r.srv_in_pkts, r.srv_out_pkts);
}

// The table is constexpr, so each status_column_index call here is evaluated at compile time.
constexpr table_cell TABLE[] = {
    {"slot", 4, status_column_index("slot"), nullptr},
    {"id", 6, status_column_index("id"), nullptr},
    {"card", 10, status_column_index("card"), nullptr},
    {"atr", 26, status_column_index("atr"), nullptr},
    {"link", 16, -1, link_cell},
    {"last", 10, -1, status_last_text},
    {"resets", 6, -1, resets_cell},
    {"pkts in/out", 13, -1, packets_cell},
    {"drops", 0, status_column_index("bad_signatures"), nullptr},
};

// One line of the table: the headings, or a row's cells.
void print_line(std::FILE* out, const status_row* r, status_view_time t) {
    for (const table_cell& c : TABLE) {
        // Starts empty so that a cell with neither a text function nor a column prints as blank
        // padding.
        char text[STATUS_CELL_LEN] = "";
        if (r == nullptr)
            std::snprintf(text, sizeof text, "%s", c.heading);
        else if (c.text != nullptr)
            c.text(text, sizeof text, *r, t);
        else if (c.column >= 0)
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
        status_json_string(out, cell);
        return;
    case status_kind::text:
        if (std::strcmp(cell, "-") == 0)
            std::fputs("null", out);
        else
            status_json_string(out, cell);
        return;
    case status_kind::flag:
        // A flag is judged by its number, not by its cell text: any nonzero value gives true.
        std::fputs(status_number(r, c) != 0 ? "true" : "false", out);
        return;
    case status_kind::age: {
        // An age becomes seconds at the time of showing; never (-1) becomes null.
        const long long a = status_ago(status_number(r, c), t);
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
    // Labels, gauges and counters are written as the cell's text without quotes.
    std::fputs(cell, out);
}

// The keys are the column names, in table order; the page's data-col attributes rely on them.
void json_row(std::FILE* out, const status_row& r, status_view_time t) {
    const char* sep = "{";
    for (const status_column& c : STATUS_COLUMNS) {
        std::fprintf(out, "%s\"%s\":", sep, c.name);
        json_value(out, r, c, t);
        sep = ",";
    }
    std::fputs("}", out);
}

} // namespace

// Age of the file and whether its writer runs, from the clocks and the pid.
status_view_time status_view_now(const status_doc& doc) {
    status_view_time t{};
    // The age comes from timer_now_ms in whole seconds minus the clock reading the file stored.
    // For example, now 5000 and mono 4990 give 10.
    t.age_s = timer_now_ms() / 1000 - doc.head.mono;
    // A file from before the last boot: the wall clock is all there is.
    if (t.age_s < 0)
        t.age_s = static_cast<long long>(std::time(nullptr)) - doc.head.written;
    // If the wall clock also puts the writing in the future, the age is shown as 0.
    if (t.age_s < 0)
        t.age_s = 0;
    // A file still marked running whose pid has gone counts as not alive; the summary then says
    // "gone".
    t.alive = doc.head.running != 0 && pid_runs(doc.head.pid);
    return t;
}

// Durations are shown with two units at most. For example, 187 gives 3m07s, 7500 gives 2h05m and
// 356400 gives 4d03h.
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

long long status_ago(long long written_ago, status_view_time t) {
    return written_ago < 0 ? -1 : written_ago + t.age_s;
}

// Takes the smaller nonnegative of the two seconds-before-writing values, which is the more recent
// event. For example, card 40 and server 7 give 7; card -1 and server 7 give 7; both -1 give -1.
long long status_last_activity(const status_row& r, status_view_time t) {
    long long last = r.last_card_s;
    if (last < 0 || (r.last_server_s >= 0 && r.last_server_s < last))
        last = r.last_server_s;
    return status_ago(last, t);
}

void status_last_text(char* out, std::size_t size, const status_row& r, status_view_time t) {
    status_ago_text(out, size, status_last_activity(r, t));
}

void status_ago_text(char* out, std::size_t size, long long a) {
    if (a < 0) {
        std::snprintf(out, size, "never");
        return;
    }
    status_duration(out, size, a);
    // The bound leaves room for the terminator, so a short buffer truncates " ago" rather than
    // overflowing.
    std::strncat(out, " ago", size - std::strlen(out) - 1);
}

void status_summary(char* out, std::size_t size, const status_doc& doc, status_view_time t) {
    const status_head& h = doc.head;
    char age[24];
    char up[24];
    status_duration(age, sizeof age, t.age_s);
    if (t.alive) {
        // Uptime is stored as of the writing, so the file's age is added while the writer still
        // runs.
        status_duration(up, sizeof up, h.uptime + t.age_s);
        std::snprintf(out, size, "zel_sim pid %ld running, up %s; status written %s ago", h.pid, up,
                      age);
    } else {
        std::snprintf(out, size,
                      "zel_sim is not running (pid %ld %s); this status was written %s ago", h.pid,
                      h.running != 0 ? "gone" : "stopped", age);
    }
}

void status_figures(char* out, std::size_t size, const status_doc& doc) {
    const status_head& h = doc.head;
    std::snprintf(out, size,
                  "loop turns %" PRIu64 ", timers pending %d, descriptors watched %d, "
                  "peak memory %ld KiB, %d channels",
                  h.loop_turns, h.timers, h.fds, h.peak_rss_kib, h.channels);
}

void status_json_string(std::FILE* out, const char* s) {
    std::fputc('"', out);
    for (; *s != '\0'; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\')
            std::fprintf(out, "\\%c", c);
        else if (c < 0x20 || c >= 0x7f) // a file's bytes are ASCII; anything else as Latin-1
            std::fprintf(out, "\\u%04x", c);
        else
            std::fputc(c, out);
    }
    std::fputc('"', out);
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
        // Each channel object goes on its own line; with no rows the array is "[\n]".
        std::fputs(i == 0 ? "\n" : ",\n", out);
        json_row(out, doc.rows[i], t);
    }
    std::fputs("\n]}\n", out);
}

} // namespace zel
