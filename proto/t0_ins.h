// Which way a T=0 command carries its P3 data bytes, by class and instruction.
// T=0 itself does not say: the card knows it from the instruction, and so must
// anything that stands in for one side of the exchange (a reader slot speaking
// T=0 on a terminal, or a PC/SC bridge turning APDUs into T=0 commands). This
// is the one table they all read.
//
// Class A0 (GSM): the GSM instruction table. Any other class with the top bit
// clear (the interindustry classes of ISO/IEC 7816-4): the ISO/IEC 7816-4
// interindustry instructions. An instruction found in neither is taken as one
// that reads: the card is asked for P3 bytes, and a card that wanted data
// instead answers with a status word at once, which keeps both sides in step
// (guessing "writes" would make the terminal send data the card never reads).
#pragma once

#include <cstdint>
#include <string_view>

namespace zel {

enum class t0_dir {
    to_card,   // P3 data bytes go to the card (P3 0: no data either way)
    from_card, // the card sends P3 data bytes (P3 0: 256)
};

struct t0_ins_entry {
    std::uint8_t ins;
    t0_dir dir;
    std::string_view name;
};

inline constexpr std::uint8_t T0_CLA_GSM = 0xA0;

inline constexpr t0_ins_entry T0_GSM_INSTRUCTIONS[] = {
    {0xA4, t0_dir::to_card, "SELECT"},
    {0xF2, t0_dir::from_card, "STATUS"},
    {0xB0, t0_dir::from_card, "READ BINARY"},
    {0xD6, t0_dir::to_card, "UPDATE BINARY"},
    {0xB2, t0_dir::from_card, "READ RECORD"},
    {0xDC, t0_dir::to_card, "UPDATE RECORD"},
    {0xA2, t0_dir::to_card, "SEEK"},
    {0x32, t0_dir::to_card, "INCREASE"},
    {0x20, t0_dir::to_card, "VERIFY CHV"},
    {0x24, t0_dir::to_card, "CHANGE CHV"},
    {0x26, t0_dir::to_card, "DISABLE CHV"},
    {0x28, t0_dir::to_card, "ENABLE CHV"},
    {0x2C, t0_dir::to_card, "UNBLOCK CHV"},
    {0x04, t0_dir::to_card, "INVALIDATE"},
    {0x44, t0_dir::to_card, "REHABILITATE"},
    {0x88, t0_dir::to_card, "RUN GSM ALGORITHM"},
    {0xFA, t0_dir::to_card, "SLEEP"},
    {0xC0, t0_dir::from_card, "GET RESPONSE"},
    {0x10, t0_dir::to_card, "TERMINAL PROFILE"},
    {0xC2, t0_dir::to_card, "ENVELOPE"},
    {0x12, t0_dir::from_card, "FETCH"},
    {0x14, t0_dir::to_card, "TERMINAL RESPONSE"},
};

inline constexpr t0_ins_entry T0_ISO_INSTRUCTIONS[] = {
    {0x04, t0_dir::to_card, "DEACTIVATE FILE"},
    {0x0E, t0_dir::to_card, "ERASE BINARY"},
    {0x20, t0_dir::to_card, "VERIFY"},
    {0x22, t0_dir::to_card, "MANAGE SECURITY ENVIRONMENT"},
    {0x24, t0_dir::to_card, "CHANGE REFERENCE DATA"},
    {0x2A, t0_dir::to_card, "PERFORM SECURITY OPERATION"},
    {0x2C, t0_dir::to_card, "RESET RETRY COUNTER"},
    {0x44, t0_dir::to_card, "ACTIVATE FILE"},
    {0x70, t0_dir::from_card, "MANAGE CHANNEL"},
    {0x82, t0_dir::to_card, "EXTERNAL AUTHENTICATE"},
    {0x84, t0_dir::from_card, "GET CHALLENGE"},
    {0x86, t0_dir::to_card, "GENERAL AUTHENTICATE"},
    {0x88, t0_dir::to_card, "INTERNAL AUTHENTICATE"},
    {0xA0, t0_dir::to_card, "SEARCH BINARY"},
    {0xA2, t0_dir::to_card, "SEARCH RECORD"},
    {0xA4, t0_dir::to_card, "SELECT"},
    {0xB0, t0_dir::from_card, "READ BINARY"},
    {0xB2, t0_dir::from_card, "READ RECORD"},
    {0xC0, t0_dir::from_card, "GET RESPONSE"},
    {0xC2, t0_dir::to_card, "ENVELOPE"},
    {0xCA, t0_dir::from_card, "GET DATA"},
    {0xD0, t0_dir::to_card, "WRITE BINARY"},
    {0xD2, t0_dir::to_card, "WRITE RECORD"},
    {0xD6, t0_dir::to_card, "UPDATE BINARY"},
    {0xDA, t0_dir::to_card, "PUT DATA"},
    {0xDC, t0_dir::to_card, "UPDATE RECORD"},
    {0xE2, t0_dir::to_card, "APPEND RECORD"},
    {0xF2, t0_dir::from_card, "STATUS"},
};

// The table entry of an instruction under a class, or nullptr.
constexpr const t0_ins_entry* t0_instruction(std::uint8_t cla, std::uint8_t ins) {
    if (cla == T0_CLA_GSM) {
        for (const auto& e : T0_GSM_INSTRUCTIONS) {
            if (e.ins == ins) {
                return &e;
            }
        }
        return nullptr;
    }
    if ((cla & 0x80) == 0) {
        for (const auto& e : T0_ISO_INSTRUCTIONS) {
            if (e.ins == ins) {
                return &e;
            }
        }
    }
    return nullptr;
}

// Which way P3 data bytes go for a command (see above for the unknown ones).
constexpr t0_dir t0_direction(std::uint8_t cla, std::uint8_t ins) {
    const t0_ins_entry* e = t0_instruction(cla, ins);
    return e != nullptr ? e->dir : t0_dir::from_card;
}

} // namespace zel
