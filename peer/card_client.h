// A T=0 card client on top of the peer: sends a command to a channel's SIM card
// as one SIM-data packet and reads the card's answer back out of the SIM-data
// packets the channel relays (procedure bytes, data, status word), plus the
// GSM card operations built on it: the answer-to-reset, EF ICCID, EF IMSI and
// RUN GSM ALGORITHM.
//
// The channel writes the command header to the card, holds the data back until
// the card acknowledges the header, and relays the card's bytes in batches, so
// the answer may come in several packets, with NULL bytes (60) and with or
// without the acknowledging INS byte. The client reads it as a byte stream and
// needs nothing but the peer's received SIM data of the channel (the peer must
// keep its events, as it does by default).
#pragma once

#include "peer/peer.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zel {

inline constexpr int CARD_WAIT_DEFAULT_MS = 5000; // wait for one exchange
inline constexpr int ATR_MAX_LEN = 33;            // TS and at most 32 further bytes
inline constexpr std::uint8_t GSM_CLA = 0xA0;
inline constexpr std::size_t GSM_RAND_LEN = 16;
inline constexpr std::size_t GSM_SRES_LEN = 4;
inline constexpr std::size_t GSM_KC_LEN = 8;

// An answer-to-reset taken apart (ISO/IEC 7816-3).
struct atr_info {
    struct level {
        std::optional<std::uint8_t> ta, tb, tc, td;
    };
    std::uint8_t ts = 0;
    std::uint8_t t0 = 0;
    std::vector<level> levels; // interface bytes: levels[0] holds TA1 TB1 TC1 TD1
    std::vector<std::uint8_t> historical;
    std::optional<std::uint8_t> tck; // present only when a protocol other than T=0 is offered
    std::uint16_t protocols = 0;     // bit T for each protocol T offered; T=0 when none is named
    std::size_t length = 0;          // bytes, TS and TCK included
};

// Length of the answer-to-reset at the start of bytes: the full length once every
// byte that T0 and the TD bytes announce is there, 0 while bytes are missing, -1
// when it is no answer-to-reset (TS neither 3B nor 3F, or longer than 33 bytes).
int atr_length(std::span<const std::uint8_t> bytes);
// Parses a complete answer-to-reset (bytes past it are ignored). false, with the
// reason in error, when it is incomplete, malformed or its TCK does not check.
bool atr_parse(std::span<const std::uint8_t> bytes, atr_info& out, std::string& error);
// "T=0 TA1=18 TD1=00 hist=1188223344556677" style summary.
std::string atr_summary(const atr_info& atr);

// Digits of BCD with swapped nibbles (EF ICCID): low nibble first, F nibbles at
// the end are filler. Empty when any other nibble is not a digit.
std::string iccid_from_file(std::span<const std::uint8_t> file);
// Digits of EF IMSI: a length byte, then the first digit in the high nibble
// beside the parity nibble, then swapped-nibble BCD. Empty when malformed.
std::string imsi_from_file(std::span<const std::uint8_t> file);
// A few status words in words ("file not found"); nullptr for the others.
const char* card_status_text(std::uint16_t sw);

// One exchange's outcome (or a command with its GET RESPONSE).
struct card_response {
    std::uint8_t sw1 = 0;
    std::uint8_t sw2 = 0;
    std::vector<std::uint8_t> data; // data bytes from the card
    std::int64_t rtt_ms = 0;        // from sending the command to its status word
    int exchanges = 0;              // commands sent (1, or 2 with GET RESPONSE)
    int packets = 0;                // SIM-data packets the answers came in
    std::uint16_t sw() const { return static_cast<std::uint16_t>(sw1 << 8 | sw2); }
};

// One T=0 exchange as a state machine without I/O: start() checks the command
// and prepares for the answer, feed() takes the SIM-data payloads the channel
// relays, in order, until the status word. The blocking card_client and the
// PC/SC bridge (which must never wait on one card) both run their exchanges
// through it.
class t0_exchange {
  public:
    enum class step { more, done, bad };

    // Checks the command (5-byte header, then P3 data bytes or none) and the
    // number of data bytes the card is to send (-1: from the command, as in
    // card_client::transmit). false, with the reason in error, when it cannot
    // be sent as one T=0 exchange.
    bool start(std::span<const std::uint8_t> apdu, int le, std::string& error);
    // One relayed SIM-data payload. An answer-to-reset in front of the first
    // answer byte is skipped (a card just reset may still be sending it).
    // done: response holds data and status word; bad: the byte in bad_byte
    // breaks T=0.
    step feed(std::span<const std::uint8_t> payload);

    std::uint8_t ins() const { return ins_; }
    int le() const { return le_; }
    const std::vector<std::uint8_t>& got() const { return got_; } // answer bytes so far
    std::uint8_t bad_byte = 0;
    int discarded = 0; // answer-to-reset bytes skipped and bytes after the status word
    card_response response;

  private:
    enum class state { procedure, data_all, data_one, sw2, done };
    step byte(std::uint8_t b);

    std::uint8_t ins_ = 0;
    int le_ = 0;
    state state_ = state::procedure;
    std::vector<std::uint8_t> got_;
};

struct gsm_result {
    std::array<std::uint8_t, GSM_SRES_LEN> sres{};
    std::array<std::uint8_t, GSM_KC_LEN> kc{};
};

class card_client {
  public:
    card_client(peer& p, std::int32_t channel_id);

    // One T=0 exchange: the command (5-byte header, then P3 data bytes or none) goes
    // in one SIM-data packet (on UDP repeated 20 ms later, as the channel does), and
    // the answer is read until its status word, waiting at most timeout_ms. le is
    // the number of data bytes the card is to send: -1 takes it from the command
    // (P3, 0 meaning 256, for a command without data; 0 for one with data). SIM
    // data of the channel left over from before is discarded first.
    // Any status word is a result; nothing (error() says why) on a bad command,
    // a send failure, a timeout or a byte that breaks the protocol.
    std::optional<card_response> transmit(std::span<const std::uint8_t> apdu, int le = -1,
                                          int timeout_ms = CARD_WAIT_DEFAULT_MS);
    // transmit, then GET RESPONSE (same class byte) while the card answers 9F xx or
    // 61 xx; timeout_ms for each exchange.
    std::optional<card_response> command(std::span<const std::uint8_t> apdu, int le = -1,
                                         int timeout_ms = CARD_WAIT_DEFAULT_MS);

    // Asks the channel to reset its card (type 50) and discards its SIM data so far.
    // 0, or -1 with error() set.
    int reset();
    // The next answer-to-reset from the channel (a SIM-data run starting with 3B
    // or 3F, complete by its own length), one already received included; SIM data
    // before it is skipped. Nothing on timeout or a malformed one.
    std::optional<std::vector<std::uint8_t>> wait_atr(int timeout_ms = CARD_WAIT_DEFAULT_MS);

    // SELECT MF, SELECT EF ICCID, READ BINARY 10: the ICCID digits.
    std::optional<std::string> read_iccid(int timeout_ms = CARD_WAIT_DEFAULT_MS);
    // SELECT DF GSM, SELECT EF IMSI, READ BINARY 9: the IMSI digits.
    std::optional<std::string> read_imsi(int timeout_ms = CARD_WAIT_DEFAULT_MS);
    // SELECT DF GSM, RUN GSM ALGORITHM with rand, GET RESPONSE: SRES and Kc.
    std::optional<gsm_result> run_gsm(std::span<const std::uint8_t, GSM_RAND_LEN> rand,
                                      int timeout_ms = CARD_WAIT_DEFAULT_MS);

    std::int32_t channel_id() const { return id_; }
    const std::string& error() const { return error_; }
    // Of the last operation: the round trip of its last exchange, its whole time
    // (from its first send, or from the reset or the start of the wait for the
    // answer-to-reset) and the commands it sent.
    std::int64_t last_rtt_ms() const { return last_rtt_ms_; }
    std::int64_t total_ms() const { return total_ms_; }
    int exchanges() const { return exchanges_; }
    // SIM-data bytes thrown away: left over before a command, or after a status word.
    int discarded() const { return discarded_; }

  private:
    std::optional<card_response> exchange(std::span<const std::uint8_t> apdu, int le,
                                          int timeout_ms);
    std::optional<card_response> with_response(std::span<const std::uint8_t> apdu, int le,
                                               int timeout_ms);
    std::optional<card_response> select(std::uint16_t fid, int timeout_ms);
    std::optional<std::vector<std::uint8_t>> read_binary(const char* what, int len, int timeout_ms);
    void begin();
    void drop_stale();
    bool ready();
    bool fail(std::string text);

    peer& p_;
    std::int32_t id_;
    std::string error_;
    std::int64_t started_ms_ = 0;
    std::int64_t last_rtt_ms_ = 0;
    std::int64_t total_ms_ = 0;
    int exchanges_ = 0;
    int discarded_ = 0;
    bool after_reset_ = false; // wait_atr times the answer from the reset
};

} // namespace zel
