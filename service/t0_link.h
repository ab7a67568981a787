// The T=0 link of a SIM port: what the port decides about the card's byte
// stream, as plain functions over the link's state, without descriptors,
// timers or channels. The port (uart.cpp) does the I/O and keeps the timers;
// it asks this module what a read batch means and how the next piece for the
// card is cut, and acts on the answer.
//
// Use: one t0_link per port, zero-initialised. Each read batch goes to
// t0_read(); the port then releases the held data part (write_data), drops it
// (t0_end_command) and relays what the answer says. Each write step takes at
// most UART_CHUNK_MAX bytes for the card and has t0_cut() make the piece it
// writes; write_data's bytes are counted with t0_data_sent().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zel {

// Largest piece written to the card at one time.
inline constexpr int UART_CHUNK_MAX = 5;
// The default PPS request (no speed change), watched for and re-sent.
inline constexpr std::array<std::uint8_t, 3> PPS_DEFAULT_REQUEST{0xFF, 0x00, 0xFF};

struct t0_link {
    std::uint8_t awaiting_ack; // a command header was written, its data is held back
    std::uint8_t last_ins;     // instruction byte of the last header written
    std::uint8_t held_ins;     // instruction byte of the command that data_left belongs to
    int data_left;             // bytes of a held command's data part still to write: they
                               // go to the card as they are, never through the PPS rewrite
};

// What a read batch from the card asks of the port.
struct t0_answer {
    bool relay;       // bytes [skip, skip + count) of the batch go to the server
    std::size_t skip; // a NULL byte in front of an acknowledgement, left out
    std::size_t count;
    bool release;      // the card acknowledged the held header: its data part goes out now
    bool ends_command; // a status word ended the held command: its data part is dropped
    bool atr;          // an answer-to-reset: the card is there
};

// Reads one batch: a lone NULL procedure byte (the card is busy) is dropped; a
// NULL in front of the last header's instruction byte is left out; that
// instruction byte alone while its data part is held releases it (and is
// relayed, except a SELECT's, A4); a status word in place of a procedure byte
// ends the held command; a batch beginning with 3B is an answer-to-reset.
t0_answer t0_read(const t0_link& link, std::span<const std::uint8_t> batch);

// The next piece for the card, as it is written.
struct t0_piece {
    std::array<std::uint8_t, UART_CHUNK_MAX> bytes; // zero past len
    std::size_t len;
    bool holds;       // a header with data behind it: the data waits for the card's ack
    bool pps_request; // the default PPS request: the card's answer is watched for
    std::span<const std::uint8_t> span() const { return {bytes.data(), len}; }
};

// Cuts the piece of a write step from taken, the next min(waiting, 5) bytes for
// the card, of waiting bytes queued. A class byte (A0 or 00) with more than a
// header behind it makes the piece a header whose data part is held. Bytes of a
// data part (data_left) go out as they are; all others through pps_filter.
t0_piece t0_cut(t0_link& link, int& pps_state, std::span<const std::uint8_t> taken, int waiting);

// n bytes of the held data part went to the card without the PPS rewrite.
void t0_data_sent(t0_link& link, int n);

// The card ended the held command: nothing is held any more. Returns the bytes
// of its data part still queued for the card, which are to be dropped.
int t0_end_command(t0_link& link);

// The next bytes for the card begin a new command, even when the last one
// announced more data than came.
void t0_forget_command(t0_link& link);

// The byte to write to the card in place of the given one, advancing the
// channel's pps_state (0 to 3): a PPS request FF 10 xx yy becomes FF 10 11 FE,
// which keeps the card at its default speed; the state carries over between
// pieces.
std::uint8_t pps_filter(int& pps_state, std::uint8_t byte);

} // namespace zel
