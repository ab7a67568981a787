// GPIO lines of the appliance: one driver reached through /dev/gpio with two
// requests (read a line, write a line), and each channel's power, reset and
// LED lines. Start-up calls gpio_init once; a new channel gets its lines with
// gpio_pin_init and drives them with set_power, set_rst and set_led; the key
// pad reads its keys with read_gpio.
#pragma once

#include <cstdint>

namespace zel {

struct cli;

// Opens the GPIO driver (a device, or a Unix socket standing in for one).
// Returns the descriptor, or -1 after logging. A driver that cannot be opened,
// or that goes away later, is reopened by its path at most once a second (the
// loss and the return are logged once each); meanwhile requests fail at once.
int gpio_init();
// The line's level (0..255) as the driver reports it, or -1 after logging.
int read_gpio(std::uint32_t line);

// Fills pwd_pin, rst_pin and led_pin of a new channel from the settings
// "PWD%d", "RST%d" and "LED%d" of its position within its bank
// (settings_read_slot_lines), and logs them.
void gpio_pin_init(cli* c);
// Publishes "S%d_P" ("1" when level is 0: powered), drives the power line,
// and with track non-zero keeps sim_powered up to date. Returns write_gpio's result.
int set_power_pin(cli* c, int level, int track);
// set_power_pin with tracking.
int set_power(cli* c, int level);
// Drives the reset line (0 asserted, 1 released).
int set_rst(cli* c, int level);
// Drives the LED line.
int set_led(cli* c, int level);

// ---- Test seams ----

// Sets the line to the low 8 bits of level: 0, or -1 after logging. The
// service writes only through a channel's lines (set_power, set_rst,
// set_led); tests check the driver exchange on a line of their choosing.
int write_gpio(std::uint32_t line, int level);
// Closes and forgets the driver descriptor (tests switch drivers between cases).
void gpio_reset_for_tests();

} // namespace zel
