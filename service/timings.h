// The service's designed periods in one table: each with the name it goes by
// (its timer's name, where it is a timer's period), its value and what it
// paces. The code, the tests and the benchmarks name a period from here
// (timing_ms(T_READ_QUIET)) instead of spelling its milliseconds, so that
// changing one, the 30 ms read quiet say, is one edit in this file. TIMINGS
// lists them all, for the docs, the benchmarks and the tests.
//
// Timers keep the period they were made with: a new value takes effect at
// start-up, not in a running service. The waits of the runtime's own modules
// (the log line limiter, the configuration store client) stay with those
// modules, which know nothing of the service.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// The designed periods, in the order of TIMINGS.
enum timing_id : std::uint8_t {
    // SIM port
    T_READ_QUIET,
    T_WRITE_STEP,
    T_HELD_DATA,
    T_PPS_RESEND,
    T_PORT_RECHECK,
    // Relay
    T_NET_WRITE,
    T_UDP_REPEAT,
    T_RECV_WINDOW,
    // Channels and links
    T_KEEPALIVE,
    T_LINK_WATCHDOG,
    T_TCP_RECONNECT,
    T_RESOLVE_RETRY,
    T_TCP_JOIN,
    T_SINGLE_PORT_CHECK,
    // Reset sequence
    T_POWER_ON,
    T_RESET_RELEASE,
    T_RESET_HOLD_OFF,
    T_ATR_WAIT,
    // Key pad
    T_KEY_SCAN,
    T_KEY_RELEASE,
    T_KEY_PROBE,
    // GPIO driver
    T_GPIO_READ_WAIT,
    T_GPIO_PROBE,
    T_GPIO_REOPEN,
    // Command pipe, status file, scheduled reboot, server requests
    T_IPIN_REOPEN,
    T_STATUS_TICK,
    T_REBOOT_CHECK,
    T_REBOOT_REPEAT,
    T_REQUEST_INTERVAL,
    TIMING_COUNT
};

// One designed period.
struct timing {
    timing_id id;
    const char* name;  // the timer's name where it is a timer's period, else the wait's own
    int ms;            // the value: at most about 24.8 days, what a timer can wait
    const char* paces; // what it paces
};

// clang-format off
inline constexpr timing TIMINGS[] = {
    {T_READ_QUIET, "data_readed", 30,
     "the SIM port hands the card's bytes on after this much quiet on the line"},
    {T_WRITE_STEP, "handle_uart_write", 30,
     "the SIM port writes the next piece of the server's bytes to the card this long after "
     "they came, and then every step while bytes wait"},
    {T_HELD_DATA, "write_data", 500,
     "a command's held-back data goes to the card without its acknowledgement after this"},
    {T_PPS_RESEND, "pps_no_response", 500,
     "an unanswered default PPS request is sent again after this"},
    {T_PORT_RECHECK, "watch_again", 1000,
     "a SIM port that failed is checked again, or its path reopened, this often"},
    {T_NET_WRITE, "net_write", 100,
     "the card's bytes go to the server as one packet this long after the last of them"},
    {T_UDP_REPEAT, "resend_msg", 20,
     "a packet on a UDP link is sent once more this long after it"},
    {T_RECV_WINDOW, "recv_window", 2000,
     "a sequence number from the server counts as a repeat for this long"},
    {T_KEEPALIVE, "keepAlive", 30000,
     "a channel's keep-alive goes to the server this often"},
    {T_LINK_WATCHDOG, "net_dev_change_local_port", 122000,
     "a link moves to a new local port after this long without a keep-alive or a packet"},
    {T_TCP_RECONNECT, "net_dev_tcp_reconnect", 10000,
     "a TCP link connects again this long after it failed, and a connect is given up after it"},
    {T_RESOLVE_RETRY, "fixed_server", 10000,
     "a UDP link asks again for a server name that was not found after this"},
    {T_TCP_JOIN, "net_dev_tcp_join", 30,
     "a TCP packet that may continue in the next read waits this long for its rest"},
    {T_SINGLE_PORT_CHECK, "single_port_check_timeout", 2000,
     "without the server's answer to the single-port check in this time, every channel gets "
     "a link of its own"},
    {T_POWER_ON, "sim_power_on", 200,
     "a reset sequence powers the card this long after it switched it off"},
    {T_RESET_RELEASE, "simrst_high", 50,
     "the reset line is released this long after the card is powered"},
    {T_RESET_HOLD_OFF, "unmute_simrst", 500,
     "another reset request within this time of a sequence's start only extends the time"},
    {T_ATR_WAIT, "no_sim_detected", 2000,
     "a card without an answer-to-reset this long after its power-up gets another try"},
    {T_KEY_SCAN, "key_detecting", 20,
     "the key pad's lines are scanned this often"},
    {T_KEY_RELEASE, "key_released", 300000,
     "a key pad selection ends this long after the last key action"},
    {T_KEY_PROBE, "key_probe", 60000,
     "while no key line can be read, one line is tried this often instead of the scan"},
    {T_GPIO_READ_WAIT, "gpio_read_wait", 5,
     "the longest wait for a socket GPIO driver's replies to a read"},
    {T_GPIO_PROBE, "gpio_probe", 1000,
     "while a socket GPIO driver does not answer, a read goes out at most this often"},
    {T_GPIO_REOPEN, "gpio_reopen", 1000,
     "a GPIO driver that went away is reopened at most this often"},
    {T_IPIN_REOPEN, "reopen_reader", 1000,
     "a command pipe reader that could not be reopened is tried again this often"},
    {T_STATUS_TICK, "status_tick", 1000,
     "the status file is checked for a rewrite this often"},
    {T_REBOOT_CHECK, "machine_rebooting", 40000,
     "the time of day is checked for the scheduled reboot this often (under a minute, so "
     "the reboot minute is seen)"},
    {T_REBOOT_REPEAT, "reboot_repeat", 60000,
     "the reboot command is started at most this often, and tried again this often while "
     "the system still runs after it"},
    {T_REQUEST_INTERVAL, "request_interval", 250,
     "after a burst, a channel carries out one of the server's costly requests of a type this "
     "often"},
};
// clang-format on

inline constexpr bool timings_in_order() {
    for (std::size_t i = 0; i < TIMING_COUNT; ++i)
        if (TIMINGS[i].id != i)
            return false;
    return true;
}
static_assert(sizeof TIMINGS / sizeof TIMINGS[0] == TIMING_COUNT, "one row per timing_id");
static_assert(timings_in_order(), "rows in the order of timing_id");

// The value of a designed period.
constexpr int timing_ms(timing_id id) {
    return TIMINGS[id].ms;
}

// What the periods are chosen for, kept when one of them changes.
static_assert(timing_ms(T_TCP_JOIN) <= timing_ms(T_WRITE_STEP),
              "a TCP packet's rest is waited for no longer than its bytes wait for the card");
static_assert(timing_ms(T_REBOOT_CHECK) < 60000, "the reboot minute is seen while it lasts");
static_assert(timing_ms(T_UDP_REPEAT) < timing_ms(T_RECV_WINDOW),
              "a repeat comes while the first copy's sequence number is remembered");

} // namespace zel
