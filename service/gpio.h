// GPIO lines of the appliance: one driver reached through /dev/gpio with two
// requests (read a line, write a line), each channel's line numbers and its
// LED line; the power and reset lines are driven through slot_lines. Start-up
// calls gpio_init once; a new channel gets its line numbers from the settings
// with gpio_pin_init and drives its LED with set_led; the key pad reads its
// keys with read_gpio_lines.
//
// A device is asked with one ioctl per request. A socket driver (off the
// appliance) never holds the loop for long: a write is sent and not waited
// for (its reply is taken later, from the loop, and a refusal logged then);
// a read waits at most GPIO_READ_WAIT_MS for its reply. A driver that misses
// that wait, or leaves GPIO_UNANSWERED_MAX requests unanswered, counts as not
// answering: reads fail at once (one goes out at most once a second to ask
// again) until it has answered every request it was sent. Replies that come
// late are matched to their own requests or dropped, never taken for another's.
#pragma once

#include "service/timings.h"

#include <cstdint>

namespace zel {

struct cli;

// Longest wait for the replies of a read (of one line or a batch), the only
// wait on a socket driver.
inline constexpr int GPIO_READ_WAIT_MS = timing_ms(T_GPIO_READ_WAIT);
// Requests a socket driver may leave unanswered; a write beyond them is not made.
inline constexpr int GPIO_UNANSWERED_MAX = 256;
// While a socket driver does not answer, a read goes out at most this often.
inline constexpr int GPIO_PROBE_MS = timing_ms(T_GPIO_PROBE);

// Opens the GPIO driver (a device, or a Unix socket standing in for one).
// Returns the descriptor, or -1 after logging. A driver that cannot be opened,
// or that goes away later, is reopened by its path at most once a second (the
// loss and the return are logged once each); meanwhile requests fail at once.
int gpio_init();
// The line's level (0..255) as the driver reports it, or -1 after logging.
// A socket driver that does not answer (now, or within the read wait) fails
// the read without a line of its own: the driver's silence is logged once,
// and once more when it answers again.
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
// LED through set_led. To a socket driver, 0 means the request went out; a
// refusal in its reply is logged, naming write_gpio, when the reply comes.
int write_gpio(std::uint32_t line, int level);

// True while a socket driver counts as not answering (a read missed its
// wait, or too many requests are unanswered, and it has not caught up since).
bool gpio_driver_late();
// True while line writes cannot reach the lines: the driver is gone (being
// reopened) or does not answer (gpio_driver_late).
bool gpio_driver_away();

// What the driver hands upward, set once at start-up.
struct gpio_hooks {
    // The driver is back: reopened after it was gone, or answering again
    // after it did not. Called from the loop (a timer), never from within a
    // request.
    void (*driver_back)();
};
void gpio_set_hooks(const gpio_hooks& hooks);

// ---- Test seams ----

// Closes and forgets the driver descriptor and its unanswered requests, and
// puts the read wait back to GPIO_READ_WAIT_MS (tests switch drivers between
// cases).
void gpio_reset_for_tests();
// Sets the read wait: fixtures whose driver thread may be scheduled late on a
// busy machine wait longer, so that only what they test can make a read late.
void gpio_set_read_wait_for_tests(int ms);

} // namespace zel
