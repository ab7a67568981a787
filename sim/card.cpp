/*
 * Simulates a GSM SIM card speaking T=0 over a byte stream. receive takes the terminal's bytes one
 * at a time and collects a PPS request, a 5-byte command header or the data a command asked for.
 * Answers are queued with a due time in out_; the caller drains what is due with take_output and
 * can sleep until next_output_ms. Power and reset edges drive the phase: only releasing reset
 * while powered activates the card and queues its ATR, while dropping power or asserting reset
 * clears the pending bytes, the response and the file selection. Identity (ATR, Ki, ICCID, IMSI)
 * is derived from the slot number, and RUN GSM ALGORITHM's SRES and Kc come from MD5 over Ki and
 * RAND.
 */
#include "sim/card.h"

#include "runtime/md5.h"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace zel {
namespace {

// Procedure byte the card sends while it is still working, so the terminal keeps waiting; only RUN
// GSM ALGORITHM sends it.
inline constexpr std::uint8_t NULL_BYTE = 0x60;
// A 0xFF that arrives while no header byte is buffered always starts a PPS request and is never
// taken as a class byte.
inline constexpr std::uint8_t PPSS = 0xFF;

// Size of a directory's and of an EF's description.
inline constexpr std::uint8_t DIR_DESC_LEN = 22;
// Byte 12 of each description holds the length of what follows its first 13 bytes: 22 - 13 = 9 for
// a directory and 15 - 13 = 2 for an EF.
inline constexpr std::uint8_t EF_DESC_LEN = 15;
// Byte 14 of a directory's description: clock stop allowed, 13/8 MHz for the
// algorithm, 3 V card (so not a 5 V only card).
inline constexpr std::uint8_t FILE_CHARACTERISTICS = 0x13;

// Only MF and DF GSM count as directories; selecting either clears the current EF, while selecting
// an EF keeps the current directory.
constexpr bool is_directory(std::uint16_t fid) {
    return fid == FID_MF || fid == FID_DF_GSM;
}

// Digits in the nibble order of GSM files: first digit in the low nibble.
// An odd count is padded with F. lead (when not 0) is a nibble put first.
std::vector<std::uint8_t> swapped_bcd(const std::string& digits, std::uint8_t lead = 0) {
    // Example: "12345" gives the nibbles 1 2 3 4 5 F and the bytes 0x21 0x43 0xF5; with lead 9,
    // "123" gives the nibbles 9 1 2 3 and the bytes 0x19 0x32.
    std::vector<std::uint8_t> nibbles;
    if (lead != 0)
        nibbles.push_back(lead);
    for (const char c : digits)
        nibbles.push_back(static_cast<std::uint8_t>(c - '0'));
    if (nibbles.size() % 2 != 0)
        nibbles.push_back(0xF);
    std::vector<std::uint8_t> out(nibbles.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(nibbles[2 * i + 1] << 4 | nibbles[2 * i]);
    return out;
}

// Walking from the right, every other digit is doubled, starting with the rightmost, and 9 is
// taken off any doubled digit over 9. Example: the payload "12" sums 1 + 2*2 = 5, so the check
// digit is '5'. The outer % 10 turns a sum of 30 into '0' rather than 10.
char luhn_digit(const std::string& payload) {
    int sum = 0;
    bool twice = true; // the rightmost payload digit is doubled
    for (auto it = payload.rbegin(); it != payload.rend(); ++it) {
        int d = *it - '0';
        if (twice) {
            d *= 2;
            if (d > 9)
                d -= 9;
        }
        sum += d;
        twice = !twice;
    }
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// Slot 7 gives "0007", so ICCID and IMSI keep a fixed length for slots up to 9999.
std::string four_digits(int slot) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d", slot % 10000);
    return buf;
}

} // namespace

// Fixed bytes followed by the slot number, truncated to 8 bits, so the ATRs of different slots
// differ only in the last byte; slot 3 ends in 0x03.
std::vector<std::uint8_t> card_atr(int slot) {
    return {0x3B,
            0x99,
            0x18,
            0x00,
            0x11,
            0x88,
            0x22,
            0x33,
            0x44,
            0x55,
            0x66,
            0x77,
            static_cast<std::uint8_t>(slot)};
}

// Each byte is truncated to 8 bits: slot 1 gives 0x01, 0x11, 0x21 and so on.
std::array<std::uint8_t, CARD_KI_LEN> card_ki(int slot) {
    std::array<std::uint8_t, CARD_KI_LEN> ki{};
    for (std::size_t i = 0; i < ki.size(); ++i)
        ki[i] = static_cast<std::uint8_t>(16 * i + static_cast<unsigned>(slot));
    return ki;
}

// 15 fixed digits, 4 slot digits and a Luhn check digit make 20 digits. Slot 1 gives
// 8949020000123400001 followed by its check digit.
std::string card_iccid(int slot) {
    std::string iccid = "894902000012340";
    iccid.append(four_digits(slot));
    iccid.push_back(luhn_digit(iccid));
    return iccid;
}

// 11 fixed digits plus 4 slot digits make 15; slot 12 gives 001011234500012.
std::string card_imsi(int slot) {
    std::string imsi = "00101123450";
    imsi.append(four_digits(slot));
    return imsi;
}

// The 20 digits pack into 10 bytes with no F padding.
std::vector<std::uint8_t> card_iccid_file(int slot) {
    return swapped_bcd(card_iccid(slot));
}

std::vector<std::uint8_t> card_imsi_file(int slot) {
    // Length byte, then the parity nibble 9 (odd number of digits) in front of
    // the digits.
    std::vector<std::uint8_t> out = swapped_bcd(card_imsi(slot), 0x9);
    // The 9 nibble and the 15 digits make 16 nibbles, which is 8 bytes; with the length byte in
    // front the file is 9 bytes.
    out.insert(out.begin(), static_cast<std::uint8_t>(out.size()));
    return out;
}

// Ki is followed by RAND in one buffer, and the first SRES+Kc bytes of its MD5 digest are kept;
// SRES comes first, then Kc.
std::array<std::uint8_t, CARD_SRES_LEN + CARD_KC_LEN>
card_gsm_algorithm(int slot, std::span<const std::uint8_t, CARD_RAND_LEN> rand) {
    std::array<std::uint8_t, CARD_KI_LEN + CARD_RAND_LEN> in{};
    const auto ki = card_ki(slot);
    std::copy(ki.begin(), ki.end(), in.begin());
    std::copy(rand.begin(), rand.end(), in.begin() + CARD_KI_LEN);
    std::array<std::uint8_t, MD5_DIGEST_LEN> digest{};
    md5_digest(in, digest);
    std::array<std::uint8_t, CARD_SRES_LEN + CARD_KC_LEN> out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

sim_card::sim_card(int slot, bool mute) : slot_(slot), mute_(mute) {}

// Only an edge of reset can set active_, so a card whose reset was released before power came on
// reads in_reset until reset is asserted and released again.
card_phase sim_card::phase() const {
    if (!powered_)
        return card_phase::unpowered;
    return active_ ? card_phase::active : card_phase::in_reset;
}

// Bytes already queued but not yet due are dropped, so no stale ATR or answer goes out after power
// or reset falls. The contents of EF PLMNSEL are kept.
void sim_card::deactivate() {
    active_ = false;
    mode_ = rx_mode::header;
    rx_.clear();
    rx_want_ = 0;
    current_df_ = FID_MF;
    current_ef_ = 0;
    response_.clear();
    out_.clear();
}

// Only changes count; repeating a level does nothing. Powering on alone never starts the card: if
// reset is already released, set_reset(true) returns early and the card stays in reset.
void sim_card::set_power(bool on, std::int64_t) {
    if (on == powered_)
        return;
    powered_ = on;
    if (!on)
        deactivate();
}

// Asserting reset deactivates the card even while it is powered, and the state is cleared before
// the return.
void sim_card::set_reset(bool released, std::int64_t now_ms) {
    if (released == released_)
        return;
    released_ = released;
    if (!released) {
        deactivate();
        return;
    }
    // A card only starts on the rising edge of reset while it is supplied.
    if (!powered_)
        return;
    // A mute card becomes active but sends no ATR, and receive drops everything it is sent.
    active_ = true;
    if (!mute_)
        send(card_atr(slot_), now_ms + CARD_ATR_DELAY_MS);
}

// Bytes go out one every CARD_BYTE_MS, never before earliest_ms and never sooner than one byte
// time after the last byte already queued, so answers line up in order. Example: with the last
// queued byte due at 100, a call for 90 starts at 100 + CARD_BYTE_MS.
void sim_card::send(std::span<const std::uint8_t> bytes, std::int64_t earliest_ms) {
    std::int64_t t = earliest_ms;
    if (!out_.empty())
        t = std::max(t, out_.back().first + CARD_BYTE_MS);
    for (const std::uint8_t b : bytes) {
        out_.emplace_back(t, b);
        t += CARD_BYTE_MS;
    }
}

// Status words wait the turnaround plus the delay set for this card.
void sim_card::send_sw(std::uint8_t sw1, std::uint8_t sw2, std::int64_t now_ms) {
    const std::array<std::uint8_t, 2> sw{sw1, sw2};
    send(sw, now_ms + CARD_TURNAROUND_MS + delay_ms_);
}

// Appends every byte due at or before now_ms, in queue order, to out without clearing it, and
// returns how many were moved.
std::size_t sim_card::take_output(std::int64_t now_ms, std::vector<std::uint8_t>& out) {
    std::size_t n = 0;
    while (!out_.empty() && out_.front().first <= now_ms) {
        out.push_back(out_.front().second);
        out_.pop_front();
        ++n;
    }
    return n;
}

std::int64_t sim_card::next_output_ms() const {
    return out_.empty() ? -1 : out_.front().first;
}

// Bytes that arrive before activation are lost rather than buffered.
void sim_card::receive(std::uint8_t byte, std::int64_t now_ms) {
    if (!active_ || mute_)
        return;
    if (mode_ == rx_mode::header && rx_.empty() && byte == PPSS) {
        mode_ = rx_mode::pps;
        rx_want_ = 2; // PPSS and PPS0 tell the length
    }
    rx_.push_back(byte);
    // Each of bits 4-6 of PPS0 announces one more parameter byte; PPSS, PPS0 and the check byte
    // make 3 plus that count. Example: PPS0 0x10 asks for 4 bytes in all.
    if (mode_ == rx_mode::pps && rx_.size() == 2)
        rx_want_ = 3 + static_cast<std::size_t>(std::popcount(static_cast<unsigned>(byte & 0x70)));
    if (mode_ == rx_mode::header && rx_.size() == header_.size()) {
        std::copy(rx_.begin(), rx_.end(), header_.begin());
        rx_.clear();
        on_header(now_ms);
    } else if (mode_ == rx_mode::pps && rx_.size() == rx_want_) {
        on_pps(now_ms);
    } else if (mode_ == rx_mode::data && rx_.size() == rx_want_) {
        on_data(now_ms);
    }
}

// PPSS through the check byte XOR to zero when the check is right; an accepted request is echoed
// back unchanged as the answer.
void sim_card::on_pps(std::int64_t now_ms) {
    std::uint8_t check = 0;
    for (const std::uint8_t b : rx_)
        check ^= b;
    // Only T=0 is offered; a request for anything else, or one whose check
    // byte is wrong, gets no answer.
    if (check == 0 && (rx_[1] & 0x0F) == 0)
        send(rx_, now_ms + CARD_TURNAROUND_MS);
    rx_.clear();
    mode_ = rx_mode::header;
}

void sim_card::send_read(std::span<const std::uint8_t> data, std::int64_t now_ms) {
    // The INS byte goes first as the procedure byte, so the data follows at once, then 90 00.
    std::vector<std::uint8_t> answer{header_[1]};
    answer.insert(answer.end(), data.begin(), data.end());
    answer.push_back(0x90);
    answer.push_back(0x00);
    send(answer, now_ms + CARD_TURNAROUND_MS + delay_ms_);
}

void sim_card::on_header(std::int64_t now_ms) {
    // Any command other than a GSM-class GET RESPONSE discards the pending response, so GET
    // RESPONSE must directly follow the command that produced it.
    const auto [cla, ins, p1, p2, p3] = header_;
    if (!(cla == CARD_CLA_GSM && ins == INS_GET_RESPONSE))
        response_.clear();
    if (cla != CARD_CLA_GSM)
        return send_sw(0x6E, 0x00, now_ms);
    const std::size_t le = p3 == 0 ? 256 : p3; // outgoing length, 0 meaning 256
    const bool p12_zero = p1 == 0 && p2 == 0;
    std::vector<std::uint8_t> data;
    switch (ins) {
    case INS_SELECT:
    // A valid header is acknowledged with the INS byte, and the card switches to data mode to
    // collect 2 bytes (a file ID) or CARD_RAND_LEN bytes (RAND). The status word only follows in
    // on_data.
    case INS_RUN_GSM_ALGORITHM: {
        if (!p12_zero)
            return send_sw(0x6B, 0x00, now_ms);
        const std::size_t want = ins == INS_SELECT ? 2 : CARD_RAND_LEN;
        if (p3 != want)
            return send_sw(0x67, 0x00, now_ms);
        mode_ = rx_mode::data;
        rx_want_ = want;
        const std::array<std::uint8_t, 1> ack{ins};
        return send(ack, now_ms + CARD_TURNAROUND_MS);
    }
    case INS_UPDATE_BINARY: {
        if (current_ef_ == 0)
            return send_sw(0x94, 0x00, now_ms);
        if (current_ef_ != FID_EF_PLMNSEL)
            return send_sw(0x98, 0x04, now_ms);
        // P1 and P2 form the offset, and here P3 0 means no bytes and is refused. A write must end
        // inside the file: with the 120 bytes of EF 6F30, offset 100 with P3 20 fits exactly,
        // while P3 21 gets 67 00.
        const std::size_t offset = static_cast<std::size_t>(p1) << 8 | p2;
        if (offset >= plmnsel_.size())
            return send_sw(0x6B, 0x00, now_ms);
        if (p3 == 0 || offset + p3 > plmnsel_.size())
            return send_sw(0x67, 0x00, now_ms);
        mode_ = rx_mode::data;
        rx_want_ = p3;
        const std::array<std::uint8_t, 1> ack{ins};
        return send(ack, now_ms + CARD_TURNAROUND_MS);
    }
    // Only the first le bytes are sent and response_ is kept, so a shorter GET RESPONSE can be
    // repeated.
    case INS_GET_RESPONSE:
        if (!p12_zero)
            return send_sw(0x6B, 0x00, now_ms);
        if (response_.empty())
            return send_sw(0x6F, 0x00, now_ms);
        if (le > response_.size())
            return send_sw(0x67, 0x00, now_ms);
        return send_read(std::span(response_).first(le), now_ms);
    // P3 0 means 256, which is more than the 22-byte description, so it is refused with 67 00.
    case INS_STATUS:
        if (!p12_zero)
            return send_sw(0x6B, 0x00, now_ms);
        data = describe(current_df_);
        if (le > data.size())
            return send_sw(0x67, 0x00, now_ms);
        return send_read(std::span(data).first(le), now_ms);
    // The read must end within the file, so P3 0 (256 bytes) is refused unless the file holds 256
    // bytes past the offset.
    case INS_READ_BINARY: {
        if (current_ef_ == 0)
            return send_sw(0x94, 0x00, now_ms);
        data = contents(current_ef_);
        const std::size_t offset = static_cast<std::size_t>(p1) << 8 | p2;
        if (offset >= data.size())
            return send_sw(0x6B, 0x00, now_ms);
        if (offset + le > data.size())
            return send_sw(0x67, 0x00, now_ms);
        return send_read(std::span(data).subspan(offset, le), now_ms);
    }
    default:
        return send_sw(0x6D, 0x00, now_ms);
    }
}

// Header mode is restored first, so the next byte starts a new command whichever branch returns.
void sim_card::on_data(std::int64_t now_ms) {
    mode_ = rx_mode::header;
    // A moved-from vector is valid but unspecified, hence the clear on the next line.
    const std::vector<std::uint8_t> data = std::move(rx_);
    rx_.clear();
    if (header_[1] == INS_SELECT) {
        // The file ID arrives high byte first.
        const auto fid = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
        if (!selectable(fid))
            return send_sw(0x94, 0x04, now_ms);
        if (is_directory(fid)) {
            current_df_ = fid;
            current_ef_ = 0;
        } else {
            current_ef_ = fid;
        }
        // The description is kept for GET RESPONSE and its length is announced in the status: 9F
        // 0F (15 bytes) for an EF, 9F 16 (22 bytes) for a directory.
        response_ = describe(fid);
        return send_sw(0x9F, static_cast<std::uint8_t>(response_.size()), now_ms);
    }
    if (header_[1] == INS_UPDATE_BINARY) {
        const std::size_t offset = static_cast<std::size_t>(header_[2]) << 8 | header_[3];
        // The header already checked that offset + P3 fits, and data holds exactly P3 bytes.
        std::copy(data.begin(), data.end(), plmnsel_.begin() + static_cast<std::ptrdiff_t>(offset));
        return send_sw(0x90, 0x00, now_ms);
    }
    // RUN GSM ALGORITHM: works a while, shows it is alive with a NULL byte,
    // then reports the 12 bytes of SRES and Kc.
    const auto result = card_gsm_algorithm(
        slot_, std::span<const std::uint8_t, CARD_RAND_LEN>(data.data(), CARD_RAND_LEN));
    // With CARD_SLOW_MS as the interval, the NULL byte is due after one interval and 9F 0C after
    // two (plus the delay); GET RESPONSE with P3 0x0C then returns SRES and Kc.
    response_.assign(result.begin(), result.end());
    const std::array<std::uint8_t, 1> null{NULL_BYTE};
    send(null, now_ms + CARD_SLOW_MS + delay_ms_);
    const std::array<std::uint8_t, 2> sw{0x9F, static_cast<std::uint8_t>(result.size())};
    send(sw, now_ms + 2 * CARD_SLOW_MS + delay_ms_);
}

// ICCID can be selected only while the MF is current, IMSI and PLMNSEL only while DF GSM is
// current; the two directories can be selected from anywhere.
bool sim_card::selectable(std::uint16_t fid) const {
    switch (fid) {
    case FID_MF:
    case FID_DF_GSM:
        return true;
    case FID_EF_ICCID:
        return current_df_ == FID_MF;
    case FID_EF_IMSI:
    case FID_EF_PLMNSEL:
        return current_df_ == FID_DF_GSM;
    default:
        return false;
    }
}

// Unknown IDs give an empty file. ICCID and IMSI are rebuilt from the slot on each call.
std::vector<std::uint8_t> sim_card::contents(std::uint16_t fid) const {
    if (fid == FID_EF_ICCID)
        return card_iccid_file(slot_);
    if (fid == FID_EF_IMSI)
        return card_imsi_file(slot_);
    if (fid == FID_EF_PLMNSEL)
        return plmnsel_;
    return {};
}

// Bytes 2-3 hold the free memory (directory) or the file size (EF), bytes 4-5 the file ID and byte
// 6 the type. An EF's size comes from contents, so ICCID reports 10 bytes and IMSI 9.
std::vector<std::uint8_t> sim_card::describe(std::uint16_t fid) const {
    const auto hi = static_cast<std::uint8_t>(fid >> 8);
    const auto lo = static_cast<std::uint8_t>(fid & 0xFF);
    if (is_directory(fid)) {
        const bool mf = fid == FID_MF;
        return {0x00,
                0x00,
                static_cast<std::uint8_t>(mf ? 0x04 : 0x02), // free memory: 1024 / 512 bytes
                0x00,
                hi,
                lo,
                static_cast<std::uint8_t>(mf ? 0x01 : 0x02), // type: MF / DF
                0x00,
                0x00,
                0x00,
                0x00,
                0x00,
                DIR_DESC_LEN - 13, // length of the GSM data that follows
                FILE_CHARACTERISTICS,
                static_cast<std::uint8_t>(mf ? 1 : 0), // child DFs
                static_cast<std::uint8_t>(mf ? 1 : 2), // child EFs
                0x04,                                  // CHVs, unblock CHVs, admin codes
                0x00,
                0x83,  // CHV1 initialised, 3 tries left
                0x8A,  // UNBLOCK CHV1, 10 tries
                0x83,  // CHV2
                0x8A}; // UNBLOCK CHV2
    }
    const auto size = static_cast<std::uint16_t>(contents(fid).size());
    const bool iccid = fid == FID_EF_ICCID;
    // Access conditions: read ALW / CHV1, update NEV / ADM / CHV1.
    const std::uint8_t read_update = iccid ? 0x0F : fid == FID_EF_PLMNSEL ? 0x11 : 0x14;
    return {0x00,
            0x00,
            static_cast<std::uint8_t>(size >> 8),
            static_cast<std::uint8_t>(size & 0xFF),
            hi,
            lo,
            0x04, // EF
            0x00,
            read_update,
            0xFF,                                           // increase NEV
            static_cast<std::uint8_t>(iccid ? 0xFF : 0x44), // rehabilitate, invalidate
            0x01,                                           // not invalidated
            EF_DESC_LEN - 13,                               // length of what follows
            0x00,                                           // transparent
            0x00};                                          // no records
}

} // namespace zel
