// A slot's power and reset lines as the rest of the appliance sees them:
// driving the lines (through gpio) and publishing the slot's power flag
// "S<N>_P" and online flag "S<N>_OL" in the configuration store. The reset
// sequence and the switching off and on of a channel both drive the card
// through these calls, so the published flags always follow the lines.
#pragma once

namespace zel {

struct cli;

// Makes the channel's part (c->lines, cli_parts.h): its power, reset and LED
// line numbers from the settings (gpio_pin_init, which logs them), the card
// unpowered, no write missed. Nothing is driven.
void slot_lines_init(cli* c);
// A new power-up starts: no line write of it has been missed yet.
void lines_missed_clear(cli* c);

// Publishes "S%d_P" ("1" when level is 0: powered), drives the power line
// (noted in stats.powered for the status file), and with track non-zero keeps
// sim_powered up to date. Returns write_gpio's result. A line write that fails
// while the GPIO driver is away sets lines_missed (set_rst too).
int set_power_pin(cli* c, int level, int track);
// set_power_pin with tracking.
int set_power(cli* c, int level);
// Drives the reset line (0 asserted, 1 released).
int set_rst(cli* c, int level);
// Publishes "S%d_OL" for the channel index.
void set_online_flag(int index, const char* text);

} // namespace zel
