// The simulated GSM SIM card, byte for byte: answer-to-reset, PPS, the T=0
// procedure bytes, the files, the algorithm, the status words, and silence
// where a card stays silent.
#include "sim/card.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// A card on a bench with a hand-driven clock.
class bench {
  public:
    explicit bench(int slot = 1, bool mute = false) : card(slot, mute) {}

    // Power up, release reset and take the ATR.
    bytes start() {
        card.set_power(true, t);
        card.set_reset(true, t);
        return drain();
    }
    // Everything the card sends until it falls silent; the clock follows it.
    bytes drain() {
        bytes out;
        for (std::int64_t due; (due = card.next_output_ms()) >= 0;) {
            t = std::max(t, due);
            card.take_output(t, out);
        }
        return out;
    }
    // Bytes in at the current time, then the whole answer.
    bytes xfer(const bytes& in) {
        for (const std::uint8_t b : in)
            card.receive(b, t);
        return drain();
    }
    // A full command of the kind that sends data: header, procedure byte,
    // data, status word. Returns the status word.
    bytes command_in(const bytes& header, const bytes& data) {
        const bytes ack = xfer(header);
        if (ack != bytes{header[1]})
            return ack;
        return xfer(data);
    }
    bytes select(std::uint16_t fid) {
        return command_in({0xA0, 0xA4, 0x00, 0x00, 0x02},
                          {static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)});
    }

    zel::sim_card card;
    std::int64_t t = 100;
};

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const bytes OK = {0x90, 0x00};
const bytes MF_DESC = {0x00, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x09, 0x13, 0x01, 0x01, 0x04, 0x00, 0x83, 0x8A, 0x83, 0x8A};
const bytes DF_GSM_DESC = {0x00, 0x00, 0x02, 0x00, 0x7F, 0x20, 0x02, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x09, 0x13, 0x00, 0x02, 0x04, 0x00, 0x83, 0x8A, 0x83, 0x8A};
const bytes ICCID_DESC = {0x00, 0x00, 0x00, 0x0A, 0x2F, 0xE2, 0x04, 0x00,
                          0x0F, 0xFF, 0xFF, 0x01, 0x02, 0x00, 0x00};
const bytes IMSI_DESC = {0x00, 0x00, 0x00, 0x09, 0x6F, 0x07, 0x04, 0x00,
                         0x14, 0xFF, 0x44, 0x01, 0x02, 0x00, 0x00};
const bytes PLMNSEL_DESC = {0x00, 0x00, 0x00, 0x78, 0x6F, 0x30, 0x04, 0x00,
                            0x11, 0xFF, 0x44, 0x01, 0x02, 0x00, 0x00};

TEST(Card, AnswerToResetIsWellFormedAndTimed) {
    bench b(1);
    // Nothing while unpowered, nor on power-up with reset still asserted, nor
    // for bytes sent meanwhile.
    b.card.set_reset(true, b.t);
    b.card.set_reset(false, b.t);
    b.card.set_power(true, b.t);
    EXPECT_EQ(b.xfer({0xA0, 0xF2, 0x00, 0x00, 0x16}), bytes{});
    EXPECT_EQ(b.card.phase(), zel::card_phase::in_reset);

    const std::int64_t released = b.t;
    b.card.set_reset(true, released);
    EXPECT_EQ(b.card.phase(), zel::card_phase::active);
    EXPECT_EQ(b.card.next_output_ms(), released + zel::CARD_ATR_DELAY_MS);
    bytes early;
    EXPECT_EQ(b.card.take_output(released + zel::CARD_ATR_DELAY_MS - 1, early), 0U);
    const bytes atr = b.drain();
    EXPECT_EQ(
        atr, (bytes{0x3B, 0x99, 0x18, 0x00, 0x11, 0x88, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x01}));
    // 1 ms a byte: the last one 12 ms after the first.
    EXPECT_EQ(b.t, released + zel::CARD_ATR_DELAY_MS + 12);
    EXPECT_EQ(atr, zel::card_atr(1));

    // ISO 7816-3 structure: T0 announces TA1 and TD1 and K historical bytes;
    // TD1 announces nothing more and T=0, so there is no check byte.
    const int k = atr[1] & 0x0F;
    EXPECT_EQ(atr[1] & 0xF0, 0x90);
    EXPECT_EQ(atr[3], 0x00);
    EXPECT_EQ(atr.size(), static_cast<std::size_t>(2 + 2 + k));
    EXPECT_EQ(zel::card_atr(42).back(), 42);

    // Power off before the ATR is due: nothing comes.
    bench c(2);
    c.card.set_power(true, 0);
    c.card.set_reset(true, 0);
    c.card.set_power(false, 1);
    EXPECT_EQ(c.card.next_output_ms(), -1);
    EXPECT_EQ(c.card.phase(), zel::card_phase::unpowered);
    // Power back with reset still released: a card starts only on the edge.
    c.card.set_power(true, 2);
    EXPECT_EQ(c.drain(), bytes{});
    c.card.set_reset(false, 3);
    c.card.set_reset(true, 4);
    EXPECT_EQ(c.drain(), zel::card_atr(2));
}

TEST(Card, PpsRequestsAreEchoed) {
    const struct {
        bytes request;
        bool echoed;
    } cases[] = {
        {{0xFF, 0x00, 0xFF}, true},        {{0xFF, 0x10, 0x11, 0xFE}, true},
        {{0xFF, 0x10, 0x18, 0xF7}, true},  {{0xFF, 0x70, 0x11, 0x00, 0x00, 0x9E}, true},
        {{0xFF, 0x10, 0x11, 0x00}, false}, // wrong check byte
        {{0xFF, 0x01, 0xFE}, false},       // T=1 is not offered
    };
    for (const auto& c : cases) {
        bench b;
        b.start();
        EXPECT_EQ(b.xfer(c.request), c.echoed ? c.request : bytes{})
            << "request of " << c.request.size() << " bytes";
        // Back on the command header either way.
        EXPECT_EQ(b.select(zel::FID_MF), (bytes{0x9F, 0x16}));
    }
}

TEST(Card, SelectAndGetResponseDescribeEachFile) {
    const struct {
        std::uint16_t fid;
        const bytes& desc;
    } files[] = {{zel::FID_MF, MF_DESC},
                 {zel::FID_EF_ICCID, ICCID_DESC},
                 {zel::FID_DF_GSM, DF_GSM_DESC},
                 {zel::FID_EF_IMSI, IMSI_DESC},
                 {zel::FID_EF_PLMNSEL, PLMNSEL_DESC}};
    bench b;
    b.start();
    for (const auto& f : files) {
        const auto len = static_cast<std::uint8_t>(f.desc.size());
        EXPECT_EQ(b.select(f.fid), (bytes{0x9F, len})) << std::hex << f.fid;
        EXPECT_EQ(b.xfer({0xA0, 0xC0, 0x00, 0x00, len}), cat({{0xC0}, f.desc, OK}))
            << std::hex << f.fid;
    }
    // Part of a response may be fetched, again and again.
    b.select(zel::FID_MF);
    EXPECT_EQ(b.xfer({0xA0, 0xC0, 0x00, 0x00, 0x06}),
              (bytes{0xC0, 0x00, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x90, 0x00}));
    EXPECT_EQ(b.xfer({0xA0, 0xC0, 0x00, 0x00, 0x02}), (bytes{0xC0, 0x00, 0x00, 0x90, 0x00}));

    // STATUS shows the current directory, which an EF selection leaves alone.
    b.select(zel::FID_DF_GSM);
    b.select(zel::FID_EF_IMSI);
    EXPECT_EQ(b.xfer({0xA0, 0xF2, 0x00, 0x00, 0x16}), cat({{0xF2}, DF_GSM_DESC, OK}));
    EXPECT_EQ(b.xfer({0xA0, 0xF2, 0x00, 0x00, 0x05}),
              (bytes{0xF2, 0x00, 0x00, 0x02, 0x00, 0x7F, 0x90, 0x00}));
}

TEST(Card, ReadBinaryGivesExactlyTheBytesAsked) {
    const struct {
        int slot;
        bytes iccid;
        bytes imsi;
        const char* iccid_text;
        const char* imsi_text;
    } cards[] = {
        {1,
         {0x98, 0x94, 0x20, 0x00, 0x00, 0x21, 0x43, 0x00, 0x00, 0x91},
         {0x08, 0x09, 0x10, 0x10, 0x21, 0x43, 0x05, 0x00, 0x10},
         "89490200001234000019",
         "001011234500001"},
        {37,
         {0x98, 0x94, 0x20, 0x00, 0x00, 0x21, 0x43, 0x00, 0x30, 0x37},
         {0x08, 0x09, 0x10, 0x10, 0x21, 0x43, 0x05, 0x00, 0x73},
         "89490200001234000373",
         "001011234500037"},
    };
    for (const auto& c : cards) {
        EXPECT_EQ(zel::card_iccid(c.slot), c.iccid_text);
        EXPECT_EQ(zel::card_imsi(c.slot), c.imsi_text);
        EXPECT_EQ(zel::card_iccid_file(c.slot), c.iccid);
        EXPECT_EQ(zel::card_imsi_file(c.slot), c.imsi);

        bench b(c.slot);
        b.start();
        b.select(zel::FID_MF);
        EXPECT_EQ(b.select(zel::FID_EF_ICCID), (bytes{0x9F, 0x0F}));
        EXPECT_EQ(b.xfer({0xA0, 0xB0, 0x00, 0x00, 0x0A}), cat({{0xB0}, c.iccid, OK}));
        EXPECT_EQ(b.xfer({0xA0, 0xB0, 0x00, 0x07, 0x03}),
                  cat({{0xB0}, bytes(c.iccid.begin() + 7, c.iccid.end()), OK}));
        EXPECT_EQ(b.select(zel::FID_DF_GSM), (bytes{0x9F, 0x16}));
        EXPECT_EQ(b.select(zel::FID_EF_IMSI), (bytes{0x9F, 0x0F}));
        EXPECT_EQ(b.xfer({0xA0, 0xB0, 0x00, 0x00, 0x09}), cat({{0xB0}, c.imsi, OK}));
        EXPECT_EQ(b.xfer({0xA0, 0xB0, 0x00, 0x00, 0x01}), (bytes{0xB0, 0x08, 0x90, 0x00}));
    }
}

TEST(Card, RunGsmAlgorithmWorksSlowlyThenAnswersThroughGetResponse) {
    // The documented function: SRES and Kc are the first 12 bytes of
    // MD5(Ki || RAND), Ki byte i = 16 * i + slot.
    const bytes rand1 = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                         0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    const auto r1 = zel::card_gsm_algorithm(1, std::span<const std::uint8_t, 16>(rand1.data(), 16));
    EXPECT_EQ(bytes(r1.begin(), r1.end()),
              (bytes{0x0f, 0x03, 0xce, 0x0f, 0x6d, 0x22, 0xfc, 0x42, 0x03, 0xdd, 0xa2, 0xef}));
    const bytes rand37(16, 0xFF);
    const auto r37 =
        zel::card_gsm_algorithm(37, std::span<const std::uint8_t, 16>(rand37.data(), 16));
    EXPECT_EQ(bytes(r37.begin(), r37.end()),
              (bytes{0xf7, 0xc5, 0xbf, 0x9c, 0x10, 0xa3, 0x35, 0x6e, 0xe6, 0x85, 0x02, 0xe8}));

    bench b(1);
    b.start();
    b.select(zel::FID_DF_GSM);
    EXPECT_EQ(b.xfer({0xA0, 0x88, 0x00, 0x00, 0x10}), bytes{0x88});

    // The RAND in; a NULL byte first, then 9F 0C, with no 30 ms pause.
    const std::int64_t t0 = b.t;
    for (const std::uint8_t x : rand1)
        b.card.receive(x, t0);
    bytes out;
    EXPECT_EQ(b.card.next_output_ms(), t0 + zel::CARD_SLOW_MS);
    b.card.take_output(t0 + zel::CARD_SLOW_MS, out);
    EXPECT_EQ(out, bytes{0x60});
    EXPECT_EQ(b.card.next_output_ms(), t0 + 2 * zel::CARD_SLOW_MS);
    EXPECT_LT(zel::CARD_SLOW_MS, 30);
    EXPECT_EQ(b.drain(), (bytes{0x9F, 0x0C}));

    EXPECT_EQ(b.xfer({0xA0, 0xC0, 0x00, 0x00, 0x0C}),
              cat({{0xC0}, bytes(r1.begin(), r1.end()), OK}));
}

TEST(Card, ErrorsAsAGsmCardGivesThem) {
    const bytes sel_iccid_hdr = {0xA0, 0xA4, 0x00, 0x00, 0x02};
    const struct {
        const char* what;
        std::uint16_t before; // file selected first (0: none)
        bytes header;
        bytes data; // sent after the procedure byte, if one comes
        bytes sw;
    } cases[] = {
        {"class", 0, {0xA1, 0xA4, 0x00, 0x00, 0x02}, {}, {0x6E, 0x00}},
        {"class 00", 0, {0x00, 0xB0, 0x00, 0x00, 0x01}, {}, {0x6E, 0x00}},
        {"instruction", 0, {0xA0, 0x12, 0x00, 0x00, 0x00}, {}, {0x6D, 0x00}},
        {"update without EF", 0, {0xA0, 0xD6, 0x00, 0x00, 0x01}, {}, {0x94, 0x00}},
        {"update imsi", zel::FID_EF_IMSI, {0xA0, 0xD6, 0x00, 0x00, 0x01}, {}, {0x98, 0x04}},
        {"update at end", zel::FID_EF_PLMNSEL, {0xA0, 0xD6, 0x00, 0x78, 0x01}, {}, {0x6B, 0x00}},
        {"update past end", zel::FID_EF_PLMNSEL, {0xA0, 0xD6, 0x00, 0x70, 0x09}, {}, {0x67, 0x00}},
        {"update nothing", zel::FID_EF_PLMNSEL, {0xA0, 0xD6, 0x00, 0x00, 0x00}, {}, {0x67, 0x00}},
        {"select p1", 0, {0xA0, 0xA4, 0x01, 0x00, 0x02}, {}, {0x6B, 0x00}},
        {"select p3", 0, {0xA0, 0xA4, 0x00, 0x00, 0x03}, {}, {0x67, 0x00}},
        {"gsm algorithm p2", 0, {0xA0, 0x88, 0x00, 0x01, 0x10}, {}, {0x6B, 0x00}},
        {"gsm algorithm p3", 0, {0xA0, 0x88, 0x00, 0x00, 0x08}, {}, {0x67, 0x00}},
        {"no such file", 0, sel_iccid_hdr, {0x12, 0x34}, {0x94, 0x04}},
        {"imsi from MF", zel::FID_MF, sel_iccid_hdr, {0x6F, 0x07}, {0x94, 0x04}},
        {"iccid from DF GSM", zel::FID_DF_GSM, sel_iccid_hdr, {0x2F, 0xE2}, {0x94, 0x04}},
        {"read without EF", zel::FID_MF, {0xA0, 0xB0, 0x00, 0x00, 0x01}, {}, {0x94, 0x00}},
        {"read at end", zel::FID_EF_ICCID, {0xA0, 0xB0, 0x00, 0x0A, 0x01}, {}, {0x6B, 0x00}},
        {"read far", zel::FID_EF_ICCID, {0xA0, 0xB0, 0x01, 0x00, 0x01}, {}, {0x6B, 0x00}},
        {"read too long", zel::FID_EF_ICCID, {0xA0, 0xB0, 0x00, 0x00, 0x0B}, {}, {0x67, 0x00}},
        {"read past end", zel::FID_EF_ICCID, {0xA0, 0xB0, 0x00, 0x05, 0x06}, {}, {0x67, 0x00}},
        {"read 256", zel::FID_EF_ICCID, {0xA0, 0xB0, 0x00, 0x00, 0x00}, {}, {0x67, 0x00}},
        {"get response p1", zel::FID_MF, {0xA0, 0xC0, 0x01, 0x00, 0x16}, {}, {0x6B, 0x00}},
        {"get response long", zel::FID_MF, {0xA0, 0xC0, 0x00, 0x00, 0x17}, {}, {0x67, 0x00}},
        {"nothing to get", 0, {0xA0, 0xC0, 0x00, 0x00, 0x16}, {}, {0x6F, 0x00}},
        {"status long", 0, {0xA0, 0xF2, 0x00, 0x00, 0x17}, {}, {0x67, 0x00}},
        {"status p2", 0, {0xA0, 0xF2, 0x00, 0x01, 0x16}, {}, {0x6B, 0x00}},
    };
    for (const auto& c : cases) {
        bench b;
        b.start();
        if (c.before == zel::FID_EF_ICCID)
            b.select(zel::FID_MF);
        if (c.before == zel::FID_EF_IMSI || c.before == zel::FID_EF_PLMNSEL)
            b.select(zel::FID_DF_GSM);
        if (c.before != 0) {
            ASSERT_EQ(b.select(c.before)[0], 0x9F) << c.what;
        }
        EXPECT_EQ(c.data.empty() ? b.xfer(c.header) : b.command_in(c.header, c.data), c.sw)
            << c.what;
    }

    // A response waits only until the next other command; a failed SELECT
    // keeps the selection.
    bench b;
    b.start();
    b.select(zel::FID_MF);
    EXPECT_EQ(b.select(zel::FID_EF_ICCID), (bytes{0x9F, 0x0F}));
    EXPECT_EQ(b.select(0x6F07), (bytes{0x94, 0x04}));
    EXPECT_EQ(b.xfer({0xA0, 0xC0, 0x00, 0x00, 0x0F}), (bytes{0x6F, 0x00}));
    EXPECT_EQ(b.xfer({0xA0, 0xB0, 0x00, 0x09, 0x01}), (bytes{0xB0, 0x91, 0x90, 0x00}));
}

TEST(Card, UpdateBinaryWritesWhatReadBinaryGivesAcrossPowerCycles) {
    bench b(2);
    b.start();
    b.select(zel::FID_DF_GSM);
    EXPECT_EQ(b.select(zel::FID_EF_PLMNSEL), (bytes{0x9F, 0x0F}));
    EXPECT_EQ(b.xfer({0xA0, 0xB0, 0x00, 0x00, 0x78}), cat({{0xB0}, bytes(120, 0xFF), OK}));
    bytes data(100);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(b.command_in({0xA0, 0xD6, 0x00, 0x0A, 0x64}, data), OK);
    EXPECT_EQ(b.command_in({0xA0, 0xD6, 0x00, 0x77, 0x01}, {0x5A}), OK); // the last byte alone

    b.card.set_power(false, b.t);
    b.card.set_reset(false, b.t);
    b.start();
    b.select(zel::FID_DF_GSM);
    b.select(zel::FID_EF_PLMNSEL);
    const bytes want = cat({bytes(10, 0xFF), data, bytes(9, 0xFF), {0x5A}});
    EXPECT_EQ(b.xfer({0xA0, 0xB0, 0x00, 0x00, 0x78}), cat({{0xB0}, want, OK}));
    // Another card of the same slot number has a file of its own.
    bench other(2);
    other.start();
    other.select(zel::FID_DF_GSM);
    other.select(zel::FID_EF_PLMNSEL);
    EXPECT_EQ(other.xfer({0xA0, 0xB0, 0x00, 0x14, 0x01}), (bytes{0xB0, 0xFF, 0x90, 0x00}));
}

// A delayed card: the procedure byte that asks for a command's data still
// comes at once; every final answer comes the delay later.
TEST(Card, DelayHoldsBackEachFinalAnswer) {
    constexpr std::int64_t D = 6000;
    const struct {
        const char* what;
        bytes header;
        bytes data;         // after the procedure byte
        std::int64_t after; // from the last byte in to the final answer's first byte
        bytes answer;
    } cases[] = {
        {"select", {0xA0, 0xA4, 0x00, 0x00, 0x02}, {0x7F, 0x20}, zel::CARD_TURNAROUND_MS + D,
         {0x9F, 0x16}},
        {"status", {0xA0, 0xF2, 0x00, 0x00, 0x02}, {}, zel::CARD_TURNAROUND_MS + D,
         {0xF2, 0x00, 0x00, 0x90, 0x00}},
        {"error", {0xA0, 0x12, 0x00, 0x00, 0x00}, {}, zel::CARD_TURNAROUND_MS + D, {0x6D, 0x00}},
        {"gsm", {0xA0, 0x88, 0x00, 0x00, 0x10}, bytes(16, 0x11), zel::CARD_SLOW_MS + D,
         {0x60, 0x9F, 0x0C}},
    };
    for (const auto& c : cases) {
        bench b;
        b.start();
        b.card.set_delay(D);
        if (!c.data.empty()) {
            for (const std::uint8_t x : c.header)
                b.card.receive(x, b.t);
            EXPECT_EQ(b.card.next_output_ms(), b.t + zel::CARD_TURNAROUND_MS) << c.what;
            EXPECT_EQ(b.drain(), bytes{c.header[1]}) << c.what;
        }
        const std::int64_t t0 = b.t;
        for (const std::uint8_t x : c.data.empty() ? c.header : c.data)
            b.card.receive(x, t0);
        EXPECT_EQ(b.card.next_output_ms(), t0 + c.after) << c.what;
        EXPECT_EQ(b.drain(), c.answer) << c.what;
    }
    // Delay 0: at once again.
    bench b;
    b.start();
    b.card.set_delay(D);
    b.card.set_delay(0);
    for (const std::uint8_t x : bytes{0xA0, 0xF2, 0x00, 0x00, 0x02})
        b.card.receive(x, b.t);
    EXPECT_EQ(b.card.next_output_ms(), b.t + zel::CARD_TURNAROUND_MS);
}

TEST(Card, ResetStartsAfresh) {
    bench b(3);
    b.start();
    b.select(zel::FID_DF_GSM);
    EXPECT_EQ(b.xfer({0xA0, 0xA4, 0x00, 0x00, 0x02}), bytes{0xA4});
    // Reset in the middle of a command: the half-received command is gone,
    // and so is the selection and the waiting response.
    b.card.set_reset(false, b.t);
    EXPECT_EQ(b.xfer({0x6F, 0x07}), bytes{});
    b.card.set_reset(true, b.t);
    EXPECT_EQ(b.drain(), zel::card_atr(3));
    EXPECT_EQ(b.xfer({0xA0, 0xC0, 0x00, 0x00, 0x16}), (bytes{0x6F, 0x00}));
    EXPECT_EQ(b.xfer({0xA0, 0xF2, 0x00, 0x00, 0x16}), cat({{0xF2}, MF_DESC, OK}));
}

TEST(Card, MuteCardNeverAnswers) {
    bench b(4, true);
    EXPECT_EQ(b.start(), bytes{});
    EXPECT_EQ(b.card.phase(), zel::card_phase::active);
    EXPECT_EQ(b.xfer({0xFF, 0x00, 0xFF}), bytes{});
    EXPECT_EQ(b.xfer({0xA0, 0xA4, 0x00, 0x00, 0x02}), bytes{});
    EXPECT_EQ(b.xfer({0xA1, 0x00, 0x00, 0x00, 0x00}), bytes{});
}

} // namespace
