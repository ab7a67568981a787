// The pure pieces of the PC/SC bridge and the reader slot: the vpcd message
// parser, the APDU to T=0 mapping, the instruction direction table, the T=0
// card side of a reader slot, and the --pcsc argument.
#include "peer/card_client.h"
#include "peer/vpcd.h"
#include "peer/vpcd_bridge.h"
#include "sim/pcsc_slot.h"
#include "sim/t0_ins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

bytes hex(const std::string& text) {
    bytes out;
    EXPECT_TRUE(zel::peer_parse_hex(text, out)) << text;
    return out;
}

TEST(VpcdParse, SplitsWholeMessagesAndKeepsTheRest) {
    // power off, power on, reset, ATR request, unknown control, empty, APDU, then half a message
    const bytes in = hex("000100"
                         "000101"
                         "000102"
                         "000104"
                         "000107"
                         "0000"
                         "0005a0a4000002"
                         "000a00");
    std::vector<zel::vpcd_message> msgs;
    const std::size_t used = zel::vpcd_parse(in, msgs);
    EXPECT_EQ(used, in.size() - 3);
    const zel::vpcd_kind want[] = {zel::vpcd_kind::power_off, zel::vpcd_kind::power_on,
                                   zel::vpcd_kind::reset,     zel::vpcd_kind::atr,
                                   zel::vpcd_kind::unknown,   zel::vpcd_kind::empty,
                                   zel::vpcd_kind::apdu};
    ASSERT_EQ(msgs.size(), std::size(want));
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(msgs[i].kind, want[i]) << i;
    }
    EXPECT_EQ(msgs.back().bytes, hex("a0a4000002"));
}

TEST(VpcdParse, ByteByByteGivesTheSameMessages) {
    const bytes all = hex("000104"
                          "0007a0a40000027f20");
    bytes buf;
    std::vector<zel::vpcd_message> msgs;
    for (const std::uint8_t b : all) {
        buf.push_back(b);
        buf.erase(buf.begin(),
                  buf.begin() + static_cast<std::ptrdiff_t>(zel::vpcd_parse(buf, msgs)));
    }
    EXPECT_TRUE(buf.empty());
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].bytes, hex("a0a40000027f20"));
}

TEST(VpcdParse, LongestMessageAndFrameRoundTrip) {
    const bytes payload(0xFFFF, 0x5A);
    const bytes framed = zel::vpcd_frame(payload);
    ASSERT_EQ(framed.size(), payload.size() + 2);
    EXPECT_EQ(framed[0], 0xFF);
    EXPECT_EQ(framed[1], 0xFF);
    std::vector<zel::vpcd_message> msgs;
    EXPECT_EQ(zel::vpcd_parse(framed, msgs), framed.size());
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].bytes, payload);
    EXPECT_EQ(zel::vpcd_frame(bytes{}), hex("0000"));
}

TEST(ApduToT0, Cases) {
    struct row {
        const char* apdu;
        const char* t0; // nullptr: refused
        int le;
    };
    const row rows[] = {
        {"a0fa0000", "a0fa000000", 0},             // case 1 (SLEEP)
        {"a0f2000016", "a0f2000016", 0x16},        // case 2 STATUS
        {"a0b0000000", "a0b0000000", 256},         // case 2, P3 0 = 256
        {"a004000000", "a004000000", 0},           // INVALIDATE written with P3 0
        {"a0a40000027f20", "a0a40000027f20", 0},   // case 3 SELECT
        {"00a40000027f2000", "00a40000027f20", 0}, // case 4: Le dropped
        {"a0a4000002", nullptr, 0},                // names data for the card, carries none
        {"a0a4", nullptr, 0},                      // shorter than a header
        {"a0a40000037f20", nullptr, 0},            // Lc 3, 2 bytes
        {"a0a40000007f20", nullptr, 0},            // Lc 0 with data (extended): refused
    };
    for (const auto& r : rows) {
        std::string why;
        auto c = zel::apdu_to_t0(hex(r.apdu), why);
        if (r.t0 == nullptr) {
            EXPECT_FALSE(c) << r.apdu;
            EXPECT_FALSE(why.empty()) << r.apdu;
            continue;
        }
        ASSERT_TRUE(c) << r.apdu << ": " << why;
        EXPECT_EQ(c->bytes, hex(r.t0)) << r.apdu;
        EXPECT_EQ(c->le, r.le) << r.apdu;
    }
    std::string why;
    bytes longest = hex("a0d60000ff");
    longest.resize(261, 0);
    EXPECT_TRUE(zel::apdu_to_t0(longest, why)) << why; // case 4 with 255 data bytes
    longest.push_back(0);
    EXPECT_FALSE(zel::apdu_to_t0(longest, why));
}

TEST(T0Direction, GsmIsoAndUnknown) {
    using zel::t0_dir;
    EXPECT_EQ(zel::t0_direction(0xA0, 0xA4), t0_dir::to_card);
    EXPECT_EQ(zel::t0_direction(0xA0, 0x88), t0_dir::to_card);
    EXPECT_EQ(zel::t0_direction(0xA0, 0xC0), t0_dir::from_card);
    EXPECT_EQ(zel::t0_direction(0xA0, 0x12), t0_dir::from_card); // FETCH
    EXPECT_EQ(zel::t0_direction(0xA0, 0x14), t0_dir::to_card);   // TERMINAL RESPONSE
    EXPECT_EQ(zel::t0_direction(0x00, 0xCA), t0_dir::from_card); // ISO GET DATA
    EXPECT_EQ(zel::t0_direction(0x00, 0xDA), t0_dir::to_card);   // ISO PUT DATA
    EXPECT_EQ(zel::t0_direction(0xA0, 0xCA), t0_dir::from_card); // not GSM: unknown, reads
    EXPECT_EQ(zel::t0_direction(0x80, 0xA4), t0_dir::from_card); // proprietary class: unknown
    // Every GSM instruction is named once.
    for (const auto& e : zel::T0_GSM_INSTRUCTIONS) {
        int n = 0;
        for (const auto& f : zel::T0_GSM_INSTRUCTIONS) {
            n += f.ins == e.ins;
        }
        EXPECT_EQ(n, 1) << e.name;
    }
}

// The T=0 card side of a reader slot: what the terminal sees for each kind of command.
TEST(T0CardPort, Exchanges) {
    struct row {
        const char* header_and_data; // from the terminal
        const char* at_once;         // answered before the reader is asked
        const char* command;         // sent to the reader ("" none)
        const char* rapdu;           // the reader card's answer
        const char* after;           // then sent to the terminal
    };
    const row rows[] = {
        {"a0a40000027f20", "a4", "a0a40000027f20", "9f16", "9f16"},     // data to card
        {"a0c0000003", "", "a0c0000003", "0102039000", "c00102039000"}, // data from card
        {"a0b0000009", "", "a0b0000009", "9404", "9404"},               // error: SW only
        {"a0fa000000", "", "a0fa0000", "9000", "9000"},                 // case 1
        {"a060000000", "6d00", "", "", ""},                             // INS invalid in T=0
        {"ff1000ef", "ff1000ef", "", "", ""},                           // PPS for T=0: echoed
        {"ff1101ef", "", "", "", ""},                                   // PPS for T=1: ignored
    };
    for (const auto& r : rows) {
        zel::t0_card_port port;
        bytes out;
        for (const std::uint8_t b : hex(r.header_and_data)) {
            port.receive(b, out);
        }
        EXPECT_EQ(zel::peer_hex(out), r.at_once) << r.header_and_data;
        auto cmd = port.take_command();
        if (std::string(r.command).empty()) {
            EXPECT_FALSE(cmd) << r.header_and_data;
            continue;
        }
        ASSERT_TRUE(cmd) << r.header_and_data;
        EXPECT_EQ(zel::peer_hex(*cmd), r.command);
        EXPECT_TRUE(port.waiting());
        out.clear();
        port.receive(0xA0, out); // the terminal talking while the card works: ignored
        port.response(hex(r.rapdu), out);
        EXPECT_EQ(zel::peer_hex(out), r.after) << r.header_and_data;
        EXPECT_FALSE(port.waiting());
    }
}

// Readers that collect the response themselves return data for commands that
// sent data; the slot keeps it for GET RESPONSE as a T=0 card does. Each case
// is a run of exchanges on one port.
TEST(T0CardPort, KeepsResponseDataForGetResponse) {
    struct step {
        std::string terminal; // header (and data) from the terminal; "reset": power cycle
        std::string at_once;  // answered before the reader is asked (or in its place)
        std::string command;  // sent to the reader ("" none)
        std::string rapdu;    // the reader card's answer
        std::string after;    // then sent to the terminal
    };
    const std::string fcp = "621d8202782183023f00a5038001718a01058b032f0601c606900140830101";
    const std::string sres_kc = "0102030405060708090a0b0c";
    const std::string big(512, 'a'); // 256 bytes of aa
    const std::string gr_fcp = "00c000001f";
    struct run {
        const char* what;
        std::vector<step> steps;
    };
    const run runs[] = {
        {"SELECT with its FCP returned directly",
         {{"00a40004023f00", "a4", "00a40004023f00", fcp + "9000", "611f"},
          {gr_fcp, "c0" + fcp + "9000", "", "", ""}}},
        {"GSM class: 9F xx, and the kept status word comes last",
         {{"a088000010" + std::string(32, '5'), "88", "a088000010" + std::string(32, '5'),
           sres_kc + "6282", "9f0c"},
          {"a0c000000c", "c0" + sres_kc + "6282", "", "", ""}}},
        {"Le shorter: that part, then the rest",
         {{"00880081022233", "88", "00880081022233", sres_kc + "9000", "610c"},
          {"00c0000004", "c0010203046108", "", "", ""},
          {"00c0000008", "c005060708090a0b0c9000", "", "", ""},
          {"00c0000008", "", "00c0000008", "6f00", "6f00"}}},
        {"Le longer: the right length, and the data stays",
         {{"a088000010" + std::string(32, '5'), "88", "a088000010" + std::string(32, '5'),
           sres_kc + "9000", "9f0c"},
          {"a0c0000010", "670c", "", "", ""},
          {"00c0000010", "", "00c0000010", "6e00", "6e00"}}},
        {"another command drops the kept data",
         {{"00a40004023f00", "a4", "00a40004023f00", fcp + "9000", "611f"},
          {"00b0000002", "", "00b0000002", "01029000", "b001029000"},
          {gr_fcp, "", gr_fcp, "6985", "6985"}}},
        {"power cycle drops the kept data",
         {{"00a40004023f00", "a4", "00a40004023f00", fcp + "9000", "611f"},
          {"reset", "", "", "", ""},
          {gr_fcp, "", gr_fcp, "6985", "6985"}}},
        {"256 bytes and more: 61 00, Le 00 takes 256",
         {{"002a9e9a03010203", "2a", "002a9e9a03010203", big + "beef9000", "6100"},
          {"00c0000000", "c0" + big + "6102", "", "", ""},
          {"00c0000002", "c0beef9000", "", "", ""}}},
        {"case 2 and a status word alone are passed through",
         {{"00b0000003", "", "00b0000003", "0102039000", "b00102039000"},
          {"00a40004023f01", "a4", "00a40004023f01", "6a82", "6a82"},
          {"00c0000010", "", "00c0000010", "6985", "6985"}}},
    };
    for (const auto& r : runs) {
        zel::t0_card_port port;
        for (const auto& s : r.steps) {
            const std::string at = std::string(r.what) + ": " + s.terminal;
            bytes out;
            if (s.terminal == "reset") {
                port.reset();
                continue;
            }
            for (const std::uint8_t b : hex(s.terminal)) {
                port.receive(b, out);
            }
            EXPECT_EQ(zel::peer_hex(out), s.at_once) << at;
            auto cmd = port.take_command();
            if (s.command.empty()) {
                EXPECT_FALSE(cmd) << at;
                continue;
            }
            ASSERT_TRUE(cmd) << at;
            EXPECT_EQ(zel::peer_hex(*cmd), s.command) << at;
            out.clear();
            port.response(hex(s.rapdu), out);
            EXPECT_EQ(zel::peer_hex(out), s.after) << at;
        }
    }
}

TEST(T0CardPort, FailedCommandSendsNothingAndTakesTheNextHeader) {
    zel::t0_card_port port;
    bytes out;
    for (const std::uint8_t b : hex("a0f2000016")) {
        port.receive(b, out);
    }
    ASSERT_TRUE(port.take_command());
    port.failed();
    EXPECT_TRUE(out.empty());
    for (const std::uint8_t b : hex("a0f2000016")) {
        port.receive(b, out);
    }
    EXPECT_TRUE(port.take_command());
}

TEST(VpcdChannelArg, Forms) {
    zel::vpcd_channel c;
    ASSERT_TRUE(zel::vpcd_parse_channel("1001", c));
    EXPECT_EQ(c.id, 1001);
    EXPECT_EQ(c.port, zel::VPCD_DEFAULT_PORT);
    ASSERT_TRUE(zel::vpcd_parse_channel("1002=35964", c));
    EXPECT_EQ(c.id, 1002);
    EXPECT_EQ(c.port, 35964);
    for (const char* bad : {"", "x", "1001=", "1001=0", "1001=65536", "1001=12a", "=5"}) {
        EXPECT_FALSE(zel::vpcd_parse_channel(bad, c)) << bad;
    }
}

TEST(T0Exchange, AnswerAcrossPacketsWithAtrInFront) {
    zel::t0_exchange x;
    std::string why;
    ASSERT_TRUE(x.start(hex("a0c000000c"), -1, why)) << why;
    EXPECT_EQ(x.feed(hex("3b99180011882233445566770160c0")), zel::t0_exchange::step::more);
    EXPECT_EQ(x.feed(hex("000102030405060708090a0b")), zel::t0_exchange::step::more);
    EXPECT_EQ(x.feed(hex("9000ff")), zel::t0_exchange::step::done);
    EXPECT_EQ(zel::peer_hex(x.response.data), "000102030405060708090a0b");
    EXPECT_EQ(x.response.sw(), 0x9000);
    EXPECT_EQ(x.discarded, 13 + 1);
    ASSERT_TRUE(x.start(hex("a0c000000c"), -1, why));
    EXPECT_EQ(x.feed(hex("42")), zel::t0_exchange::step::bad);
    EXPECT_EQ(x.bad_byte, 0x42);
    EXPECT_FALSE(x.start(hex("a0c000"), -1, why));
}

} // namespace
