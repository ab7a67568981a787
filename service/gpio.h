// GPIO lines of the appliance: one driver reached through /dev/gpio with two
// requests (read a line, write a line), each channel's line numbers and its
// LED line; the power and reset lines are driven through slot_lines. Start-up
// calls gpio_init once; a new channel gets its line numbers from the settings
// with gpio_pin_init and drives its LED with set_led; the key pad reads its
// keys with read_gpio_lines.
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
// Reads n lines into levels[i] (0..255, or -1 after logging as read_gpio does
// for that line). A socket driver gets every request first and then gives
// every reply, so the caller waits for the driver once rather than n times; a
// device is asked line by line. Lines the exchange could not settle (the
// driver went away) are read one by one as read_gpio reads them.
void read_gpio_lines(const std::uint32_t* lines, int* levels, int n);

// Fills pwd_pin, rst_pin and led_pin of a new channel from the settings
// "PWD%d", "RST%d" and "LED%d" of its position within its bank
// (settings_read_slot_lines), and logs them.
void gpio_pin_init(cli* c);
// Drives the LED line.
int set_led(cli* c, int level);
// Sets the line to the low 8 bits of level: 0, or -1 after logging. The
// service writes a channel's power and reset lines through slot_lines, its
// LED through set_led.
int write_gpio(std::uint32_t line, int level);

// ---- Test seams ----

// Closes and forgets the driver descriptor (tests switch drivers between cases).
void gpio_reset_for_tests();

} // namespace zel
