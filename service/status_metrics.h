// zel_sim --status --prom: the status file in the Prometheus text exposition
// format (version 0.0.4), for node_exporter's textfile collector or a scrape
// of the CGI program. The service's figures, then one family per column of
// the column table (its help as HELP): the label columns (slot, id) label
// every channel sample; counters are counters named <column>_total; a state
// column gives one sample of 1 with the word as a label; a text column an
// <column>_info sample while it has a value; flags, gauges and ages (seconds
// at the time of showing, -1 never) are gauges.
#pragma once

#include "service/status_view.h"

#include <cstdio>

namespace zel {

// The metrics. Label values and help texts escaped as the format wants.
void status_print_prom(std::FILE* out, const status_doc& doc, status_view_time t);

} // namespace zel
