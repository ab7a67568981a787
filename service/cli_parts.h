// The parts of the channel record that one module each owns: the record
// (cli.h) holds them, the owning module makes, changes and ends its part, and
// every other module reads it through the part's const members or changes it
// through the owner's functions. Each part's fields are private: only the
// owner's .cpp defines the friend that hands them out, so what a module may
// write is what the types let it.
#pragma once

#include "runtime/timer.h"

#include <cstdint>

namespace zel {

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

} // namespace zel
