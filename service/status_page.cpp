// zel_sim --status --html: the page, written from the column table.
#include "service/status_page.h"

#include <algorithm>
#include <cstring>

namespace zel {
namespace {

// The style: a card state is a class "card-<word>" with a colour of its own,
// and its word is always in the cell too.
constexpr const char* STYLE = R"(
body{font:14px/1.35 system-ui,sans-serif;margin:12px;background:#f6f6f6;color:#222}
h1{font-size:18px;margin:0 0 4px}
#service{margin:0;font-weight:bold}
#service.down{color:#a00}
#figures,#note{margin:2px 0;color:#555}
#note:empty{display:none}
#grid{display:grid;grid-template-columns:repeat(var(--cols),minmax(76px,1fr));gap:4px;margin-top:10px}
.cell{position:relative;border:2px solid #777;border-radius:4px;background:#eee}
.cell>summary{list-style:none;cursor:pointer;padding:3px 5px;display:grid;grid-template-columns:auto 1fr;column-gap:6px}
.cell>summary::-webkit-details-marker{display:none}
.slot{font-weight:bold;font-size:16px}
.id{text-align:right;color:#444}
.state{grid-column:1/3;font-weight:bold}
.last{grid-column:1/3;font-size:12px;color:#444}
.cell[open]{outline:2px solid #225}
.detail{position:absolute;z-index:2;top:100%;left:-2px;margin-top:2px;background:#fff;border:1px solid #888;box-shadow:0 2px 8px #0005;padding:4px 8px;font-size:12px;border-spacing:0;white-space:nowrap}
.right>.detail{left:auto;right:-2px}
.detail th{text-align:left;font-weight:normal;color:#555;padding:0 12px 0 0}
.detail td{font-family:monospace}
.card-online{border-color:#1e7b1e;background:#d9f2d9}
.card-resetting{border-color:#b07d00;background:#fff0c2}
.card-no-answer{border-color:#b22;background:#f8d7d7}
.card-unpowered{border-color:#555;background:#ddd}
.card-off-keypad,.card-off-pipe,.card-off-server{border-color:#3b4f8a;border-style:dashed;background:#dde3f3}
)";

// The script: every two seconds the JSON from "?json" at the page's own
// address (the same CGI program; the origin names no user, which fetch
// refuses), written into the cells the page already
// has; a slot that came or went reloads the page. It sends nothing else.
constexpr const char* SCRIPT = R"(
(function () {
  'use strict';
  if (location.protocol === 'file:') return;
  var grid = document.getElementById('grid');
  var refreshed = 0;
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function dur(s) {
    if (s < 60) return s + 's';
    if (s < 3600) return Math.floor(s / 60) + 'm' + pad(s % 60) + 's';
    if (s < 86400) return Math.floor(s / 3600) + 'h' + pad(Math.floor(s % 3600 / 60)) + 'm';
    return Math.floor(s / 86400) + 'd' + pad(Math.floor(s % 86400 / 3600)) + 'h';
  }
  function ago(s) { return s === null || s < 0 ? 'never' : dur(s) + ' ago'; }
  function value(kind, v) {
    if (v === null || v === undefined) return kind === 'age' ? 'never' : '-';
    if (kind === 'age') return ago(v);
    if (kind === 'flag') return v ? '1' : '0';
    return String(v);
  }
  function last(ch) {
    var a = ch.last_card_s, b = ch.last_server_s;
    if (a === null) return b;
    if (b === null) return a;
    return Math.min(a, b);
  }
  function show(j) {
    var chans = j.channels;
    if (grid.children.length !== chans.length) { location.reload(); return; }
    for (var i = 0; i < chans.length; i++) {
      var ch = chans[i], cell = document.getElementById('slot-' + ch.slot);
      if (!cell) { location.reload(); return; }
      cell.className = cell.className.replace(/\bcard-\S*/, 'card-' + ch.card);
      cell.querySelectorAll('[data-col]').forEach(function (e) {
        e.textContent = value(e.dataset.kind, ch[e.dataset.col]);
      });
      cell.querySelector('.last').textContent = ago(last(ch));
    }
    var svc = document.getElementById('service');
    svc.className = j.running ? 'up' : 'down';
    svc.textContent = j.running
      ? 'zel_sim pid ' + j.pid + ' running, up ' + dur(j.uptime_s) + '; status written ' + dur(j.age_s) + ' ago'
      : 'zel_sim is not running (pid ' + j.pid + ' ' + (j.state === 'running' ? 'gone' : 'stopped') +
        '); this status was written ' + dur(j.age_s) + ' ago';
    document.getElementById('figures').textContent = 'loop turns ' + j.loop_turns +
      ', timers pending ' + j.timers + ', descriptors watched ' + j.fds + ', peak memory ' +
      j.peak_rss_kib + ' KiB, ' + chans.length + ' channels';
    document.getElementById('note').textContent = '';
    document.body.dataset.refreshed = ++refreshed;
  }
  function tick() {
    fetch(location.origin + location.pathname + '?json', {cache: 'no-store'})
      .then(function (r) {
        if (!r.ok) return r.text().then(function (t) { throw new Error(t.trim() || r.status); });
        return r.json();
      })
      .then(show, function (e) {
        document.getElementById('note').textContent = 'not refreshed: ' + e.message;
      })
      .then(function () { setTimeout(tick, 2000); });
  }
  setTimeout(tick, 2000);
})();
)";

// Gives the data-kind attribute that the page's script reads in value(): "age" is shown as "never"
// or "... ago", "flag" as 1 or 0, and any other kind as the value's text. Age leaves the switch
// and returns after it, so a value outside the listed enumerators also reads as "age".
const char* kind_name(status_kind k) {
    switch (k) {
    case status_kind::label:
        return "label";
    case status_kind::state:
        return "state";
    case status_kind::text:
        return "text";
    case status_kind::gauge:
        return "gauge";
    case status_kind::flag:
        return "flag";
    case status_kind::counter:
        return "counter";
    case status_kind::age:
        break;
    }
    return "age";
}

// A column's value as the page shows it: ages at the time of showing
// ("5s ago", "never"), everything else as in the file.
void value_text(char* out, std::size_t size, const status_row& r, const status_column& c,
                status_view_time t) {
    // Columns other than ages are shown exactly as status_cell writes them for the file.
    if (c.kind != status_kind::age) {
        status_cell(out, size, r, c);
        return;
    }
    // An age in the file counts seconds before the writing, so status_ago adds the file's own age.
    // For example, 3 in the file with t.age_s of 2 gives 5, shown as "5s ago"; -1 stays -1 and is
    // shown as "never".
    status_ago_text(out, size, status_ago(status_number(r, c), t));
}

// One slot: its cell and, opened, its details (every column, named by the
// column table, its help as the title).
void print_cell(std::FILE* out, const status_row& r, bool right, status_view_time t) {
    // The card state's text is used twice: escaped as the class suffix card-<word> that STYLE
    // colours, and as the visible word. The script later rewrites the class through its card-\S*
    // match.
    const status_column& card = STATUS_COLUMNS[status_column_index("card")];
    char cell[STATUS_CELL_LEN];
    std::fprintf(out, "<details class=\"cell card-");
    status_cell(cell, sizeof cell, r, card);
    status_html_text(out, cell);
    // The id "slot-N" is how the script finds this cell again on each refresh. The " right" class
    // makes the detail table open towards the left, so cells in the grid's right half keep it on
    // screen.
    std::fprintf(out, "%s\" id=\"slot-%d\">\n<summary><span class=\"slot\">%d</span>",
                 right ? " right" : "", r.slot, r.slot);
    // Each data-col names the JSON key the script copies into this element. data-kind tells the
    // script how to format that value.
    std::fprintf(out, "<span class=\"id\" data-col=\"id\" data-kind=\"label\">%d</span>", r.id);
    std::fputs("<span class=\"state\" data-col=\"card\" data-kind=\"state\">", out);
    status_html_text(out, cell);
    // The cell buffer is reused for the last-activity text. This works only because the state word
    // has already been written out above.
    status_last_text(cell, sizeof cell, r, t);
    std::fprintf(out, "</span><span class=\"last\">%s</span></summary>\n<table class=\"detail\">",
                 cell);
    // One detail row per column, in table order. data-col is the column name, which is also the
    // key json_row writes, so the script's ch[e.dataset.col] finds the value.
    for (const status_column& c : STATUS_COLUMNS) {
        std::fputs("<tr><th title=\"", out);
        // The help text goes inside an attribute, so it is escaped here; status_html_text also
        // escapes quotes, which keeps the attribute closed.
        status_html_text(out, c.help);
        std::fprintf(out, "\">%s</th><td data-col=\"%s\" data-kind=\"%s\">", c.name, c.name,
                     kind_name(c.kind));
        value_text(cell, sizeof cell, r, c, t);
        status_html_text(out, cell);
        std::fputs("</td></tr>", out);
    }
    std::fputs("</table>\n</details>\n", out);
}

} // namespace

// One escaper serves both element text and quoted attribute values, because it covers both quote
// characters. Each byte above 0x7f becomes its own numeric reference, so a multi-byte UTF-8
// sequence comes out as several Latin-1 characters.
void status_html_text(std::FILE* out, const char* s) {
    for (; *s != '\0'; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        switch (c) {
        case '&':
            std::fputs("&amp;", out);
            break;
        case '<':
            std::fputs("&lt;", out);
            break;
        case '>':
            std::fputs("&gt;", out);
            break;
        case '"':
            std::fputs("&quot;", out);
            break;
        case '\'':
            std::fputs("&#39;", out);
            break;
        default:
            // Control bytes and DEL are not written as references of their own value; each becomes
            // U+FFFD.
            if (c < 0x20 || c == 0x7f)
                std::fputs("&#xfffd;", out);
            else if (c > 0x7f)
                std::fprintf(out, "&#x%x;", c);
            else
                std::fputc(c, out);
        }
    }
}

void status_print_html(std::FILE* out, const status_doc& doc, status_view_time t) {
    // A single 160-byte buffer holds first the summary and then the figures line; snprintf
    // truncates anything longer.
    char line[160];
    std::fprintf(out,
                 "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                 "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                 "<title>zel_sim: %d slots</title>\n<style>%s</style>\n</head>\n<body>\n"
                 "<h1>zel_sim</h1>\n",
                 doc.count, STYLE);
    status_summary(line, sizeof line, doc, t);
    // The initial up/down class follows t.alive, the same test the script later makes from the
    // JSON's "running".
    std::fprintf(out, "<p id=\"service\" class=\"%s\">", t.alive ? "up" : "down");
    status_html_text(out, line);
    status_figures(line, sizeof line, doc);
    std::fputs("</p>\n<p id=\"figures\">", out);
    status_html_text(out, line);
    // The note paragraph starts empty, so the #note:empty rule hides it. The script fills it when
    // a refresh fails and clears it on success.
    std::fputs("</p>\n<noscript><p>Shown as at loading: reload the page for a newer "
               "status.</p></noscript>\n<p id=\"note\"></p>\n",
               out);
    // The grid's width is the slot count held between 1 and 16. For example, 128 slots give 16, 5
    // slots give 5, and 0 slots still give 1, so --cols is never zero.
    const int cols = std::clamp(doc.count, 1, STATUS_PAGE_COLUMNS);
    std::fprintf(out, "<div id=\"grid\" style=\"--cols:%d\">\n", cols);
    for (int i = 0; i < doc.count; ++i)
        print_cell(out, doc.rows[i], cols > 1 && i % cols >= cols / 2, t);
    // The script comes after the grid, so getElementById('grid') finds it when the script runs.
    // The script reloads the page when the number of children differs from the slot count in the
    // JSON.
    std::fprintf(out, "</div>\n<script>%s</script>\n</body>\n</html>\n", SCRIPT);
}

} // namespace zel
