// zel_sim --status --prom: the metrics, written from the column table.
#include "service/status_metrics.h"

#include <cstring>

namespace zel {
namespace {

constexpr const char* PREFIX = "zel_sim_";

// The service's figures, from the header line and the time of showing.
struct head_metric {
    const char* name;
    const char* type;
    const char* help;
    long long (*value)(const status_head& h, status_view_time t);
};

constexpr head_metric HEAD_METRICS[] = {
    {"up", "gauge", "1 while the service that wrote the status file runs, 0 once it stopped",
     [](const status_head& /*h*/, status_view_time t) -> long long { return t.alive ? 1 : 0; }},
    {"status_age_seconds", "gauge", "seconds since the service wrote the status file",
     [](const status_head& /*h*/, status_view_time t) { return t.age_s; }},
    {"start_time_seconds", "gauge", "when the service started, seconds since 1970",
     [](const status_head& h, status_view_time /*t*/) { return h.started; }},
    {"loop_turns_total", "counter", "turns of the service's event loop",
     [](const status_head& h, status_view_time /*t*/) {
         return static_cast<long long>(h.loop_turns);
     }},
    {"timers", "gauge", "timers armed",
     [](const status_head& h, status_view_time /*t*/) -> long long { return h.timers; }},
    {"fds", "gauge", "descriptors watched by the event loop",
     [](const status_head& h, status_view_time /*t*/) -> long long { return h.fds; }},
    {"peak_rss_bytes", "gauge", "peak resident memory of the service",
     [](const status_head& h, status_view_time /*t*/) { return h.peak_rss_kib * 1024LL; }},
    {"channels", "gauge", "channels the service runs",
     [](const status_head& h, status_view_time /*t*/) -> long long { return h.channels; }},
};

// Escapes for a HELP text: backslash and line feed; in a label value also
// the double quote.
void escaped(std::FILE* out, const char* s, bool label) {
    for (; *s != '\0'; ++s) {
        if (*s == '\\')
            std::fputs("\\\\", out);
        else if (*s == '\n')
            std::fputs("\\n", out);
        else if (*s == '"' && label)
            std::fputs("\\\"", out);
        else
            std::fputc(*s, out);
    }
}

// A column's metric: counters end in _total, a text's sample in _info, and
// an age's unit is spelt out (last_card_s: last_card_seconds).
void metric_name(std::FILE* out, const status_column& c) {
    const std::size_t len = std::strlen(c.name);
    switch (c.kind) {
    case status_kind::counter:
        std::fprintf(out, "%s%s_total", PREFIX, c.name);
        return;
    case status_kind::text:
        std::fprintf(out, "%s%s_info", PREFIX, c.name);
        return;
    case status_kind::age:
        if (len > 2 && std::strcmp(c.name + len - 2, "_s") == 0)
            std::fprintf(out, "%s%.*s_seconds", PREFIX, static_cast<int>(len - 2), c.name);
        else
            std::fprintf(out, "%s%s_seconds", PREFIX, c.name);
        return;
    case status_kind::label:
    case status_kind::state:
    case status_kind::gauge:
    case status_kind::flag:
        break;
    }
    std::fprintf(out, "%s%s", PREFIX, c.name);
}

// The HELP and TYPE lines of a family.
void family(std::FILE* out, const char* name, const status_column* c, const char* type,
            const char* help) {
    std::fputs("# HELP ", out);
    if (c != nullptr)
        metric_name(out, *c);
    else
        std::fprintf(out, "%s%s", PREFIX, name);
    std::fputc(' ', out);
    escaped(out, help, false);
    std::fputs("\n# TYPE ", out);
    if (c != nullptr)
        metric_name(out, *c);
    else
        std::fprintf(out, "%s%s", PREFIX, name);
    std::fprintf(out, " %s\n", type);
}

// One label: name="value", the value escaped; first without the comma.
void label(std::FILE* out, const char* name, const char* value, bool first) {
    std::fprintf(out, "%s%s=\"", first ? "" : ",", name);
    escaped(out, value, true);
    std::fputc('"', out);
}

// The channel's labels, from the label columns, and one more when extra is set.
void labels(std::FILE* out, const status_row& r, const status_column* extra) {
    char cell[STATUS_CELL_LEN];
    bool first = true;
    std::fputc('{', out);
    for (const status_column& c : STATUS_COLUMNS) {
        if (c.kind != status_kind::label && &c != extra)
            continue;
        status_cell(cell, sizeof cell, r, c);
        label(out, c.name, cell, first);
        first = false;
    }
    std::fputc('}', out);
}

void column_family(std::FILE* out, const status_doc& doc, const status_column& c,
                   status_view_time t) {
    if (c.kind == status_kind::label)
        return;
    family(out, c.name, &c, c.kind == status_kind::counter ? "counter" : "gauge", c.help);
    for (int i = 0; i < doc.count; ++i) {
        const status_row& r = doc.rows[i];
        char cell[STATUS_CELL_LEN];
        status_cell(cell, sizeof cell, r, c);
        if (c.kind == status_kind::text && std::strcmp(cell, "-") == 0)
            continue;
        metric_name(out, c);
        const bool word = c.kind == status_kind::state || c.kind == status_kind::text;
        labels(out, r, word ? &c : nullptr);
        if (word)
            std::fputs(" 1\n", out);
        else if (c.kind == status_kind::age)
            std::fprintf(out, " %lld\n", status_ago(status_number(r, c), t));
        else
            std::fprintf(out, " %s\n", cell);
    }
}

} // namespace

void status_print_prom(std::FILE* out, const status_doc& doc, status_view_time t) {
    for (const head_metric& m : HEAD_METRICS) {
        family(out, m.name, nullptr, m.type, m.help);
        std::fprintf(out, "%s%s %lld\n", PREFIX, m.name, m.value(doc.head, t));
    }
    for (const status_column& c : STATUS_COLUMNS)
        column_family(out, doc, c, t);
}

} // namespace zel
