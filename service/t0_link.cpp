// The T=0 link's decisions: procedure bytes, held data, PPS rewrite.
#include "service/t0_link.h"

#include "proto/t0_ins.h"

#include <algorithm>

namespace zel {
namespace {

inline constexpr std::uint8_t INS_SELECT = 0xA4; // SELECT, also its acknowledgement
inline constexpr std::uint8_t NULL_PROCEDURE = 0x60;
inline constexpr std::uint8_t ATR_DIRECT = 0x3B; // answer-to-reset, direct convention

// True when the card's batch, after any NULL bytes, begins with a status word:
// SW1 is 6X (but 60) or 9X, and neither the instruction byte nor its
// complement (the procedure bytes that ask for the data).
bool status_word_at(std::span<const std::uint8_t> batch, std::uint8_t ins) {
    for (const std::uint8_t b : batch) {
        if (b == NULL_PROCEDURE)
            continue;
        if (b == ins || b == static_cast<std::uint8_t>(ins ^ 0xFF))
            return false;
        return (b & 0xF0) == 0x60 || (b & 0xF0) == 0x90;
    }
    return false;
}

} // namespace

t0_answer t0_read(const t0_link& link, std::span<const std::uint8_t> batch) {
    t0_answer a{};
    std::size_t n = batch.size();
    const std::uint8_t b0 = n > 0 ? batch[0] : 0;
    const std::uint8_t b1 = n > 1 ? batch[1] : 0;
    // A lone NULL procedure byte: the card is busy. Any PPS re-send goes on.
    if (n == 1 && b0 == NULL_PROCEDURE)
        return a;
    // The NULL byte in front of an acknowledgement is removed.
    if (n >= 2 && b0 == NULL_PROCEDURE && b1 == link.last_ins) {
        a.skip = 1;
        n -= 1;
    }
    a.count = n;
    a.relay = true;
    const std::uint8_t first = n > 0 ? batch[a.skip] : 0;
    // The card acknowledged a held header with its instruction byte: in T=0
    // that always asks for the rest, so the held data goes out now rather than
    // when write_data's 500 ms run out. A SELECT's acknowledgement ends here;
    // any other instruction's is relayed to the server as well, as it always
    // was.
    if (n == 1 && link.awaiting_ack != 0 && (first == INS_SELECT || first == link.held_ins)) {
        a.release = true;
        a.relay = first != INS_SELECT;
    } else {
        // A status word in place of a procedure byte: the card has ended the
        // command, and its held data would reach the card as new commands.
        a.ends_command = link.awaiting_ack != 0 && status_word_at(batch, link.held_ins);
    }
    a.atr = a.relay && b0 == ATR_DIRECT;
    return a;
}

t0_piece t0_cut(t0_link& link, int& pps_state, std::span<const std::uint8_t> taken, int waiting) {
    t0_piece p{};
    p.len = std::min(taken.size(), static_cast<std::size_t>(UART_CHUNK_MAX));
    const std::uint8_t first = p.len > 0 ? taken[0] : 0;
    bool header = false;
    // A class byte with more than a header behind it: hold the data part
    // until the card acknowledges, or for 500 ms.
    if (waiting > UART_CHUNK_MAX && p.len == UART_CHUNK_MAX &&
        (first == T0_CLA_GSM || first == 0x00)) {
        link.awaiting_ack = 1;
        p.holds = true;
        header = link.data_left == 0;
    }
    // Bytes of a command's data part (a RAND, file contents) are written as they
    // are: only what can start an exchange goes through the PPS rewrite.
    for (std::size_t i = 0; i < p.len; ++i) {
        if (link.data_left > 0) {
            p.bytes[i] = taken[i];
            --link.data_left;
        } else {
            p.bytes[i] = pps_filter(pps_state, taken[i]);
        }
    }
    if (header) {
        link.data_left = taken[UART_CHUNK_MAX - 1]; // P3: the length of the data part
        link.held_ins = taken[1];
    }
    // The instruction byte of a header; 0 for a piece of the class byte alone.
    link.last_ins = p.bytes[0] == T0_CLA_GSM ? p.bytes[1] : 0xFF;
    p.pps_request = std::ranges::equal(p.span(), PPS_DEFAULT_REQUEST);
    return p;
}

void t0_data_sent(t0_link& link, int n) {
    link.data_left = std::max(link.data_left - n, 0);
}

int t0_end_command(t0_link& link) {
    const int dropped = link.data_left;
    link.awaiting_ack = 0;
    link.data_left = 0;
    return dropped;
}

void t0_forget_command(t0_link& link) {
    link.data_left = 0;
}

std::uint8_t pps_filter(int& pps_state, std::uint8_t byte) {
    // PPSS FF, PPS0 10 (PPS1 follows, T=0): PPS1 becomes 11 (Fi 372, Di 1, the
    // card's default rate) and PCK FE, so the four bytes still XOR to zero.
    if (byte == 0xFF && pps_state == 0) {
        pps_state = 1;
        return 0xFF;
    }
    if (byte == 0x10 && pps_state == 1) {
        pps_state = 2;
        return 0x10;
    }
    if (pps_state == 2) {
        pps_state = 3;
        return 0x11;
    }
    if (pps_state == 3) {
        pps_state = 0;
        return 0xFE;
    }
    pps_state = 0;
    return byte;
}

} // namespace zel
