// zel_sim --status --html: the status file as one self-contained HTML page
// (its style and script inline, nothing fetched from elsewhere): the
// service's line, then a grid of one cell per slot (16 wide for 128 slots,
// as wide as the slots for fewer), each with its slot, id, card state in
// words and colour, and last activity; a cell opens to the slot's details
// (every column of the file). The page shows all of this without script;
// with script it refreshes itself every two seconds from the JSON at its
// own address with the query "?json" (the CGI program answers it with
// zel_sim --status --json) and changes nothing anywhere.
#pragma once

#include "service/status_view.h"

#include <cstdio>

namespace zel {

// Cells in a row of the grid.
inline constexpr int STATUS_PAGE_COLUMNS = 16;

// The page. Everything taken from the file is escaped for HTML.
void status_print_html(std::FILE* out, const status_doc& doc, status_view_time t);
// s as HTML text or attribute value: & < > " ' as references, control
// characters as U+FFFD and bytes outside ASCII as Latin-1, by number.
void status_html_text(std::FILE* out, const char* s);

} // namespace zel
