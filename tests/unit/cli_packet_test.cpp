// Packet codec: sealing against reference bytes made with an independent MD5
// and RC4, the signature check, datagram opening, both stream splitters, and
// robustness against truncated, oversized and random input.
#include "proto/cli_packet.h"
#include "runtime/log_limit.h"

#include "runtime/md5.h"
#include "runtime/rc4.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// Signing key used by almost every case; the reference bytes below were signed with it, so
// changing it breaks every golden comparison.
const char* const KEY = "729";
// RC4 key for the enciphered forms; a null or empty cipher means no encryption throughout these
// tests.
const char* const CIPHER = "rc4secret";

// Wraps zel::seal_packet so tests can pass the arguments positionally; the sealed result carries
// its own length in len.
zel::sealed_packet seal(std::int32_t id, std::string_view key, zel::msg_type type,
                        std::uint32_t seq, const bytes& payload, bool tcp, const char* cipher) {
    zel::sealed_packet out;
    zel::seal_packet(out, {.id = id,
                           .key = key,
                           .type = type,
                           .seq = seq,
                           .payload = payload,
                           .tcp = tcp,
                           .cipher = cipher});
    return out;
}

// Only the first len bytes of the build buffer are the packet; the tail of the fixed-size buffer
// is excluded.
bytes sealed_bytes(const zel::sealed_packet& p) {
    return bytes(p.bytes.begin(), p.bytes.begin() + p.len);
}

// Seals and returns just the wire bytes, which is what most comparisons need.
bytes seal_bytes(std::int32_t id, std::string_view key, zel::msg_type type, std::uint32_t seq,
                 const bytes& payload, bool tcp, const char* cipher) {
    return sealed_bytes(seal(id, key, type, seq, payload, tcp, cipher));
}

// Takes the first vector by value so chained calls like cat(cat(a, b), c) build a new vector
// without changing the caller's.
bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// MD5 of a text through the project's own digest, used to check where the signature sits in a
// sealed packet.
bytes md5_of(const std::string& text) {
    std::uint8_t d[16];
    zel::md5_digest({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, d);
    return bytes(d, d + 16);
}

// Collects what a splitter delivers, and the byte that follows each packet.
struct collector {
    // One entry per delivered packet, copied out because the span is only valid during the
    // callback.
    std::vector<bytes> packets;
    // The byte just past each delivered packet, filled only when read_after is set.
    std::vector<int> after;
    // Off by default because reading one byte past the span is valid only when the splitter
    // guarantees such a byte exists.
    bool read_after = false;

    // Matches the splitter callback shape: an opaque user pointer back to this collector and a
    // span over one packet.
    static void sink(void* user, std::span<const std::uint8_t> p) {
        auto* c = static_cast<collector*>(user);
        c->packets.emplace_back(p.begin(), p.end());
        // Reads p.data()[p.size()], one byte beyond the span; the framed-stream test expects a
        // zero there after each packet.
        if (c->read_after)
            c->after.push_back(p.data()[p.size()]);
    }
};

// Feeds each piece as its own exactly sized read, so reads past a piece trip the sanitizer.
std::vector<bytes> feed_framed(zel::frame_carry& carry, const std::vector<bytes>& reads,
                               const char* cipher = CIPHER) {
    collector c;
    for (const auto& r : reads) {
        bytes copy = r;
        // Each read gets a fresh copy, so the splitter may decipher or change it in place without
        // touching the caller's pieces.
        zel::split_framed_stream(carry, copy, cipher, collector::sink, &c);
    }
    return c.packets;
}

// Splits one whole read in a single call with no carry kept between calls.
std::vector<bytes> feed_unframed(const bytes& read) {
    collector c;
    bytes copy = read;
    zel::split_unframed_stream(copy, collector::sink, &c);
    return c.packets;
}

// An unframed stream read in the given pieces, as the TCP receive does: each
// piece continues the last; with emptied, the socket was found empty after
// each piece (the pieces came apart, each within the wait for the rest of a
// packet). Once the reads end the socket is empty, and after the wait the kept
// piece is handed on.
std::vector<bytes> feed_unframed_reads(zel::frame_carry& carry, const std::vector<bytes>& reads,
                                       bool emptied = false) {
    // Order matters: more on each piece, optionally flush when the socket is empty, then a final
    // flush and end so any kept bytes that end would deliver are handed on.
    collector c;
    for (const auto& r : reads) {
        bytes copy = r;
        zel::split_unframed_more(carry, copy, collector::sink, &c);
        // Flushing after every piece mimics the socket being found empty between pieces, which
        // decides whether kept bytes wait or are passed on.
        if (emptied)
            zel::split_unframed_flush(carry, collector::sink, &c);
    }
    // This flush sees the socket empty after the last piece.
    zel::split_unframed_flush(carry, collector::sink, &c);
    // end models the wait for the rest expiring: packets still kept are handed on.
    zel::split_unframed_end(carry, collector::sink, &c);
    return c.packets;
}

// A frame with the given length word, enciphered like a real one.
bytes frame_with_length(const bytes& plain_packet, std::uint32_t len_word) {
    // Keeps the 4 magic bytes, then inserts the length word little-endian, then the rest of the
    // packet, giving the 4-byte-longer frame layout.
    bytes f(plain_packet.begin(), plain_packet.begin() + 4);
    for (int i = 0; i < 4; ++i)
        f.push_back(static_cast<std::uint8_t>(len_word >> (8 * i)));
    f.insert(f.end(), plain_packet.begin() + 4, plain_packet.end());
    // The whole frame is enciphered from its first byte, so a bad length word survives the magic
    // check and reaches the length check.
    zel::rc4_crypt(f, CIPHER);
    return f;
}

// Reference bytes (computed outside the project) for each wire form.
struct golden_case {
    const char* name;
    std::int32_t id;
    const char* key;
    zel::msg_type type;
    std::uint32_t seq;
    bytes payload;
    bool tcp;
    const char* cipher;
    // What seal must produce, byte for byte.
    bytes wire;
    bytes plain; // the packet in header layout, as a receiver sees it
};

// A 32-byte header-only packet; the splitter and signature tests reuse it as a known-good packet.
const bytes KEEPALIVE_5001 = {0x78, 0x56, 0x21, 0x43, 0x89, 0x13, 0x00, 0x00, 0x01, 0x00, 0x01,
                              0x00, 0x89, 0x13, 0x00, 0x00, 0x46, 0x25, 0x14, 0xdb, 0x40, 0x3e,
                              0x23, 0x7f, 0xd9, 0x48, 0x3b, 0x4d, 0xec, 0xf9, 0xac, 0xaf};
// Header plus a 13-byte payload, sealed with seq 0xfffffffe to cover a seq whose top bit is set.
const bytes SIM_DATA_1005 = {0x78, 0x56, 0x21, 0x43, 0xed, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                             0xfe, 0xff, 0xff, 0xff, 0x5c, 0x5a, 0x6c, 0x35, 0x76, 0x1a, 0x26, 0x0d,
                             0xb3, 0xed, 0x08, 0x5e, 0xb7, 0xb6, 0xc0, 0x3d, 0x3b, 0x99, 0x18, 0x00,
                             0x11, 0x88, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x60};

// Covers plain and RC4 datagrams, plain and framed TCP, several message types, a payload and an
// empty key; plain is what a receiver must get back after opening.
std::vector<golden_case> golden_cases() {
    using zel::msg_type;
    const bytes state_reply = {0x78, 0x56, 0x21, 0x43, 0x03, 0x00, 0x00, 0x00, 0xc9, 0x00, 0x01,
                               0x00, 0x03, 0x00, 0x00, 0x00, 0x7b, 0x71, 0xaa, 0x33, 0x24, 0xca,
                               0x25, 0xb3, 0x35, 0x34, 0x3d, 0xc0, 0xdc, 0x26, 0x32, 0xca};
    const bytes port_check = {0x78, 0x56, 0x21, 0x43, 0x01, 0x00, 0x00, 0x00, 0xca, 0x00, 0x01,
                              0x00, 0x01, 0x00, 0x00, 0x00, 0xf5, 0xc5, 0xdb, 0xd6, 0x6b, 0x2f,
                              0x7c, 0x9e, 0xae, 0x94, 0x1c, 0xe0, 0xb7, 0xf4, 0xe4, 0xa5};
    const bytes net_check = {0x78, 0x56, 0x21, 0x43, 0x02, 0x00, 0x00, 0x00, 0x64, 0x00,
                             0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0xe1, 0x99, 0xb8, 0x66,
                             0x67, 0x59, 0x1c, 0xac, 0xd4, 0x66, 0x43, 0x8f, 0xf7, 0x60,
                             0xbe, 0xc7, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const bytes empty_key = {0x78, 0x56, 0x21, 0x43, 0x2a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01,
                             0x00, 0x2a, 0x00, 0x00, 0x00, 0xfa, 0x38, 0xff, 0xf2, 0x91, 0x69,
                             0x93, 0x31, 0x9f, 0x1f, 0x7d, 0xce, 0x1f, 0xac, 0x38, 0xaa};
    const bytes udp_rc4 = {0x36, 0x22, 0x2d, 0x77, 0xe5, 0x89, 0x3b, 0xcf, 0xd4, 0xfa, 0x01,
                           0x1d, 0x80, 0x49, 0x96, 0x8f, 0xe3, 0xa0, 0x38, 0xae, 0x5d, 0x5a,
                           0x2c, 0x25, 0x75, 0xef, 0x7b, 0x03, 0x56, 0x97, 0x97, 0x4a};
    const bytes tcp_frame = {0x36, 0x22, 0x2d, 0x77, 0x48, 0x9a, 0x3b, 0xcf, 0x5c,
                             0xe9, 0x00, 0x1d, 0x08, 0x5a, 0x97, 0x8f, 0x2c, 0x96,
                             0x2c, 0x75, 0x5b, 0x41, 0x1b, 0x81, 0xec, 0x99, 0x63,
                             0x31, 0x63, 0x26, 0x00, 0xa8, 0x3a, 0xdf, 0x23, 0x7d};
    const bytes sim_payload = {0x3b, 0x99, 0x18, 0x00, 0x11, 0x88, 0x22,
                               0x33, 0x44, 0x55, 0x66, 0x77, 0x60};
    const bytes net_payload = {1, 2, 3, 4, 5, 6, 7, 8};
    // Shorthand so the keep-alive rows fit on one line.
    const auto KA = msg_type::MSG_KEEPALIVE;
    return {
        {"keepalive udp plain",
         5001,
         KEY,
         KA,
         5001,
         {},
         false,
         nullptr,
         KEEPALIVE_5001,
         KEEPALIVE_5001},
        {"keepalive tcp plain",
         5001,
         KEY,
         KA,
         5001,
         {},
         true,
         nullptr,
         KEEPALIVE_5001,
         KEEPALIVE_5001},
        {"keepalive udp rc4", 5001, KEY, KA, 5001, {}, false, CIPHER, udp_rc4, KEEPALIVE_5001},
        {"keepalive tcp frame", 5001, KEY, KA, 5001, {}, true, CIPHER, tcp_frame, KEEPALIVE_5001},
        {"state reply",
         3,
         KEY,
         msg_type::MSG_STATE_REPLY,
         3,
         {},
         false,
         nullptr,
         state_reply,
         state_reply},
        {"single-port check",
         1,
         KEY,
         msg_type::MSG_SINGLE_PORT_CHECK,
         1,
         {},
         false,
         nullptr,
         port_check,
         port_check},
        {"sim data, negative seq", 1005, KEY, msg_type::MSG_SIM_DATA, 0xfffffffe, sim_payload,
         false, nullptr, SIM_DATA_1005, SIM_DATA_1005},
        {"net check reply", 2, KEY, msg_type::MSG_NET_CHECK, 7, net_payload, false, nullptr,
         net_check, net_check},
        {"empty key", 42, "", KA, 42, {}, false, nullptr, empty_key, empty_key},
    };
}

// For each reference case: seal matches the wire bytes and length, the signature check accepts the
// plain form, and the matching receiver recovers the plain form.
TEST(CliPacket, SealsReferenceBytesAndReceiversReadThemBack) {
    for (const auto& c : golden_cases()) {
        SCOPED_TRACE(c.name);
        const auto sealed = seal(c.id, c.key, c.type, c.seq, c.payload, c.tcp, c.cipher);
        EXPECT_EQ(sealed_bytes(sealed), c.wire);
        EXPECT_EQ(sealed.len, static_cast<int>(c.wire.size()));
        EXPECT_TRUE(zel::packet_signature_ok(c.plain, c.key));

        // Only TCP with a cipher produces a frame; TCP without a cipher goes out as the same bytes
        // as a plain datagram, as the two keep-alive plain rows show.
        if (c.tcp && c.cipher) {
            zel::frame_carry carry{};
            const auto got = feed_framed(carry, {c.wire});
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], c.plain);
        } else {
            // A copy, because open_datagram deciphers in place and the case data must stay intact.
            bytes dgram = c.wire;
            const auto opened = zel::open_datagram(dgram, c.cipher);
            EXPECT_EQ(bytes(opened.begin(), opened.end()), c.plain);
            EXPECT_EQ(opened.data(), dgram.data()); // opened in place
        }
    }
}

// Builds a 600-byte payload so sealing has to truncate it to the SIM-data limit.
TEST(CliPacket, FullSimDataIs512BytesOrA516ByteFrame) {
    bytes payload(600);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // SIM_DATA_MAX bytes of payload plus the 32-byte header make the 512 bytes checked below, so
    // SIM_DATA_MAX is 480 here.
    const bytes full(payload.begin(), payload.begin() + zel::SIM_DATA_MAX);
    const auto sim = zel::msg_type::MSG_SIM_DATA;

    // The payload starts right after the 32-byte header.
    const bytes udp = seal_bytes(7, KEY, sim, 9, full, false, nullptr);
    ASSERT_EQ(udp.size(), 512u);
    EXPECT_EQ(bytes(udp.begin() + 32, udp.end()), full);
    // Payload past 480 bytes is left out.
    EXPECT_EQ(seal_bytes(7, KEY, sim, 9, payload, false, nullptr), udp);
    // A datagram enciphered with RC4 keeps the same length as the plain one: 512 bytes.
    EXPECT_EQ(seal_bytes(7, KEY, sim, 9, payload, false, CIPHER).size(), 512u);

    // The TCP frame adds a 4-byte length word: 512 + 4 = 516.
    bytes frame = seal_bytes(7, KEY, sim, 9, payload, true, CIPHER);
    ASSERT_EQ(frame.size(), 516u);
    // RC4 XORs the same keystream, so enciphering again with the same key restores the plain
    // frame.
    zel::rc4_crypt(frame, CIPHER);
    // The length word counts the whole frame: 516 is 0x0204, stored low byte first.
    EXPECT_EQ(bytes(frame.begin() + 4, frame.begin() + 8), (bytes{0x04, 0x02, 0x00, 0x00}));
    // After the inserted word the frame matches the datagram from its fifth byte on, so the frame
    // is the datagram with a length word after the magic.
    EXPECT_EQ(bytes(frame.begin() + 8, frame.end()), bytes(udp.begin() + 4, udp.end()));

    // The longest frame passes the splitter whole.
    zel::frame_carry carry{};
    EXPECT_EQ(feed_framed(carry, {seal_bytes(7, KEY, sim, 9, payload, true, CIPHER)}),
              (std::vector<bytes>{udp}));
}

// 300 random payloads of 0..1100 bytes, each sealed with null, empty and real cipher over UDP and
// TCP, check the length rule and the limit on every form.
TEST(CliPacket, SealedPacketsStayWithinAFrame) {
    std::mt19937 rng(11);
    for (int i = 0; i < 300; ++i) {
        bytes payload(rng() % 1101);
        for (auto& b : payload)
            b = static_cast<std::uint8_t>(rng());
        for (const char* cipher : {static_cast<const char*>(nullptr), "", CIPHER})
            for (bool tcp : {false, true}) {
                zel::sealed_packet p;
                // Prefills with a non-zero byte so the zero check below proves seal clears the
                // tail rather than finding it already zero.
                p.bytes.fill(0xee);
                const int len = zel::seal_packet(p, {.id = static_cast<std::int32_t>(rng()),
                                                     .key = KEY,
                                                     .type = zel::msg_type::MSG_SIM_DATA,
                                                     .seq = static_cast<std::uint32_t>(rng()),
                                                     .payload = payload,
                                                     .tcp = tcp,
                                                     .cipher = cipher});
                // Payload beyond 480 bytes is dropped, as in the previous test.
                const std::size_t n = std::min<std::size_t>(payload.size(), 480);
                // Only TCP with a non-empty cipher is framed; the empty cipher counts as none.
                const bool framed = tcp && cipher && *cipher;
                EXPECT_EQ(len, p.len);
                EXPECT_EQ(len, static_cast<int>(32 + n + (framed ? 4 : 0)));
                // Largest case: 32 + 480 + 4 = 516 bytes, which must fit in FRAME_MAX.
                EXPECT_LE(len, zel::FRAME_MAX);
                // The build buffer is zero-filled past the packet.
                EXPECT_TRUE(std::all_of(p.bytes.begin() + len, p.bytes.end(),
                                        [](std::uint8_t b) { return b == 0; }));
            }
    }
}

// packet_fields reads magic at bytes 0..3, id at 4..7, type from byte 8 alone, arg at 10..11 and
// seq at 12..15, all little-endian, with missing bytes reading as zero.
TEST(CliPacket, PacketFieldsReadLittleEndianAndZeroPastTheEnd) {
    // Server packet of 16-bit type 348 (low byte 92): receivers see type 92.
    const bytes disable = {0x78, 0x56, 0x21, 0x43, 0x21, 0x43, 0x65, 0x87, 0x5c, 0x01, 0x02,
                           0x03, 0xfe, 0xff, 0xff, 0xff, 0,    0,    0,    0,    0,    0,
                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
    // One byte in, so the fields are misaligned in memory.
    bytes buf = cat({0xaa}, disable);
    // The span starts at offset 1, so the reader cannot rely on 4-byte alignment.
    const std::span<const std::uint8_t> p(buf.data() + 1, disable.size());
    const auto v = zel::packet_fields(p);
    EXPECT_EQ(v.magic, zel::PACKET_MAGIC);
    EXPECT_EQ(v.id, static_cast<std::int32_t>(0x87654321));
    EXPECT_EQ(v.type, 92);
    EXPECT_EQ(v.arg, 0x0302);
    EXPECT_EQ(v.seq, 0xfffffffeu);

    // Each row cuts the packet after len bytes and lists what each field reads: a field cut short
    // keeps its low bytes, e.g. at length 6 id is only bytes 4 and 5, 0x4321.
    const struct {
        std::size_t len;
        std::uint32_t magic;
        std::int32_t id;
        std::uint8_t type;
        std::uint16_t arg;
        std::uint32_t seq;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},
        {3, 0x215678, 0, 0, 0, 0},
        {6, zel::PACKET_MAGIC, 0x4321, 0, 0, 0},
        {9, zel::PACKET_MAGIC, static_cast<std::int32_t>(0x87654321), 92, 0, 0},
        {11, zel::PACKET_MAGIC, static_cast<std::int32_t>(0x87654321), 92, 0x02, 0},
        {14, zel::PACKET_MAGIC, static_cast<std::int32_t>(0x87654321), 92, 0x0302, 0xfffe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        // A fresh vector of exactly len bytes, so reading past the cut trips the sanitizer.
        bytes shortp(disable.begin(), disable.begin() + static_cast<long>(c.len));
        const auto s = zel::packet_fields(shortp);
        EXPECT_EQ(s.magic, c.magic);
        EXPECT_EQ(s.id, c.id);
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(s.arg, c.arg);
        EXPECT_EQ(s.seq, c.seq);
    }
}

// The signature is the MD5 at bytes 16..31; it must match only the right key and the unaltered
// packet.
TEST(CliPacket, SignatureCheckAcceptsOnlyTheSignersPacket) {
    // Signed by an independent implementation.
    EXPECT_TRUE(zel::packet_signature_ok(KEEPALIVE_5001, KEY));
    EXPECT_TRUE(zel::packet_signature_ok(SIM_DATA_1005, KEY));
    // A key differing in one character must fail.
    EXPECT_FALSE(zel::packet_signature_ok(KEEPALIVE_5001, "730"));
    // An empty key must not match a packet signed with a real one.
    EXPECT_FALSE(zel::packet_signature_ok(KEEPALIVE_5001, ""));
    // A packet one byte short of the 32-byte header fails rather than reading past the end.
    EXPECT_FALSE(
        zel::packet_signature_ok(bytes(KEEPALIVE_5001.begin(), KEEPALIVE_5001.end() - 1), KEY));

    // Flips each of the 128 digest bits in turn; every single-bit change must be rejected.
    for (int bit = 0; bit < 128; ++bit) {
        bytes p = KEEPALIVE_5001;
        p[16 + bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(zel::packet_signature_ok(p, KEY)) << "digest bit " << bit;
    }
    for (int offset : {4, 7, 12, 15}) { // id and seq are signed
        bytes p = KEEPALIVE_5001;
        p[offset] ^= 0x01;
        EXPECT_FALSE(zel::packet_signature_ok(p, KEY)) << "offset " << offset;
    }
    for (int offset : {0, 8, 9, 10}) { // magic, type and arg are not
        bytes p = KEEPALIVE_5001;
        p[offset] ^= 0x01;
        EXPECT_TRUE(zel::packet_signature_ok(p, KEY)) << "offset " << offset;
    }
}

// Keys from 44 to 510 characters; the whole key must feed the digest, since dropping its last
// character must make the check fail.
TEST(CliPacket, LongKeysSignTheWholeText) {
    for (std::size_t key_len : {44u, 45u, 100u, 510u}) {
        SCOPED_TRACE(key_len);
        std::string key;
        for (std::size_t i = 0; i < key_len; ++i)
            key += static_cast<char>('a' + i % 26);
        const std::int32_t id = static_cast<std::int32_t>(0xdeadbeef);
        const std::uint32_t seq = 0x80000000u;
        // Signed text is the key followed by seq as a signed decimal (0x80000000 prints as
        // -2147483648) and then id as lowercase hex.
        const std::string text = key + "-2147483648deadbeef";

        const bytes p = seal_bytes(id, key, zel::msg_type::MSG_KEEPALIVE, seq, {}, false, nullptr);
        // Bytes 16 to the end of a header-only packet are exactly the 16-byte MD5 of that text.
        EXPECT_EQ(bytes(p.begin() + 16, p.end()), md5_of(text));
        EXPECT_TRUE(zel::packet_signature_ok(p, key));
        // A key missing its last character must not verify, so none of the key is cut off.
        EXPECT_FALSE(zel::packet_signature_ok(p, key.substr(0, key_len - 1)));
    }
}

// open_datagram returns the opened packet, or an empty span when the magic is missing or cannot be
// read.
TEST(CliPacket, OpenDatagramDropsOnlyBadMagicAndShortDatagrams) {
    bytes four = {0x78, 0x56, 0x21, 0x43};
    EXPECT_EQ(zel::open_datagram(four, nullptr).size(), 4u); // no length check
    bytes three = {0x78, 0x56, 0x21};
    // Three bytes cannot hold the 4-byte magic, so the datagram is dropped.
    EXPECT_TRUE(zel::open_datagram(three, nullptr).empty());
    bytes none;
    EXPECT_TRUE(zel::open_datagram(none, CIPHER).empty());

    bytes bad = KEEPALIVE_5001;
    // Changes the last magic byte, so the magic check fails.
    bad[3] = 0x44;
    EXPECT_TRUE(zel::open_datagram(bad, nullptr).empty());
    // A plain packet on a link with a cipher deciphers to garbage.
    bytes plain = KEEPALIVE_5001;
    EXPECT_TRUE(zel::open_datagram(plain, CIPHER).empty());
    // An empty cipher key means no cipher.
    plain = KEEPALIVE_5001;
    EXPECT_EQ(zel::open_datagram(plain, "").size(), 32u);
}

// Fixture of two frames of different lengths (36 and 41 bytes) and the plain packets they must
// deliver, with a fresh carry per test.
class FramedStream : public ::testing::Test {
  protected:
    // Two frames of different length, and what each delivers.
    bytes a_plain = seal_bytes(5001, KEY, zel::msg_type::MSG_KEEPALIVE, 5001, {}, false, nullptr);
    // The framed form of a_plain: header-only, so 36 bytes.
    bytes a = seal_bytes(5001, KEY, zel::msg_type::MSG_KEEPALIVE, 5001, {}, true, CIPHER);
    bytes b_plain =
        seal_bytes(5002, KEY, zel::msg_type::MSG_SIM_DATA, 77, {1, 2, 3, 4, 5}, false, nullptr);
    // A 5-byte payload gives 32 + 5 + 4 = 41 bytes, so frame boundaries are not at fixed offsets.
    bytes b = seal_bytes(5002, KEY, zel::msg_type::MSG_SIM_DATA, 77, {1, 2, 3, 4, 5}, true, CIPHER);
    zel::frame_carry carry{};
};

// Two whole frames in one read must both be delivered, each deciphered with the keystream started
// afresh at its own first byte.
TEST_F(FramedStream, TwoFramesInOneReadEachDecipheredOnItsOwn) {
    collector c;
    // Checks the byte after each delivered packet; this splitter is expected to leave a zero
    // there.
    c.read_after = true;
    const bytes read = cat(a, b);
    // Called directly rather than through feed_framed so the collector's read_after setting
    // applies.
    zel::split_framed_stream(carry, read, CIPHER, collector::sink, &c);
    EXPECT_EQ(c.packets, (std::vector<bytes>{a_plain, b_plain}));
    EXPECT_EQ(c.after, (std::vector<int>{0, 0})); // a zero byte follows each packet
    // Nothing may be carried once both frames are complete.
    EXPECT_EQ(carry.len, 0);
}

// The three-frame stream is cut at every position into two reads; every cut must give the same
// three packets, with nothing left carried.
TEST_F(FramedStream, FrameSplitAnywhereIsCompletedByTheNextRead) {
    const bytes stream = cat(cat(a, b), a);
    // Every cut, including inside the first 8 bytes and inside the second frame.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        zel::frame_carry cc{};
        // cc is new for each cut so a failure at one cut cannot leak into the next.
        const auto got = feed_framed(cc, {bytes(stream.begin(), stream.begin() + long(cut)),
                                          bytes(stream.begin() + long(cut), stream.end())});
        EXPECT_EQ(got, (std::vector<bytes>{a_plain, b_plain, a_plain}));
        EXPECT_EQ(cc.len, 0);
    }
    // One byte per read.
    std::vector<bytes> reads;
    for (auto x : stream)
        reads.push_back({x});
    // The worst case, one byte per read, must still rebuild every frame through the carry.
    EXPECT_EQ(feed_framed(carry, reads), (std::vector<bytes>{a_plain, b_plain, a_plain}));
    EXPECT_EQ(carry.len, 0);
}

// A frame with bad magic or a length word outside 36..516 drops itself and everything after it in
// the same read, and clears the carry.
TEST_F(FramedStream, BadFrameDropsTheRestOfTheReadAndTheCarry) {
    bytes bad_magic = a;
    // RC4 XORs byte by byte, so flipping one enciphered bit flips the same bit of the deciphered
    // magic.
    bad_magic[1] ^= 0x01;
    // Length 35 is one under the 36-byte minimum, 517 one over the 516 maximum, and 0x10000024 has
    // low bits equal to 36, so the whole 32-bit word must be checked.
    const struct {
        const char* name;
        bytes frame;
    } bad[] = {
        {"bad magic", bad_magic},
        {"length 35", frame_with_length(a_plain, 35)},
        {"length 517", frame_with_length(a_plain, 517)},
        {"length 0x10000024", frame_with_length(a_plain, 0x10000024)},
    };
    // The shortest length word is fine.
    EXPECT_EQ(feed_framed(carry, {frame_with_length(a_plain, 36)}), (std::vector<bytes>{a_plain}));

    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        // In one read after a good frame: the good one only.
        zel::frame_carry cc{};
        // b follows the bad frame in the same read and must be dropped with it.
        EXPECT_EQ(feed_framed(cc, {cat(cat(a, c.frame), b)}), (std::vector<bytes>{a_plain}));
        EXPECT_EQ(cc.len, 0);
        // Bad head completed by the next read: that read is dropped, the one after it is not.
        for (std::size_t cut : {2u, 5u, 7u}) {
            const bytes stream = cat(cat(a, c.frame), b);
            const std::size_t at = a.size() + cut;
            // cc is reused across cuts; each cut splits inside the bad frame's first 8 bytes, so
            // its head is completed only by the second read, which is dropped, while the third
            // read, b alone, is delivered.
            EXPECT_EQ(feed_framed(cc, {bytes(stream.begin(), stream.begin() + long(at)),
                                       bytes(stream.begin() + long(at), stream.end()), b}),
                      (std::vector<bytes>{a_plain, b_plain}));
            EXPECT_EQ(cc.len, 0);
        }
    }
}

// A partial frame stays carried until reset; after frame_carry_reset the next read is parsed from
// a fresh start.
TEST_F(FramedStream, CarryResetDropsTheUnfinishedFrame) {
    EXPECT_TRUE(feed_framed(carry, {bytes(a.begin(), a.begin() + 20)}).empty());
    // All 20 bytes are carried because the 36-byte frame is incomplete.
    EXPECT_EQ(carry.len, 20);
    // Without this, b would be appended to the first 20 bytes of a and parsed as their
    // continuation.
    zel::frame_carry_reset(carry);
    EXPECT_EQ(feed_framed(carry, {b}), (std::vector<bytes>{b_plain}));
}

// Two 32-byte packets with no length word between them: the splitter cuts where the second magic
// starts and logs what it found.
TEST(UnframedStream, BackToBackHeaderOnlyPacketsAreCutAtTheMagic) {
    // Resets the once-a-second log limit so the expected lines are written, not just counted.
    zel::log_limit_reset_for_tests();
    zel::test::log_capture log;
    const auto port_check =
        seal_bytes(1, KEY, zel::msg_type::MSG_SINGLE_PORT_CHECK, 1, {}, true, nullptr);
    // A TCP packet without a cipher has the same bytes as the plain datagram, so this is the
    // unframed wire form.
    const auto got = feed_unframed(cat(KEEPALIVE_5001, port_check));
    EXPECT_EQ(got, (std::vector<bytes>{KEEPALIVE_5001, port_check}));
    EXPECT_EQ(log.count("net_dev_tcp_callback(): cli_packet.cpp: "), 2);
    // The second packet's type is logged in hex and then decimal.
    EXPECT_EQ(log.count(": msg_type=ca 202"), 1);
    // One line reports the first packet's length and type, the length of the whole read and the
    // type of the packet that follows.
    EXPECT_EQ(
        log.count(": more tcp packets! now len:32, msg_type=1; all len=64, next msg_type=202"), 1);
}

// Table of reads passed to split_unframed_stream, with the packets each must yield and how many
// type and more-packets lines are logged.
TEST(UnframedStream, CuttingCases) {
    const bytes magic = {0x78, 0x56, 0x21, 0x43};
    // SIM data whose payload holds the magic with type byte 7 eight bytes on.
    bytes payload = cat(cat({0x11, 0x22}, magic), {0, 0, 0, 0, 7, 0, 0x33});
    // The embedded magic sits 34 bytes into the packet, so its type byte at offset 42 is 7, not a
    // start type, and the packet stays whole.
    const bytes sim = seal_bytes(3, KEY, zel::msg_type::MSG_SIM_DATA, 5, payload, true, nullptr);
    // Twelve bytes is the shortest piece handed on; eleven gives nothing.
    const bytes twelve(KEEPALIVE_5001.begin(), KEEPALIVE_5001.begin() + 12);
    // A 13-byte tail after a full packet is still long enough to be handed on.
    const bytes tail13 = bytes(KEEPALIVE_5001.begin(), KEEPALIVE_5001.begin() + 13);
    // type_lines counts "msg_type=" lines and more_lines counts "more tcp packets!" lines in the
    // log.
    const struct {
        const char* name;
        bytes read;
        std::vector<bytes> packets;
        int type_lines; // "msg_type=" lines
        int more_lines;
    } cases[] = {
        {"magic with unknown type stays in the payload", sim, {sim}, 1, 0},
        {"11 bytes", bytes(KEEPALIVE_5001.begin(), KEEPALIVE_5001.begin() + 11), {}, 0, 0},
        {"12 bytes", twelve, {twelve}, 0, 0},
        {"magic less than 12 bytes on is not a start",
         cat(bytes(8, 0x55), KEEPALIVE_5001),
         {cat(bytes(8, 0x55), KEEPALIVE_5001)},
         0,
         0},
        {"short packet after a full one",
         cat(KEEPALIVE_5001, tail13),
         {KEEPALIVE_5001, tail13},
         1,
         1},
        // The type byte lies past the end and reads as 0: a packet start; the 4 bytes left are
        // dropped.
        {"magic at the very end", cat(KEEPALIVE_5001, magic), {KEEPALIVE_5001}, 1, 1},
        {"fewer than 12 bytes left are dropped",
         cat(KEEPALIVE_5001, bytes(KEEPALIVE_5001.begin(), KEEPALIVE_5001.begin() + 11)),
         {KEEPALIVE_5001},
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a reset limit and a fresh capture so log counts are per case.
        zel::log_limit_reset_for_tests();
        zel::test::log_capture log;
        EXPECT_EQ(feed_unframed(c.read), c.packets);
        EXPECT_EQ(log.count(": msg_type="), c.type_lines);
        EXPECT_EQ(log.count(": more tcp packets!"), c.more_lines);
    }
}

// A read holding a keep-alive and then a packet of type t is cut in two only
// when t is one of the types that start a packet.
TEST(CliPacket, KnownTypesAreTheElevenStartTypes) {
    // A header-only keep-alive used as the first packet of each pair.
    const bytes first = seal_bytes(5001, KEY, zel::msg_type::MSG_KEEPALIVE, 1, {}, false, nullptr);
    std::vector<int> known;
    zel::test::log_capture log;
    // Seals a second header-only packet with every byte value as its type; casting an arbitrary
    // int to msg_type is what lets values outside the named types be tried.
    for (int t = 0; t < 256; ++t) {
        const auto type = static_cast<zel::msg_type>(t);
        const bytes second = seal_bytes(5001, KEY, type, 2, {}, false, nullptr);
        const auto got = feed_unframed(cat(first, second));
        // A cut at exactly the second magic means t starts a packet; otherwise both must come out
        // as one 64-byte piece.
        if (got.size() == 2 && got[0] == first && got[1] == second)
            known.push_back(t);
        else
            EXPECT_EQ(got, std::vector<bytes>{cat(first, second)}) << "type " << t;
    }
    // Exactly these eleven type values start a packet in the unframed splitter.
    EXPECT_EQ(known, (std::vector<int>{0, 1, 10, 11, 50, 60, 92, 100, 200, 201, 202}));
}

// Input that is either random or a damaged copy of real traffic, 0..1100 bytes.
bytes random_input(std::mt19937& rng, const bytes& traffic) {
    // Half the inputs are random bytes; the rest are slices of real traffic with zero to three
    // flipped bits.
    bytes in;
    if (rng() % 2) {
        in.resize(rng() % 1101);
        for (auto& x : in)
            x = static_cast<std::uint8_t>(rng());
    } else {
        // traffic must be non-empty, since a modulo by zero here is undefined; the callers always
        // pass twelve sealed packets.
        const std::size_t start = rng() % traffic.size();
        // The slice is clamped so it never runs past the end of the traffic.
        const std::size_t len = std::min<std::size_t>(rng() % 1101, traffic.size() - start);
        in.assign(traffic.begin() + long(start), traffic.begin() + long(start + len));
        // Stops early if the slice is empty, since there is no byte to flip.
        for (int flips = static_cast<int>(rng() % 4); flips > 0 && !in.empty(); --flips)
            in[rng() % in.size()] ^= static_cast<std::uint8_t>(1 << (rng() % 8));
    }
    return in;
}

// 1500 rounds of damaged or random input through every receive path, checking only that nothing
// reads out of bounds and delivered sizes stay in range.
TEST(CliPacket, SurvivesTruncatedOversizedAndRandomInput) {
    zel::test::log_capture log; // the unframed splitter logs every magic
    std::mt19937 rng(20240601);
    // Real traffic in all wire forms, to reach past the magic checks.
    bytes framed, plain;
    // Twelve packets of up to 480 payload bytes in both framed and plain TCP forms, so inputs
    // reach past the magic and length checks.
    for (int i = 0; i < 12; ++i) {
        bytes payload(rng() % 481, static_cast<std::uint8_t>(i));
        framed =
            cat(framed, seal_bytes(i, KEY, zel::msg_type::MSG_SIM_DATA, i, payload, true, CIPHER));
        plain =
            cat(plain, seal_bytes(i, KEY, zel::msg_type::MSG_SIM_DATA, i, payload, true, nullptr));
    }
    // Both carries live across all rounds, so leftovers from one damaged round meet the next
    // round's input.
    zel::frame_carry carry{};
    zel::frame_carry ucarry{};
    // Odd rounds use framed traffic, even rounds plain, but each input still goes through every
    // receiver.
    for (int round = 0; round < 1500; ++round) {
        const bytes in = random_input(rng, round % 2 ? framed : plain);
        // Every delivered byte is read, so a span reaching outside the input trips the sanitizer.
        std::size_t total = 0;
        auto sum = [&](std::span<const std::uint8_t> p) {
            for (auto x : p)
                total += x;
        };

        bytes dgram = in;
        // Two rounds in three open with the cipher.
        sum(zel::open_datagram(dgram, round % 3 ? CIPHER : nullptr));
        bytes copy = in;
        // Result ignored; only bounds are being exercised.
        zel::packet_fields(copy);
        (void)zel::packet_signature_ok(copy, KEY); // must not read outside the input

        collector c;
        // The whole-read splitter must hand on nothing shorter than 12 bytes.
        zel::split_unframed_stream(copy, collector::sink, &c);
        for (const auto& p : c.packets) {
            EXPECT_GE(p.size(), 12u);
            sum(p);
            zel::packet_fields(p);
        }

        collector f;
        // Feeds the input in pieces of 1..600 bytes; the framed splitter gets the cipher even on
        // plain traffic, which it must reject without fault.
        for (std::size_t pos = 0; pos < in.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 600, in.size() - pos);
            bytes piece(in.begin() + long(pos), in.begin() + long(pos + n));
            zel::split_framed_stream(carry, piece, CIPHER, collector::sink, &f);
            pos += n;
            // The carry never goes negative or beyond one frame, however bad the input.
            ASSERT_GE(carry.len, 0);
            ASSERT_LE(carry.len, zel::FRAME_MAX);
        }
        for (const auto& p : f.packets) {
            EXPECT_GE(p.size(), 32u);
            // The deciphered packet is at most 512 bytes, the largest frame minus its length word.
            EXPECT_LE(p.size(), 512u);
            (void)zel::packet_signature_ok(p, KEY);
            sum(p);
        }

        // The unframed stream path, fed in pieces of 1..1100 bytes, followed by one flush at the
        // end of the round.
        collector u;
        for (std::size_t pos = 0; pos < in.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 1100, in.size() - pos);
            bytes piece(in.begin() + long(pos), in.begin() + long(pos + n));
            zel::split_unframed_more(ucarry, piece, collector::sink, &u);
            pos += n;
            ASSERT_GE(ucarry.len, 0);
            ASSERT_LE(ucarry.len, zel::FRAME_MAX);
        }
        // The carry is flushed but never ended, so kept bytes can carry into the next round.
        zel::split_unframed_flush(ucarry, collector::sink, &u);
        for (const auto& p : u.packets) {
            EXPECT_GE(p.size(), 12u);
            sum(p);
        }
        // Clears the capture each round, since the unframed paths log on every magic and the text
        // would keep growing.
        log.clear();
    }
}

// 40 rounds of eight random framed packets, cut into random reads; every packet must come out in
// order with nothing left carried.
TEST(CliPacket, FramedStreamInRandomPiecesDeliversEveryPacket) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        bytes stream;
        std::vector<bytes> want;
        // Random id and seq make each packet's signature and enciphered bytes differ.
        for (int i = 0; i < 8; ++i) {
            bytes payload(rng() % 481);
            for (auto& x : payload)
                x = static_cast<std::uint8_t>(rng());
            const auto id = static_cast<std::int32_t>(rng());
            const auto seq = static_cast<std::uint32_t>(rng());
            stream = cat(stream, seal_bytes(id, KEY, zel::msg_type::MSG_SIM_DATA, seq, payload,
                                            true, CIPHER));
            // The expected result is the plain form of the same packet.
            want.push_back(
                seal_bytes(id, KEY, zel::msg_type::MSG_SIM_DATA, seq, payload, false, nullptr));
        }
        std::vector<bytes> reads;
        // Reads of 1..1100 bytes, so a frame may span several reads or a read several frames.
        for (std::size_t pos = 0; pos < stream.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 1100, stream.size() - pos);
            reads.emplace_back(stream.begin() + long(pos), stream.begin() + long(pos + n));
            pos += n;
        }
        zel::frame_carry carry{};
        EXPECT_EQ(feed_framed(carry, reads), want) << "round " << round;
        // The last frame ends exactly where the stream does, so no bytes remain carried.
        EXPECT_EQ(carry.len, 0);
    }
}

// Ten SIM-data packets of 132 bytes written at once: however the stream is cut
// into reads, each packet is handed on whole, in order, and nothing else is.
TEST(CliPacket, UnframedStreamReadInPiecesDeliversEveryPacketWhole) {
    // The unframed paths log on every magic, so the capture keeps that output in the test.
    zel::test::log_capture log;
    bytes stream;
    std::vector<bytes> want;
    // Payload bytes vary per packet so each packet differs from its neighbours.
    for (int i = 0; i < 10; ++i) {
        bytes payload(100);
        for (std::size_t k = 0; k < payload.size(); ++k)
            payload[k] = static_cast<std::uint8_t>(i * 100 + k + 1);
        want.push_back(
            seal_bytes(1001 + i, KEY, zel::msg_type::MSG_SIM_DATA, 7, payload, true, nullptr));
        stream = cat(stream, want.back());
    }
    // Ten packets of 32 + 100 = 132 bytes.
    ASSERT_EQ(stream.size(), 1320u);
    // Read back to back, or apart with the socket found empty in between.
    for (bool emptied : {false, true})
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            // cut runs from 0 to the full length, so one of the two reads can be empty.
            zel::frame_carry carry{};
            const std::vector<bytes> reads = {bytes(stream.begin(), stream.begin() + long(cut)),
                                              bytes(stream.begin() + long(cut), stream.end())};
            // ASSERT stops at the first failing cut, so one fault does not flood the output with a
            // thousand failures.
            ASSERT_EQ(feed_unframed_reads(carry, reads, emptied), want)
                << "cut at " << cut << (emptied ? ", socket emptied" : "");
            EXPECT_EQ(carry.len, 0);
        }
    // The 1024-byte read of a single cut leaves the eighth packet short.
    EXPECT_EQ(feed_unframed(bytes(stream.begin(), stream.begin() + 1024)).back().size(), 100u);
    // One byte per read: every magic is looked at (and logged) once.
    log.clear();
    // 1320 reads of one byte each, run with and without the socket found empty between them.
    std::vector<bytes> single;
    for (auto b : stream)
        single.push_back({b});
    // The lines are written once a second at most: the first of each, the
    // others counted.
    for (bool emptied : {false, true}) {
        // Each run starts with the limit reset so its first lines are written.
        zel::log_limit_reset_for_tests();
        log.clear();
        zel::frame_carry carry{};
        EXPECT_EQ(feed_unframed_reads(carry, single, emptied), want);
        // With the limit, each kind of line is written once; the other nine packets' lines are
        // only counted.
        EXPECT_EQ(log.count("msg_type=0 0"), 1);
        EXPECT_EQ(log.count("more tcp packets! now len:132, msg_type=0;"), 1);
    }
}

// Every packet the server sends, split at every byte, the pieces coming apart
// (the socket found empty in between, as when they are 10 ms apart): each
// packet arrives whole. Among them SIM data whose payload ends in the magic, and
// a network check whose payload holds it.
TEST(CliPacket, UnframedPacketSplitAnywhereArrivesWhole) {
    using zel::msg_type;
    // These payloads put the magic at the end of a SIM-data payload, at the start of a
    // network-check payload, and just before a final zero byte, so cuts near them exercise the
    // start-type and continuation rules.
    const bytes magic = {0x78, 0x56, 0x21, 0x43};
    const struct {
        msg_type type;
        bytes payload;
    } sent[] = {
        {msg_type::MSG_SIM_DATA, {0xa0, 0xf2, 0x00, 0x00, 0x16}},
        {msg_type::MSG_KEEPALIVE, {}},
        {msg_type::MSG_RESET_SIM, {}},
        {msg_type::MSG_SIM_DATA, cat({0xa0, 0xd6, 0x00, 0x00, 0x08, 1, 2, 3, 4}, magic)},
        {msg_type::MSG_REBOOT, {}},
        {msg_type::MSG_CHANNEL_DISABLE, {}},
        {msg_type::MSG_NET_CHECK, cat(magic, {5, 6, 7, 8})},
        {msg_type::MSG_STATE_QUERY, {}},
        {msg_type::MSG_SINGLE_PORT_CHECK, {}},
        {msg_type::MSG_SIM_DATA, cat(bytes(3, 0x11), cat(magic, {0x00}))},
    };
    // Every packet uses the same id and a seq equal to its index, in plain TCP form.
    std::vector<bytes> want;
    for (std::size_t i = 0; i < std::size(sent); ++i)
        want.push_back(seal_bytes(1005, KEY, sent[i].type, static_cast<std::uint32_t>(i),
                                  sent[i].payload, true, nullptr));
    zel::test::log_capture log;
    // Each packet is tried alone and after the one before it, cut at every byte inside it.
    for (std::size_t i = 0; i < want.size(); ++i) {
        // The packet alone, then after the one before it.
        const bytes before = i == 0 ? bytes{} : want[i - 1];
        const bytes stream = cat(before, want[i]);
        const std::vector<bytes> whole =
            i == 0 ? std::vector<bytes>{want[0]} : std::vector<bytes>{want[i - 1], want[i]};
        // Cuts start one byte into want[i] and stop one byte before its end, so only cuts inside
        // the packet are tried.
        for (std::size_t cut = before.size() + 1; cut < stream.size(); ++cut) {
            SCOPED_TRACE(testing::Message()
                         << "packet " << i << " cut after " << cut - before.size() << " bytes");
            zel::frame_carry carry{};
            // With the socket found empty after each piece, the first piece must be kept long
            // enough for the second to complete it.
            EXPECT_EQ(feed_unframed_reads(carry,
                                          {bytes(stream.begin(), stream.begin() + long(cut)),
                                           bytes(stream.begin() + long(cut), stream.end())},
                                          true),
                      whole);
            EXPECT_EQ(carry.len, 0);
        }
        log.clear();
    }
}

// What the socket found empty leaves kept, what goes on at once, and what goes
// on once the wait for the rest is over; or, when the rest comes in time, the
// packets that then arrive.
TEST(CliPacket, UnframedStreamKeepsWhatMayContinue) {
    // Captures the logging that each magic causes.
    zel::test::log_capture log;
    const bytes ka = seal_bytes(5001, KEY, zel::msg_type::MSG_KEEPALIVE, 5001, {}, true, nullptr);
    const bytes data =
        seal_bytes(5001, KEY, zel::msg_type::MSG_SIM_DATA, 9, bytes(40, 0x11), true, nullptr);
    const bytes check = seal_bytes(5001, KEY, zel::msg_type::MSG_NET_CHECK, 7,
                                   {1, 2, 3, 4, 5, 6, 7, 8, 9}, true, nullptr);
    const bytes tail_magic = seal_bytes(5001, KEY, zel::msg_type::MSG_SIM_DATA, 10,
                                        {0x11, 0x78, 0x56, 0x21, 0x43, 0x00}, true, nullptr);
    const bytes garbage(600, 0x42);
    const auto first = [](const bytes& b, std::size_t n) {
        return bytes(b.begin(), b.begin() + long(n));
    };
    const auto from = [](const bytes& b, std::size_t n) {
        return bytes(b.begin() + long(n), b.end());
    };
    using packets = std::vector<bytes>;
    // at_once and waits come from the flush right after the read; kept is carry.len then;
    // after_wait is what end delivers; rest is fed instead to the original carry.
    const struct {
        const char* name;
        bytes read;
        packets at_once; // handed on when the socket is found empty
        bool waits;      // kept to wait for its rest
        int kept;
        packets after_wait; // handed on when the wait is over and nothing came
        bytes rest;         // or: the next read
        packets then;       // and what that hands on
    } cases[] = {
        {"a header cut by the read",
         first(data, 31),
         {},
         false,
         31,
         {},
         cat(from(data, 31), ka),
         packets{data, ka}},
        {"a whole SIM-data packet", data, {}, true, 72, {data}, ka, {data, ka}},
        {"SIM data cut in its payload",
         first(data, 50),
         {},
         true,
         50,
         {first(data, 50)},
         cat(from(data, 50), ka),
         packets{data, ka}},
        {"SIM data whose payload ends in the magic",
         tail_magic,
         {},
         true,
         38,
         {tail_magic},
         ka,
         packets{tail_magic, ka}},
        {"SIM data, then the next magic, its type byte still to come",
         cat(data, first(ka, 8)),
         {},
         true,
         80,
         {cat(data, first(ka, 8))},
         from(ka, 8),
         packets{data, ka}},
        {"a whole keep-alive", ka, {ka}, false, 0, {}, ka, {ka}},
        {"a network check with more than its 8 bytes", check, {check}, false, 0, {}, ka, {ka}},
        {"a network check cut in its payload",
         first(check, 36),
         {},
         true,
         36,
         {first(check, 36)},
         cat(from(check, 36), ka),
         packets{check, ka}},
        {"a keep-alive, then the next magic",
         cat(ka, first(ka, 6)),
         {ka},
         false,
         6,
         {},
         from(ka, 6),
         {ka}},
        {"a keep-alive, then half a magic",
         cat(ka, first(ka, 2)),
         {ka},
         false,
         2,
         {},
         from(ka, 2),
         {ka}},
        {"no magic at the start", bytes(40, 0x42), {}, false, 0, {}, ka, {ka}},
        {"garbage longer than any packet", garbage, {first(garbage, 592)}, false, 0, {}, ka, {ka}},
    };
    // Each case runs the read, flush, and then two futures from the same state: the wait expiring,
    // or the rest arriving.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        zel::frame_carry carry{};
        collector c;
        // The read is passed directly, so the splitter works on the table's own vector.
        zel::split_unframed_more(carry, k.read, collector::sink, &c);
        // flush returns whether the kept bytes are waiting for their rest.
        EXPECT_EQ(zel::split_unframed_flush(carry, collector::sink, &c), k.waits);
        EXPECT_EQ(c.packets, k.at_once);
        EXPECT_EQ(carry.len, k.kept);

        // A copy, so ending the wait here leaves the original carry for the rest-arrives path
        // below.
        zel::frame_carry waited = carry;
        collector after;
        // Hands on whatever was kept to wait for its rest.
        zel::split_unframed_end(waited, collector::sink, &after);
        EXPECT_EQ(after.packets, k.after_wait);
        EXPECT_EQ(waited.len, k.kept < 32 ? k.kept : 0); // a cut header still waits

        collector then;
        // The rest arrives in time: fed to the original carry, then flushed as the socket empties.
        zel::split_unframed_more(carry, k.rest, collector::sink, &then);
        zel::split_unframed_flush(carry, collector::sink, &then);
        EXPECT_EQ(then.packets, k.then);
        // Once the rest arrives every case ends on a complete packet, so nothing stays kept.
        EXPECT_EQ(carry.len, 0);
    }
}

} // namespace
