// Making and ending channels. cli_create is what start-up calls for each
// slot whose SIM port opened: the record, its timers, its GPIO lines, the
// first power cycle of its card and its place in the channel table.
// cli_alloc makes the bare record (tests use it for channels without ports
// or GPIO).
#pragma once

namespace zel {

struct cli;
struct net_dev;
struct uart;

// Makes the complete channel of a slot: the record, its GPIO lines (LED off),
// the first power cycle of its card, and its entry in the channel table.
// None when the record cannot be made (logged as cli_alloc says): the slot's
// port then stays without a channel.
cli* cli_create(struct uart* port, int index, unsigned id_base, const char* key, net_dev* link);

// Test seams: the service makes whole channels and keeps them; tests make
// bare records (no port, no GPIO) and end them.
// Makes the record of channel index with its records, ring and timers (none
// armed), its id and a copy of the key; logs its id. Returns none, after a
// system error line, when the record or the key's copy cannot be allocated.
// Does not touch GPIO or the table.
[[nodiscard]] cli* cli_alloc(int index, unsigned id_base, const char* key, net_dev* link);

// Stops the channel's timers, releases its queued records, takes it out of
// the channel table and frees it with its key; its SIM port and link stay.
// The service keeps its channels for good; tests end theirs. Accepts null.
void cli_destroy(cli* c);

} // namespace zel
