// The peer's T=0 card client. See card_client.h.
#include "peer/card_client.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <utility>

namespace zel {

namespace {

constexpr std::uint8_t NULL_BYTE = 0x60;
constexpr std::uint8_t TS_DIRECT = 0x3B;
constexpr std::uint8_t TS_INVERSE = 0x3F;
constexpr std::uint8_t INS_SELECT = 0xA4;
constexpr std::uint8_t INS_READ_BINARY = 0xB0;
constexpr std::uint8_t INS_GET_RESPONSE = 0xC0;
constexpr std::uint8_t INS_RUN_GSM = 0x88;
constexpr std::uint16_t FID_MF = 0x3F00;
constexpr std::uint16_t FID_DF_GSM = 0x7F20;
constexpr std::uint16_t FID_EF_ICCID = 0x2FE2;
constexpr std::uint16_t FID_EF_IMSI = 0x6F07;
constexpr int ICCID_FILE_LEN = 10;
constexpr int IMSI_FILE_LEN = 9;
constexpr int GET_RESPONSE_ROUNDS = 8; // 61 xx chains longer than this are cut off

// Uses the steady clock, so differences between two readings are not affected by wall-clock
// changes; only such differences are used, because the epoch of this clock is unspecified.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// SW1 of T=0: 6X or 9X, except the NULL byte 60.
bool is_sw1(std::uint8_t b) {
    // Masks off the low nibble, so 0x61, 0x6C, 0x90 and 0x9F all count as SW1, while 0xA4 or 0xC0
    // do not. 0x60 is excluded so that a NULL byte is never mistaken for a status word.
    return b != NULL_BYTE && ((b & 0xF0) == 0x60 || (b & 0xF0) == 0x90);
}

// Asks for the card's response waiting after 9F xx (GSM) or 61 xx.
bool response_waiting(std::uint8_t sw1) {
    return sw1 == 0x9F || sw1 == 0x61;
}

std::string hex2(std::uint8_t b) {
    // Wraps the local byte in a one-element span, so the same formatting as peer_hex is used for
    // single bytes.
    return peer_hex(std::span<const std::uint8_t>(&b, 1));
}

std::string hex4(std::uint16_t v) {
    char buf[8];
    // Eight bytes hold the four digits and the terminator; the value is zero-padded in lower case,
    // so 0x9404 gives "9404" and 0x6F gives "006f".
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(v));
    return buf;
}

std::string status_text(std::uint16_t sw) {
    std::string s = "status " + hex4(sw);
    // Words are added only for status words in card_status_text's table: 0x9404 gives "status 9404
    // (file not found)", and an unlisted 0x6A82 gives just "status 6a82".
    if (const char* words = card_status_text(sw)) {
        s += " (" + std::string(words) + ")";
    }
    return s;
}

// One nibble as a BCD digit; filler F is handled by the callers.
bool bcd_digit(int nibble, std::string& out) {
    // The nibble comes from a byte, so it is always 0..15; values 10..15 are rejected here, and
    // callers must check for 15 first because it is filler.
    if (nibble > 9) {
        return false;
    }
    out += static_cast<char>('0' + nibble);
    return true;
}

// Appends the digits of swapped-nibble BCD; F only as trailing filler.
bool swapped_bcd(std::span<const std::uint8_t> bytes, bool& filler, std::string& out) {
    for (std::uint8_t b : bytes) {
        // Reads the low nibble before the high one, so byte 0x98 yields "8" then "9". After the
        // first F nibble, any later non-F nibble fails, even in a later byte. Bytes 0x21 0xF3 give
        // "123", but 0x3F fails because its F comes before the 3. The filler flag is passed by
        // reference, so its state carries over to the caller.
        for (int nibble : {b & 0x0F, b >> 4}) {
            if (nibble == 0x0F) {
                filler = true;
            } else if (filler || !bcd_digit(nibble, out)) {
                return false;
            }
        }
    }
    // An empty span succeeds with no digits appended, so callers must treat an empty result as an
    // error themselves.
    return true;
}

} // namespace

// Walks T0 and the TD chain without reading the historical bytes. A lone TS byte returns 0 because
// T0 is still needed. y holds the presence bits for TA, TB, TC and TD of the current level, and k
// is the count of historical bytes. Example: T0 = 0x92 gives y = 9 (TA1 and TD1) and k = 2. If TD1
// = 0x01, the next y is 0 and a TCK is required, so the length is 4 + 2 + 1 = 7.
int atr_length(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return 0;
    }
    if (bytes[0] != TS_DIRECT && bytes[0] != TS_INVERSE) {
        return -1;
    }
    if (bytes.size() < 2) {
        return 0;
    }
    std::size_t pos = 2;
    int y = bytes[1] >> 4;
    const int k = bytes[1] & 0x0F;
    bool tck = false;
    for (;;) {
        // The number of set presence bits is the number of interface bytes at this level. The size
        // limit is checked before the availability check, so an over-long chain is reported as -1
        // even while it is still incomplete.
        const std::size_t count = static_cast<std::size_t>(std::popcount(static_cast<unsigned>(y)));
        if (pos + count > static_cast<std::size_t>(ATR_MAX_LEN)) {
            return -1;
        }
        if (bytes.size() < pos + count) {
            return 0;
        }
        pos += count;
        // Bit 0x8 means TD is present; TD is always the last byte of its level, which is why it is
        // read at pos - 1.
        if ((y & 0x8) == 0) {
            break;
        }
        const std::uint8_t td = bytes[pos - 1];
        // Any TD whose low nibble names a protocol other than T=0 makes the TCK byte mandatory.
        tck = tck || (td & 0x0F) != 0;
        y = td >> 4;
    }
    const std::size_t need = pos + static_cast<std::size_t>(k) + (tck ? 1 : 0);
    if (need > static_cast<std::size_t>(ATR_MAX_LEN)) {
        return -1;
    }
    // Bytes beyond need are allowed and ignored, so an answer that follows in the same buffer does
    // not invalidate the ATR.
    return bytes.size() < need ? 0 : static_cast<int>(need);
}

bool atr_parse(std::span<const std::uint8_t> bytes, atr_info& out, std::string& error) {
    const int len = atr_length(bytes);
    // All later indexing depends on atr_length having confirmed that every announced byte is
    // present.
    if (len <= 0) {
        error = len < 0 ? "not an answer-to-reset: " + peer_hex(bytes)
                        : "incomplete answer-to-reset: " + peer_hex(bytes);
        return false;
    }
    atr_info a;
    a.ts = bytes[0];
    a.t0 = bytes[1];
    a.length = static_cast<std::size_t>(len);
    std::size_t pos = 2;
    int y = a.t0 >> 4;
    // Repeats the walk of atr_length, this time recording each byte. levels therefore always has
    // at least one entry, even when T0 announces no interface bytes.
    for (;;) {
        atr_info::level lv;
        if (y & 0x1) {
            lv.ta = bytes[pos++];
        }
        if (y & 0x2) {
            lv.tb = bytes[pos++];
        }
        if (y & 0x4) {
            lv.tc = bytes[pos++];
        }
        if (y & 0x8) {
            lv.td = bytes[pos++];
        }
        a.levels.push_back(lv);
        if (!lv.td) {
            break;
        }
        const int t = *lv.td & 0x0F;
        if (t != 15) { // T=15 marks global interface bytes, not a protocol
            // t is always 0..14 here, so it fits in the 16-bit mask; T=15 sets no bit.
            a.protocols = static_cast<std::uint16_t>(a.protocols | 1u << t);
        }
        y = *lv.td >> 4;
    }
    const std::size_t k = a.t0 & 0x0Fu;
    a.historical.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                        bytes.begin() + static_cast<std::ptrdiff_t>(pos + k));
    pos += k;
    // a.length equals exactly the need computed by atr_length, so a byte remains after the
    // historical bytes only when a TCK was required.
    if (pos < a.length) {
        a.tck = bytes[pos];
        std::uint8_t x = 0;
        // XORs everything from T0 (TS excluded) through the TCK itself; a correct TCK makes the
        // result 0. The expected value in the message is the TCK that would cancel x.
        for (std::size_t i = 1; i <= pos; ++i) {
            x ^= bytes[i];
        }
        if (x != 0) {
            error = "answer-to-reset " + peer_hex(bytes.first(a.length)) + ": TCK " + hex2(*a.tck) +
                    " does not check (expected " + hex2(*a.tck ^ x) + ")";
            return false;
        }
    }
    if (a.protocols == 0) {
        a.protocols = 1; // no protocol named: T=0
    }
    // out is written only on success, so a failed parse leaves the caller's atr_info untouched.
    out = std::move(a);
    return true;
}

// Lists protocols in ascending order (mask 0b11 gives "T=0,1"), then each present interface byte
// numbered by level from 1, so levels[0].ta appears as TA1.
std::string atr_summary(const atr_info& atr) {
    std::string s = "T=";
    bool first = true;
    for (int t = 0; t < 15; ++t) {
        if (atr.protocols & (1u << t)) {
            if (!first) {
                s += ',';
            }
            s += std::to_string(t);
            first = false;
        }
    }
    const char* names[] = {"TA", "TB", "TC", "TD"};
    for (std::size_t i = 0; i < atr.levels.size(); ++i) {
        const auto& lv = atr.levels[i];
        const std::optional<std::uint8_t>* bytes[] = {&lv.ta, &lv.tb, &lv.tc, &lv.td};
        for (int j = 0; j < 4; ++j) {
            if (*bytes[j]) {
                char item[40];
                std::snprintf(item, sizeof item, " %s%zu=%02x", names[j], i + 1,
                              static_cast<unsigned>(**bytes[j]));
                s += item;
            }
        }
    }
    if (!atr.historical.empty()) {
        s += " hist=" + peer_hex(atr.historical);
    }
    if (atr.tck) {
        s += " TCK=" + hex2(*atr.tck);
    }
    return s;
}

// Ten bytes give at most 20 digits. A file that is all F, or empty, gives an empty string, which
// read_iccid reports as a failure.
std::string iccid_from_file(std::span<const std::uint8_t> file) {
    std::string digits;
    bool filler = false;
    if (!swapped_bcd(file, filler, digits)) {
        return {};
    }
    return digits;
}

std::string imsi_from_file(std::span<const std::uint8_t> file) {
    if (file.size() < 2) {
        return {};
    }
    const std::size_t len = file[0];
    // file[0] counts the bytes after it and must be 1..8 and fit in the file, so the subspan below
    // stays in range. With a length of 1, only the first digit is returned.
    if (len < 1 || len > 8 || len + 1 > file.size()) {
        return {};
    }
    std::string digits;
    bool filler = false;
    // Only the high nibble of file[1] is a digit; its low nibble is never checked. The remaining
    // len - 1 bytes are swapped BCD, so a length of 8 gives up to 1 + 14 = 15 digits.
    if (!bcd_digit(file[1] >> 4, digits) ||
        !swapped_bcd(file.subspan(2, len - 1), filler, digits)) {
        return {};
    }
    return digits;
}

const char* card_status_text(std::uint16_t sw) {
    struct entry {
        std::uint16_t sw;
        const char* text;
    };
    static constexpr entry table[] = {
        {0x9000, "done"},
        {0x9400, "no EF selected"},
        {0x9402, "out of range"},
        {0x9404, "file not found"},
        {0x9408, "file type does not fit the command"},
        {0x9802, "no CHV initialised"},
        {0x9804, "access condition not fulfilled"},
        {0x9808, "in contradiction with CHV status"},
        {0x9810, "in contradiction with invalidation status"},
        {0x9840, "CHV blocked"},
        {0x6700, "wrong length"},
        {0x6B00, "wrong P1 or P2"},
        {0x6D00, "unknown instruction"},
        {0x6E00, "class not supported"},
        {0x6F00, "technical problem"},
    };
    // Matches only exact values, so 0x6701 returns nullptr even though 0x6700 is listed.
    for (const auto& e : table) {
        if (e.sw == sw) {
            return e.text;
        }
    }
    return nullptr;
}

// Keeps a reference to the peer, so the peer must outlive this client.
card_client::card_client(peer& p, std::int32_t channel_id) : p_(p), id_(channel_id) {}

// Records the error and the time elapsed since begin(). It always returns false, so callers can
// return its result directly.
bool card_client::fail(std::string text) {
    error_ = std::move(text);
    total_ms_ = now_ms() - started_ms_;
    return false;
}

// Resets the statistics of a single operation. discarded_ is not reset, so it keeps growing across
// operations.
void card_client::begin() {
    error_.clear();
    started_ms_ = now_ms();
    last_rtt_ms_ = 0;
    total_ms_ = 0;
    exchanges_ = 0;
}

bool card_client::ready() {
    // Answers are read from the peer's stored events, so without keep_events wait_for would never
    // return SIM data.
    if (!p_.config().keep_events) {
        return fail("the peer keeps no received packets, so no card answer can be read");
    }
    const peer_channel* ch = p_.channel(id_);
    if (ch == nullptr || !ch->has_link) {
        return fail("channel " + std::to_string(id_) + " not heard from");
    }
    return true;
}

namespace {
// Only signature-checked, non-duplicate SIM-data events of this channel are matched, so an event
// marked duplicate is never fed into an answer.
peer_match sim_data_of(std::int32_t id) {
    return [id](const peer_event& e) {
        return e.id == id && e.type == static_cast<std::uint8_t>(msg_type::MSG_SIM_DATA) &&
               e.sig_ok && !e.duplicate;
    };
}
} // namespace

// Polls with zero waits until no matching event is left and counts the dropped bytes. This way the
// next event read belongs to the command or reset that is about to be sent.
void card_client::drop_stale() {
    p_.step(0);
    const peer_match match = sim_data_of(id_);
    while (auto e = p_.wait_for(match, 0)) {
        discarded_ += static_cast<int>(e->payload.size());
    }
}

// The answer to one command as a T=0 byte stream: NULL bytes, procedure bytes
// (INS: the rest of the data; INS xor FF: one data byte), le data bytes when the
// card sends data, then SW1 SW2. Data bytes are counted, never read as procedure
// bytes. When the command carried its data, the channel has sent it all, so INS
// and its complement are only skipped.
bool t0_exchange::start(std::span<const std::uint8_t> apdu, int le, std::string& error) {
    *this = t0_exchange{};
    // Assigning a fresh object clears the state, buffers and counters, so a reused exchange starts
    // over. If start fails, the object stays in this default state.
    if (apdu.size() < 5) {
        error = "a command needs at least 5 bytes (CLA INS P1 P2 P3), got " + peer_hex(apdu);
        return false;
    }
    const std::uint8_t ins = apdu[1];
    const std::size_t sent = apdu.size() - 5;
    // A bare five-byte header sends no data, and its P3 is then the expected length. With data, P3
    // must match the count: SELECT with P3 = 2 and two FID bytes passes.
    if (sent > 0 && sent != apdu[4]) {
        error = "command " + peer_hex(apdu) + ": P3 is " + std::to_string(apdu[4]) + " but " +
                std::to_string(sent) + " data bytes follow";
        return false;
    }
    if (sent > 0 && le > 0) {
        error = "command " + peer_hex(apdu) + ": a T=0 command carries data one way only";
        return false;
    }
    // A 6X, 9X or 0x60 INS could not be told apart from a status word or a NULL byte when the card
    // echoes it as a procedure byte.
    if (is_sw1(ins) || ins == NULL_BYTE) {
        error = "command " + peer_hex(apdu) + ": INS " + hex2(ins) + " is not valid in T=0";
        return false;
    }
    if (le < 0) {
        // Example: a READ BINARY header with P3 = 0x0A gives le = 10, and a header with P3 = 0
        // gives 256; a command that carries data expects none back.
        le = sent > 0 ? 0 : (apdu[4] == 0 ? 256 : apdu[4]);
    }
    if (le > 256) {
        error = "a T=0 card sends at most 256 data bytes, not " + std::to_string(le);
        return false;
    }
    ins_ = ins;
    le_ = le;
    return true;
}

t0_exchange::step t0_exchange::byte(std::uint8_t b) {
    // Computed before the byte is stored, so it is the number of data bytes still owed when this
    // byte arrives.
    const int left = le_ - static_cast<int>(response.data.size());
    switch (state_) {
    case state::procedure:
        if (b == NULL_BYTE) {
            return step::more;
        }
        // A status word is accepted even before all le bytes have come, so a card that refuses a
        // command can end the exchange early.
        if (is_sw1(b)) {
            response.sw1 = b;
            state_ = state::sw2;
            return step::more;
        }
        if (b == ins_) {
            // When no data is owed (le = 0, or data sent by the channel), the acknowledging INS is
            // just skipped and the state stays procedure.
            state_ = left > 0 ? state::data_all : state::procedure;
            return step::more;
        }
        if (b == static_cast<std::uint8_t>(ins_ ^ 0xFF)) {
            state_ = left > 0 ? state::data_one : state::procedure;
            return step::more;
        }
        return step::bad;
    case state::data_all:
        response.data.push_back(b);
        // left == 1 means this byte was the last one expected. With le = 10, the tenth byte after
        // INS returns to procedure, which waits for SW1 or further procedure bytes.
        if (left == 1) {
            state_ = state::procedure;
        }
        return step::more;
    case state::data_one:
        response.data.push_back(b);
        state_ = state::procedure;
        return step::more;
    case state::sw2:
        response.sw2 = b;
        state_ = state::done;
        return step::done;
    // Bytes after the status word are reported as bad here, but feed stops calling byte once the
    // exchange is done.
    case state::done:
        break;
    }
    return step::bad;
}

t0_exchange::step t0_exchange::feed(std::span<const std::uint8_t> payload) {
    // Payloads arriving after completion are only counted as discarded, not read.
    if (state_ == state::done) {
        discarded += static_cast<int>(payload.size());
        return step::done;
    }
    ++response.packets;
    std::size_t i = 0;
    // The ATR check applies only while no answer byte has been kept, and only to a complete ATR at
    // the start of the payload. A payload that is exactly an ATR leaves got_ empty, so the next
    // payload is checked again. An incomplete or invalid prefix is read as answer bytes.
    if (got_.empty()) {
        // A card that was just reset may still have its answer-to-reset on the
        // way, alone or in front of the answer: it is no part of this exchange.
        const int atr = atr_length(payload);
        if (atr > 0) {
            i = static_cast<std::size_t>(atr);
            discarded += atr;
        }
    }
    for (; i < payload.size(); ++i) {
        const std::uint8_t b = payload[i];
        got_.push_back(b);
        const step s = byte(b);
        if (s == step::bad) {
            bad_byte = b;
            return s;
        }
        if (s == step::done) {
            // Counts whatever follows SW2 in the same payload as discarded.
            discarded += static_cast<int>(payload.size() - i - 1);
            response.exchanges = 1;
            return s;
        }
    }
    return step::more;
}

std::optional<card_response> card_client::exchange(std::span<const std::uint8_t> apdu, int le,
                                                   int timeout_ms) {
    t0_exchange x;
    std::string why;
    // The command is validated before any readiness check or I/O, so a bad command never drains
    // stale data or sends anything.
    if (!x.start(apdu, le, why)) {
        fail(why);
        return std::nullopt;
    }
    if (!ready()) {
        return std::nullopt;
    }
    drop_stale();

    // On UDP the channel repeats each packet 20 ms later and drops the copy by its
    // seq; doing the same keeps one lost datagram from costing the exchange.
    const bool twice = p_.channel(id_)->transport == peer_transport::udp;
    const std::int64_t t0 = now_ms();
    if (p_.send_sim_data(id_, apdu, twice) < 0) {
        fail("send to channel " + std::to_string(id_) + ": " + p_.error());
        return std::nullopt;
    }
    // Counts only commands that were actually sent.
    ++exchanges_;

    const std::string who = "channel " + std::to_string(id_);
    const peer_match match = sim_data_of(id_);
    for (;;) {
        // The deadline is fixed from t0, so all packets of one answer share timeout_ms. Once the
        // deadline has passed, left is 0 and the wait becomes a single poll.
        const std::int64_t left = std::max<std::int64_t>(0, t0 + timeout_ms - now_ms());
        auto e = p_.wait_for(match, static_cast<int>(left));
        if (!e) {
            const std::string after = " to " + peer_hex(apdu);
            if (p_.stopped()) {
                fail("stopped while waiting for the answer of " + who + after);
            } else if (x.got().empty()) {
                fail("no answer from " + who + after + " within " + std::to_string(timeout_ms) +
                     " ms");
            } else {
                fail("answer from " + who + after + " incomplete after " +
                     std::to_string(timeout_ms) + " ms: " + peer_hex(x.got()));
            }
            discarded_ += x.discarded;
            return std::nullopt;
        }
        const t0_exchange::step s = x.feed(e->payload);
        if (s == t0_exchange::step::bad) {
            discarded_ += x.discarded;
            fail("answer from " + who + " to " + peer_hex(apdu) + " breaks T=0 at byte " +
                 hex2(x.bad_byte) + ": " + peer_hex(x.got()));
            return std::nullopt;
        }
        if (s == t0_exchange::step::done) {
            discarded_ += x.discarded;
            // rtt_ms runs from just before the send to the status word, while total_ms_ runs from
            // begin().
            card_response r = std::move(x.response);
            r.rtt_ms = now_ms() - t0;
            last_rtt_ms_ = r.rtt_ms;
            total_ms_ = now_ms() - started_ms_;
            return r;
        }
    }
}

std::optional<card_response> card_client::transmit(std::span<const std::uint8_t> apdu, int le,
                                                   int timeout_ms) {
    // begin() here, and not in exchange, lets multi-command operations keep one set of statistics.
    begin();
    return exchange(apdu, le, timeout_ms);
}

std::optional<card_response> card_client::with_response(std::span<const std::uint8_t> apdu, int le,
                                                        int timeout_ms) {
    const std::int64_t t0 = now_ms();
    auto r = exchange(apdu, le, timeout_ms);
    // Each GET RESPONSE reuses the class byte and asks for SW2 bytes; le = -1 makes start take 256
    // when SW2 is 0. Example: 9F 0C leads to A0 C0 00 00 0C, which reads 12 bytes. After eight
    // rounds, r is returned with the waiting status still set.
    for (int round = 0; r && response_waiting(r->sw1) && round < GET_RESPONSE_ROUNDS; ++round) {
        const std::uint8_t get[] = {apdu[0], INS_GET_RESPONSE, 0, 0, r->sw2};
        auto g = exchange(get, -1, timeout_ms);
        if (!g) {
            return std::nullopt;
        }
        // The status word is taken from the latest answer, while data, exchanges and packets
        // accumulate.
        r->sw1 = g->sw1;
        r->sw2 = g->sw2;
        r->data.insert(r->data.end(), g->data.begin(), g->data.end());
        r->exchanges += g->exchanges;
        r->packets += g->packets;
    }
    if (r) {
        // rtt_ms is replaced with the time for the whole chain, measured from before the first
        // command.
        r->rtt_ms = now_ms() - t0;
    }
    return r;
}

std::optional<card_response> card_client::command(std::span<const std::uint8_t> apdu, int le,
                                                  int timeout_ms) {
    begin();
    return with_response(apdu, le, timeout_ms);
}

int card_client::reset() {
    begin();
    // The flag is cleared first, so a failed reset does not make the next wait_atr time from it.
    after_reset_ = false;
    if (!ready()) {
        return -1;
    }
    // Draining before the send keeps an earlier ATR or leftover SIM data from being taken as the
    // answer to this reset.
    drop_stale();
    if (p_.send_reset(id_) < 0) {
        fail("send reset to channel " + std::to_string(id_) + ": " + p_.error());
        return -1;
    }
    after_reset_ = true;
    return 0;
}

std::optional<std::vector<std::uint8_t>> card_client::wait_atr(int timeout_ms) {
    // Right after a successful reset, started_ms_ is kept, so total_ms_ covers the reset. The flag
    // is cleared in every case, so only the first wait after a reset uses it.
    if (!after_reset_) {
        begin();
    }
    after_reset_ = false;
    if (!ready()) {
        return std::nullopt;
    }
    const std::int64_t end = now_ms() + timeout_ms;
    const peer_match match = sim_data_of(id_);
    const std::string who = "channel " + std::to_string(id_);
    std::vector<std::uint8_t> atr;
    for (;;) {
        auto e = p_.wait_for(match, static_cast<int>(std::max<std::int64_t>(0, end - now_ms())));
        if (!e) {
            if (p_.stopped()) {
                fail("stopped while waiting for the answer-to-reset of " + who);
            } else if (atr.empty()) {
                fail("no answer-to-reset from " + who + " within " + std::to_string(timeout_ms) +
                     " ms");
            } else {
                fail("answer-to-reset from " + who + " incomplete after " +
                     std::to_string(timeout_ms) + " ms: " + peer_hex(atr));
            }
            return std::nullopt;
        }
        const auto& data = e->payload;
        // Before an ATR has started, empty payloads and those whose first byte is not 3B or 3F are
        // dropped. An incomplete but valid start (length 0) is kept.
        if (atr.empty() && (data.empty() || atr_length(data) < 0)) {
            discarded_ += static_cast<int>(data.size()); // not the start of one
            continue;
        }
        atr.insert(atr.end(), data.begin(), data.end());
        const int len = atr_length(atr);
        if (len < 0) {
            fail("answer-to-reset from " + who + " is too long: " + peer_hex(atr));
            return std::nullopt;
        }
        if (len > 0) {
            // Bytes after the ATR in the last payload are counted as discarded and cut off; they
            // are not kept for later reads.
            discarded_ += static_cast<int>(atr.size()) - len;
            atr.resize(static_cast<std::size_t>(len));
            atr_info info;
            std::string why;
            // The complete ATR is parsed only as a check (mainly the TCK); the raw bytes are
            // returned, not the atr_info.
            if (!atr_parse(atr, info, why)) {
                fail(who + ": " + why);
                return std::nullopt;
            }
            last_rtt_ms_ = total_ms_ = now_ms() - started_ms_;
            return atr;
        }
    }
}

std::optional<card_response> card_client::select(std::uint16_t fid, int timeout_ms) {
    // P3 = 2 is followed by the FID high byte first, so 0x7F20 is sent as 7F 20. le = 0 because
    // nothing is read back.
    const std::uint8_t cmd[] = {GSM_CLA,
                                INS_SELECT,
                                0,
                                0,
                                2,
                                static_cast<std::uint8_t>(fid >> 8),
                                static_cast<std::uint8_t>(fid & 0xFF)};
    auto r = exchange(cmd, 0, timeout_ms);
    // A response-waiting status counts as success, and the waiting response is not fetched. Any
    // other status except 9000 fails with the status in words.
    if (r && !response_waiting(r->sw1) && r->sw() != 0x9000) {
        fail("SELECT " + hex4(fid) + ": " + status_text(r->sw()));
        return std::nullopt;
    }
    return r;
}

std::optional<std::vector<std::uint8_t>> card_client::read_binary(const char* what, int len,
                                                                  int timeout_ms) {
    // Reads from offset 0 (P1 = P2 = 0), expecting exactly len data bytes.
    const std::uint8_t cmd[] = {GSM_CLA, INS_READ_BINARY, 0, 0, static_cast<std::uint8_t>(len)};
    auto r = exchange(cmd, len, timeout_ms);
    if (!r) {
        return std::nullopt;
    }
    // Any status other than 9000 fails, including when the data already arrived.
    if (r->sw() != 0x9000) {
        fail(std::string("READ BINARY ") + what + ": " + status_text(r->sw()));
        return std::nullopt;
    }
    return std::move(r->data);
}

std::optional<std::string> card_client::read_iccid(int timeout_ms) {
    // One begin() covers all three commands, so exchanges() reports 3 on success and total_ms()
    // spans them all.
    begin();
    // The MF is selected before EF ICCID, and the sequence stops at the first SELECT that fails.
    if (!select(FID_MF, timeout_ms) || !select(FID_EF_ICCID, timeout_ms)) {
        return std::nullopt;
    }
    auto file = read_binary("EF ICCID", ICCID_FILE_LEN, timeout_ms);
    if (!file) {
        return std::nullopt;
    }
    std::string digits = iccid_from_file(*file);
    if (digits.empty()) {
        fail("EF ICCID holds no ICCID: " + peer_hex(*file));
        return std::nullopt;
    }
    return digits;
}

std::optional<std::string> card_client::read_imsi(int timeout_ms) {
    begin();
    // DF GSM is selected before EF IMSI; if either SELECT fails, no read is sent.
    if (!select(FID_DF_GSM, timeout_ms) || !select(FID_EF_IMSI, timeout_ms)) {
        return std::nullopt;
    }
    auto file = read_binary("EF IMSI", IMSI_FILE_LEN, timeout_ms);
    if (!file) {
        return std::nullopt;
    }
    std::string digits = imsi_from_file(*file);
    if (digits.empty()) {
        fail("EF IMSI holds no IMSI: " + peer_hex(*file));
        return std::nullopt;
    }
    return digits;
}

std::optional<gsm_result> card_client::run_gsm(std::span<const std::uint8_t, GSM_RAND_LEN> rand,
                                               int timeout_ms) {
    begin();
    // Only DF GSM is selected; the algorithm command itself follows in with_response.
    if (!select(FID_DF_GSM, timeout_ms)) {
        return std::nullopt;
    }
    // 21 bytes: the header, with P3 = 16, followed by rand copied in at offset 5.
    std::array<std::uint8_t, 5 + GSM_RAND_LEN> cmd{GSM_CLA, INS_RUN_GSM, 0, 0,
                                                   static_cast<std::uint8_t>(GSM_RAND_LEN)};
    std::copy(rand.begin(), rand.end(), cmd.begin() + 5);
    // le = 0 because the data goes to the card; the result bytes come through the GET RESPONSE
    // chain in with_response.
    auto r = with_response(cmd, 0, timeout_ms);
    if (!r) {
        return std::nullopt;
    }
    if (r->sw() != 0x9000) {
        fail("RUN GSM ALGORITHM: " + status_text(r->sw()));
        return std::nullopt;
    }
    // At least 4 + 8 = 12 bytes are required: the first 4 are SRES and the next 8 are Kc. Any
    // further bytes are ignored.
    if (r->data.size() < GSM_SRES_LEN + GSM_KC_LEN) {
        fail("RUN GSM ALGORITHM gave " + std::to_string(r->data.size()) +
             " bytes, not SRES and Kc (12): " + peer_hex(r->data));
        return std::nullopt;
    }
    gsm_result g;
    std::copy_n(r->data.begin(), GSM_SRES_LEN, g.sres.begin());
    std::copy_n(r->data.begin() + GSM_SRES_LEN, GSM_KC_LEN, g.kc.begin());
    return g;
}

} // namespace zel
