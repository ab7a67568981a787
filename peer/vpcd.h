// The virtual-card protocol of the vpcd reader driver, and the mapping of a
// PC/SC command APDU onto one T=0 command. No I/O: bytes in, messages out.
//
// Every message, both ways, is a 2-byte big-endian length and that many bytes.
// From the reader, a 1-byte message is a control request (power off, power
// on, reset, or a request for the answer-to-reset, which the card answers with
// its ATR); anything longer is a command APDU, answered with the response APDU
// (data and status word). Power off, power on and reset get no answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zel {

inline constexpr int VPCD_DEFAULT_PORT = 35963;
inline constexpr std::size_t VPCD_LENGTH_BYTES = 2;

enum class vpcd_kind {
    power_off, // control 0
    power_on,  // control 1
    reset,     // control 2
    atr,       // control 4: answer with the ATR
    unknown,   // any other 1-byte message
    empty,     // a message of length 0
    apdu,      // 2 bytes or more: a command APDU
};

struct vpcd_message {
    vpcd_kind kind = vpcd_kind::empty;
    std::vector<std::uint8_t> bytes; // the message as received (the APDU, or the control byte)
};

// Takes the whole messages at the start of in and appends them to out; returns
// the number of bytes they took (a message not yet complete stays in in).
std::size_t vpcd_parse(std::span<const std::uint8_t> in, std::vector<vpcd_message>& out);
// One message with its length in front; payloads over 65535 bytes are cut.
std::vector<std::uint8_t> vpcd_frame(std::span<const std::uint8_t> payload);

// Longest command APDU a T=0 card takes: header, 255 data bytes and Le.
inline constexpr std::size_t T0_APDU_MAX = 261;

struct t0_command {
    std::vector<std::uint8_t>
        bytes;  // 5-byte header, then the P3 data bytes when they go to the card
    int le = 0; // data bytes the card is to send
};

// A PC/SC command APDU as a T=0 command (ISO/IEC 7816-3 mapping): case 1
// (4 bytes) gets P3 0; case 2 (5 bytes) asks for P3 bytes, or sends none when
// the instruction is one that carries data to the card and P3 is 0; case 3
// sends its data; case 4 drops Le (the card answers 61 xx or 9F xx and the
// caller sends GET RESPONSE). Nothing, with the reason in why, for an APDU
// shorter than 4 bytes, longer than 261, with Lc 0 or not matching its length,
// or whose 5-byte form names data for the card without carrying it.
std::optional<t0_command> apdu_to_t0(std::span<const std::uint8_t> apdu, std::string& why);

} // namespace zel
