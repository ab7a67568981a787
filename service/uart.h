// A SIM port: the slot's character device /dev/zel<N>, which carries the
// card's raw T=0 byte stream in both directions.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zel {

struct cli;
struct timer;

inline constexpr int UART_RX_SIZE = 1024;

struct uart {
    int fd;
    int index;                  // slot number N
    cli* channel;               // set by channel construction
    timer* pps_no_response;     // 500 ms: re-send the default PPS request
    timer* write_data;          // 500 ms: write held-back command data without an ack
    timer* handle_uart_write;   // 30 ms: the write step draining to_sim
    int pps_retries;
    std::uint8_t awaiting_ack;  // a command header was written, its data is held back
    std::uint8_t last_ins;      // instruction byte of the last header written
    timer* data_readed;         // 30 ms of quiet: hand the read batch on
    std::array<std::uint8_t, UART_RX_SIZE> rx_buf;
    int rx_len;
};

} // namespace zel
