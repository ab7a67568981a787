// The parts of the channel record that one module each owns: the record
// (cli.h) holds them, the owning module makes, changes and ends its part, and
// every other module reads it through the part's const members or changes it
// through the owner's functions (where the owner sits above that module, so
// that a function of the owner would make an include cycle, through a member
// of the part named for the one event that module records). Each part's fields are private: only
// the owner's .cpp defines the friend that hands them out, so what a module may write is what the
// types let it. The tests' own friend, parts_for_tests (tests/support/parts_for_tests.h), sets
// fields as a case needs them; the service never defines it.
#pragma once

#include "runtime/timer.h"
#include "service/relay_records.h"
#include "service/ring.h"

#include <array>
#include <cstdint>

namespace zel {

inline constexpr int TO_SIM_SIZE = 512;
inline constexpr int TO_NET_SIZE = 512;
inline constexpr int TO_NET_LIMIT = 480;

// The reset sequence's state (owner: sim_reset). Made by sim_reset_init,
// ended by sim_reset_teardown.
class sim_reset_state {
  public:
    // Power-ups left in the running sequence; 0 once the card answered or
    // the sequence gave up.
    std::uint8_t tries_left() const { return f.reset_tries; }
    // A sequence started within the hold-off: another request only extends it.
    bool holding_off() const { return f.resetting != 0; }
    // The sequence gave up after a power-up the GPIO driver never saw: the
    // card is reset again once the driver is back.
    bool owed() const { return f.reset_owed != 0; }

  private:
    friend struct sim_reset_owner; // hands the fields to sim_reset.cpp
    struct fields {
        timer simrst_high;     // T_RESET_RELEASE: release the reset line
        timer unmute_simrst;   // T_RESET_HOLD_OFF: end of the reset hold-off
        timer sim_power_on;    // T_POWER_ON: power the card
        timer no_sim_detected; // T_ATR_WAIT: no answer-to-reset
        std::uint8_t reset_tries;
        std::uint8_t resetting;
        std::uint8_t reset_owed;
    } f;
};

// The relay's state (owner: cli_relay): both buffers, the records of the
// server's recent seqs and of packets waiting for their repeat, the send wait
// and the next packet number. Made by relay_init, ended by relay_teardown.
// Nothing else reads it: the SIM port, the dispatcher and the reports go
// through cli_relay.h.
class relay_state {
  private:
    friend struct relay_owner; // hands the fields to cli_relay.cpp
    friend struct parts_for_tests;
    struct fields {
        std::uint32_t seq; // sequence number of the next SIM-data packet
        std::array<std::uint8_t, TO_SIM_SIZE> to_sim_store;
        // The seqs of the server's SIM data in the last 2 s (repeats are
        // dropped), and the packets waiting for their UDP repeat.
        recv_window recv_list;
        resend_slots resend_list;
        byte_ring to_sim;      // server bytes waiting for the card
        timer net_write_timer; // "net_write", T_NET_WRITE after the card's last byte
        std::array<std::uint8_t, TO_NET_SIZE> to_net; // card bytes waiting for the server
        int to_net_len;
    } f;
};

// The slot's lines as the channel drives them (owner: slot_lines): the GPIO
// line numbers of its power, reset and LED lines, whether the card is
// powered, and whether a line write was missed. Made by slot_lines_init; it
// holds nothing to end.
class lines_state {
  public:
    std::uint32_t rst_pin() const { return f.rst_pin; }
    std::uint32_t pwd_pin() const { return f.pwd_pin; }
    std::uint32_t led_pin() const { return f.led_pin; }
    // The card is powered, as the last tracked power line write left it.
    int sim_powered() const { return f.sim_powered; }
    // A power or reset line write of the running power-up was not made: the
    // GPIO driver was away (cleared at each power-up, lines_missed_clear).
    std::uint8_t lines_missed() const { return f.lines_missed; }

  private:
    friend struct lines_owner; // hands the fields to slot_lines.cpp
    friend struct parts_for_tests;
    struct fields {
        std::uint32_t rst_pin;
        std::uint32_t pwd_pin;
        std::uint32_t led_pin;
        int sim_powered;
        std::uint8_t lines_missed;
    } f;
};

// The power rules' state (owner: channel_power): whether the channel is
// switched off and what the server's disable left behind. Made by
// channel_power_init; it holds nothing to end. Two other modules record one
// event each here through the members below named for it: slot_lines drives
// the lines (lines_driven), cli_report sends the kept enable notice
// (enable_notice_sent). Both sit below channel_power, which calls them, so a
// function of channel_power's own would make an include cycle.
class power_state {
  public:
    // Switched off by the key pad or the server (the command pipe leaves it).
    std::uint8_t off() const { return f.off; }
    // The low byte of the last type-92 argument: non-zero while the server's
    // disable is in force.
    std::uint8_t server_disabled() const { return f.server_disabled; }
    // A type-93 notice of a key-pad enable waits for a TCP reconnect.
    std::uint8_t enable_notice_pending() const { return f.enable_notice_pending; }
    // The server's disable has put the power and reset lines off and nothing
    // has driven them since: a repeated disable has nothing left to do.
    std::uint8_t disabled_lines() const { return f.disabled_lines; }

    // A power or reset line was written (slot_lines): the next disable
    // drives the lines again.
    void lines_driven() { f.disabled_lines = 0; }
    // The kept enable notice went out on a TCP reconnect (cli_report).
    void enable_notice_sent() { f.enable_notice_pending = 0; }

  private:
    friend struct power_owner; // hands the fields to channel_power.cpp
    friend struct parts_for_tests;
    struct fields {
        std::uint8_t off;
        std::uint8_t server_disabled;
        std::uint8_t enable_notice_pending;
        std::uint8_t disabled_lines;
    } f;
};

} // namespace zel
