// A SIM port: the slot's character device /dev/zel<N>, which carries the
// card's raw T=0 byte stream in both directions. Start-up opens each slot's
// port (uart_create) and ties it to its channel; from then on the port reads
// the card's bytes and hands each batch to the relay, and its write step takes
// the server's bytes from the relay. What only the modules above know (the
// card answered a reset; the port came back) goes up through uart_set_hooks.
#pragma once

#include "runtime/timer.h"
#include "service/t0_link.h"

#include <array>
#include <cstdint>
#include <span>

namespace zel {

struct cli;

inline constexpr int UART_RX_SIZE = 1024;
// Bytes for the card kept while its device refuses them: a write step's
// piece, a held command's data and PPS re-sends behind it.
inline constexpr int UART_TX_LEFT_MAX = 16;
// Re-sends of an unanswered default PPS request.
inline constexpr int PPS_RESENDS = 3;

struct uart {
    int fd;                  // -1 while the device is gone and its path is tried once a second
    int index;               // slot number N
    cli* channel;            // set by channel construction
    timer pps_no_response;   // T_PPS_RESEND: re-send the default PPS request
    timer write_data;        // T_HELD_DATA: write held-back command data without an ack
    timer handle_uart_write; // T_WRITE_STEP: the write step draining to_sim
    int pps_retries;
    t0_link t0;        // the T=0 exchange: held data, last instruction byte
    timer data_readed; // T_READ_QUIET: read what is owed, hand the batch on
    std::array<std::uint8_t, UART_RX_SIZE> rx_buf;
    int rx_len;
    // A device that reports an error or hang-up is taken out of the poll set
    // and watched again a second later, so it cannot make the loop spin. One
    // still failing then is closed, and its path reopened once a second until
    // it opens; the card then goes through the reset sequence of start-up.
    timer watch_again;       // T_PORT_RECHECK: check the parked descriptor, or reopen the path
    std::uint8_t unwatched;  // the descriptor is out of the poll set
    std::uint8_t hung_up;    // the failure was logged; cleared by the next good read
    std::uint8_t rx_paused;  // rx_buf is full: out of the poll set until data_readed
    std::int64_t drained_ms; // when the write step last wrote the last byte of to_sim
    std::int64_t read_us;    // when bytes last came (timer_now_us): read, or announced by an edge
    std::uint8_t rx_owed;    // bytes still in the device, announced by an edge or left there by a
                             // read that filled rx_buf: data_readed reads them
    // Bytes for the card that the device refused (its buffer full): the port
    // never waits for the device, so they are kept here and written first by
    // the next write step.
    std::array<std::uint8_t, UART_TX_LEFT_MAX> tx_left;
    std::uint8_t tx_left_len;
};

// What a port hands upward, set once at start-up.
struct port_hooks {
    void (*card_answered)(cli* c); // an answer-to-reset was read
    void (*came_back)(cli* c);     // the port's path opened again after the device went away
};
void uart_set_hooks(const port_hooks& hooks);

// Opens /dev/zel<index> without waiting (neither the open nor any later read
// or write waits for the device), makes the port's timers (none armed) and
// watches the descriptor for input. None when the record cannot be made or
// the device cannot be opened.
[[nodiscard]] uart* uart_create(int index);

// Starts the write step for bytes the relay just queued for the card: the
// next piece goes out a write step (T_WRITE_STEP) after since_us
// (timer_now_us), when the server's packet with them arrived (a step already
// running starts again).
void uart_write_soon(uart* u, std::int64_t since_us);

// Test seams: the service reaches these only through the port's descriptor
// and timers; tests call them to give a batch, an event or a state exactly.
// Stops the port's timers, closes and unwatches its descriptor and frees the
// record (the service keeps its ports for good; tests end theirs); accepts null.
void uart_destroy(uart* u);
// Descriptor callback: notes the card's bytes on an edge report (they are
// read into rx_buf when the quiet ends), reads them into rx_buf on any other
// (tests give it POLLERR, which a terminal does not report on demand).
void uart_callback(void* user, int events, int fd);
// Writes the data part held back behind a command header (the "write_data"
// timer handler, also run on the card's acknowledgement).
void write_data(uart* u);
// Treats one read batch as t0_read says: releases or drops held data, hands
// the rest to the relay. ended_us is when the batch ended (timer_now_us): the
// read quiet (T_READ_QUIET) after its last read.
void process_uart_data(uart* u, std::span<const std::uint8_t> bytes, std::int64_t ended_us);
// Prints the bytes on standard output when the debug level is not 0.
void uart_trace(int id, std::span<const std::uint8_t> bytes, const char* label);

} // namespace zel
