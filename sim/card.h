// The simulated GSM SIM card: a byte-in/byte-out state machine of the T=0
// character protocol with power and reset inputs and a clock given by the
// caller. No I/O: the appliance simulator feeds it the bytes the service wrote
// and writes the bytes it answers, each at its due time.
//
// What a card of slot N holds (N = 1..128):
//   ATR   3B 99 18 00 11 88 22 33 44 55 66 77 NN   (NN = N as one byte)
//         TS 3B direct convention; T0 99: TA1 and TD1 follow, 9 historical
//         bytes; TA1 18 (Fi 372, Di 12); TD1 00: T=0 only, nothing follows,
//         so no TCK. Sent CARD_ATR_DELAY_MS after reset is released while
//         powered.
//   Ki    16 bytes, byte i = (16 * i + N) mod 256.
//   ICCID 20 digits "894902000012340" + N as 4 digits + a Luhn check digit;
//         EF 2FE2 holds them as 10 bytes of swapped-nibble BCD (98 94 20 ...).
//   IMSI  15 digits "00101123450" + N as 4 digits; EF 6F07 holds 9 bytes:
//         length 08, then (first digit << 4 | 9) and the other 14 digits as
//         swapped-nibble BCD.
//   RUN GSM ALGORITHM: with D = MD5(Ki || RAND), SRES = D[0..3], Kc = D[4..11].
//         The card has no PIN and runs the algorithm whatever is selected.
//
// Files: MF 3F00, under it EF ICCID 2FE2 and DF GSM 7F20, under that EF IMSI
// 6F07 and EF PLMNsel 6F30 (CARD_PLMNSEL_LEN bytes, all FF when the card is
// made; the one file UPDATE BINARY writes, and it keeps what was written
// across resets and power cycles). SELECT takes MF and DF GSM from anywhere,
// ICCID only while MF is the current directory and IMSI and PLMNsel only
// while DF GSM is. SELECT answers 9F 16 for
// a directory and 9F 0F for an EF; GET RESPONSE then gives the file's
// description: for a directory 22 bytes (free memory, file id, type 01 MF or
// 02 DF, file characteristics 0x13 = clock stop allowed, 13/8 MHz for the
// algorithm, 3 V card: not a 5 V only card; counts of child DFs and EFs, four
// codes, CHV status bytes), for an EF 15 bytes (size, file id, type 04, access
// conditions, status 01, structure 00 transparent). STATUS gives the current
// directory's description.
//
// T=0 exchanges: a 5-byte header CLA INS P1 P2 P3. Commands that send data to
// the card (SELECT, RUN GSM ALGORITHM) get the procedure byte INS, then the P3
// data bytes, then the status word. Commands that read (GET RESPONSE, READ
// BINARY, STATUS) get INS, the data and 90 00. UPDATE BINARY (P1 P2 the
// offset, P3 the length) gets INS, its data, then 90 00. RUN GSM ALGORITHM works
// "slowly": one NULL byte 60 comes CARD_SLOW_MS after the RAND, and 9F 0C
// CARD_SLOW_MS later. A byte FF where a header would start begins a PPS
// request (FF is never a class byte); a well-formed request for T=0 with a
// correct check byte is echoed, anything else is ignored without answer.
//
// Status words: 90 00 done; 9F xx response of xx bytes waiting; 6E 00 class
// not A0; 6D 00 unknown instruction; 6B 00 P1/P2 not 00 00 (READ BINARY: the
// offset lies at or beyond the end of the file); 67 00 wrong P3 (SELECT not 2,
// RUN GSM ALGORITHM not 16, more bytes asked than GET RESPONSE, READ BINARY or
// STATUS have; UPDATE BINARY of 0 bytes or past the end of the file); 94 04
// file not found; 94 00 READ or UPDATE BINARY without a selected EF; 98 04
// UPDATE BINARY of ICCID or IMSI (the card has no administrative code); 6F 00 GET RESPONSE with no response waiting. A waiting response lasts
// until the next command other than GET RESPONSE.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zel {

// Delay from reset release to the first ATR byte.
inline constexpr std::int64_t CARD_ATR_DELAY_MS = 5;
// Spacing of the bytes the card sends (a character at 9600 baud is about 1 ms).
inline constexpr std::int64_t CARD_BYTE_MS = 1;
// Delay from the last byte received to the first byte of the answer.
inline constexpr std::int64_t CARD_TURNAROUND_MS = 1;
// Pause of a slow command before the NULL byte, and again before its status.
inline constexpr std::int64_t CARD_SLOW_MS = 10;
// Longest extra delay a card can be given (set_delay, the appliance's "delay").
inline constexpr int CARD_DELAY_MAX_MS = 600000;

inline constexpr std::size_t CARD_KI_LEN = 16;
inline constexpr std::size_t CARD_RAND_LEN = 16;
inline constexpr std::size_t CARD_SRES_LEN = 4;
inline constexpr std::size_t CARD_KC_LEN = 8;

// GSM class byte and the instructions the card knows.
inline constexpr std::uint8_t CARD_CLA_GSM = 0xA0;
inline constexpr std::uint8_t INS_SELECT = 0xA4;
inline constexpr std::uint8_t INS_GET_RESPONSE = 0xC0;
inline constexpr std::uint8_t INS_READ_BINARY = 0xB0;
inline constexpr std::uint8_t INS_STATUS = 0xF2;
inline constexpr std::uint8_t INS_UPDATE_BINARY = 0xD6;
inline constexpr std::uint8_t INS_RUN_GSM_ALGORITHM = 0x88;

// File ids.
inline constexpr std::uint16_t FID_MF = 0x3F00;
inline constexpr std::uint16_t FID_DF_GSM = 0x7F20;
inline constexpr std::uint16_t FID_EF_ICCID = 0x2FE2;
inline constexpr std::uint16_t FID_EF_IMSI = 0x6F07;
inline constexpr std::uint16_t FID_EF_PLMNSEL = 0x6F30;
inline constexpr std::size_t CARD_PLMNSEL_LEN = 120; // 40 networks of 3 bytes

// The card of a slot: its ATR, secret, identities and algorithm.
std::vector<std::uint8_t> card_atr(int slot);
std::array<std::uint8_t, CARD_KI_LEN> card_ki(int slot);
std::string card_iccid(int slot);
std::string card_imsi(int slot);
// The contents of EF ICCID (10 bytes) and EF IMSI (9 bytes).
std::vector<std::uint8_t> card_iccid_file(int slot);
std::vector<std::uint8_t> card_imsi_file(int slot);
// SRES (4 bytes) followed by Kc (8 bytes) for a RAND.
std::array<std::uint8_t, CARD_SRES_LEN + CARD_KC_LEN>
card_gsm_algorithm(int slot, std::span<const std::uint8_t, CARD_RAND_LEN> rand);

// Where the card stands, for display.
enum class card_phase {
    unpowered, // no supply
    in_reset,  // powered, reset asserted (or never released since power-up)
    active,    // powered and reset released: ATR sent or on its way
};

class sim_card {
  public:
    // A mute card follows power and reset but never sends a byte.
    explicit sim_card(int slot, bool mute = false);

    // Power line state (true: supplied). Switching off drops everything.
    void set_power(bool on, std::int64_t now_ms);
    // Reset line state (true: released). Releasing it while powered starts
    // the ATR; asserting it drops everything.
    void set_reset(bool released, std::int64_t now_ms);
    // One byte from the terminal. Ignored unless the card is active.
    void receive(std::uint8_t byte, std::int64_t now_ms);

    // Appends to out every byte due by now_ms, in order; returns how many.
    std::size_t take_output(std::int64_t now_ms, std::vector<std::uint8_t>& out);
    // Due time of the next byte to send, or -1 when nothing waits.
    std::int64_t next_output_ms() const;

    // Extra time before the final answer of each command from now on (0: none).
    void set_delay(std::int64_t ms) { delay_ms_ = ms; }
    std::int64_t delay() const { return delay_ms_; }

    int slot() const { return slot_; }
    bool mute() const { return mute_; }
    card_phase phase() const;

  private:
    enum class rx_mode { header, pps, data };

    void deactivate();
    // Queues bytes, the first due at earliest_ms but never before the bytes
    // already queued have gone out.
    void send(std::span<const std::uint8_t> bytes, std::int64_t earliest_ms);
    void send_sw(std::uint8_t sw1, std::uint8_t sw2, std::int64_t now_ms);
    void on_header(std::int64_t now_ms);
    void on_data(std::int64_t now_ms);
    void on_pps(std::int64_t now_ms);
    void send_read(std::span<const std::uint8_t> data, std::int64_t now_ms);
    bool selectable(std::uint16_t fid) const;
    std::vector<std::uint8_t> describe(std::uint16_t fid) const;
    std::vector<std::uint8_t> contents(std::uint16_t fid) const;

    int slot_;
    bool mute_;
    bool powered_ = false;
    bool released_ = false;
    bool active_ = false;

    rx_mode mode_ = rx_mode::header;
    std::vector<std::uint8_t> rx_;
    std::size_t rx_want_ = 0;
    std::array<std::uint8_t, 5> header_{};

    std::uint16_t current_df_ = FID_MF;
    std::uint16_t current_ef_ = 0;
    std::vector<std::uint8_t> response_;
    std::vector<std::uint8_t> plmnsel_ = std::vector<std::uint8_t>(CARD_PLMNSEL_LEN, 0xFF);
    std::int64_t delay_ms_ = 0;

    std::deque<std::pair<std::int64_t, std::uint8_t>> out_;
};

} // namespace zel
