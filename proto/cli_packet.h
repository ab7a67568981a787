// Packet codec of the channel client: the 32-byte header, its MD5 signature,
// the optional RC4 cipher, the length word of framed TCP links, and the
// splitters that cut a TCP byte stream back into packets. No sockets, no timers.
//
// Use: to send, fill a seal_args, seal_packet() it into a sealed_packet of the
// caller's and send out.bytes up to out.len. A received datagram goes through
// open_datagram() (in place), then packet_fields() for its header and
// packet_signature_ok() before it is trusted. A TCP link keeps one
// frame_carry: each read goes to split_framed_stream() when the link is
// enciphered, else to split_unframed_more(), with split_unframed_flush() once
// the reads stop and split_unframed_end() when a packet that may continue has
// waited long enough; the sink then gets one whole packet at a time. Nothing here
// allocates or keeps state of its own: the caller owns every buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zel {

inline constexpr std::uint32_t PACKET_MAGIC = 0x43215678;
inline constexpr int HEADER_LEN = 32;    // header-only packet
inline constexpr int FRAME_WORD_LEN = 4; // length word of a framed TCP packet
inline constexpr int PACKET_MAX = 512;   // largest packet
inline constexpr int FRAME_MAX = PACKET_MAX + FRAME_WORD_LEN;
inline constexpr int SIM_DATA_MAX = PACKET_MAX - HEADER_LEN; // 480 payload bytes
inline constexpr int NET_CHECK_PAYLOAD = 8;
inline constexpr int FRAME_MIN = HEADER_LEN + FRAME_WORD_LEN; // shortest TCP frame: 36
// Longest channel key signed in full; the characters past it are left out of the text.
inline constexpr int SIGNATURE_KEY_MAX = 510;

// Message types, as on the wire (header offset 8, 16 bits; receivers look at
// the low byte only).
enum class msg_type : std::uint16_t {
    MSG_SIM_DATA = 0,
    MSG_KEEPALIVE = 1,
    MSG_REPORT_POWER_ON = 10,
    MSG_REPORT_OFF = 11,
    MSG_RESET_SIM = 50,
    MSG_REBOOT = 60,
    MSG_CHANNEL_DISABLE = 92,
    MSG_ENABLE_NOTICE = 93,
    MSG_NET_CHECK = 100,
    MSG_STATE_QUERY = 200,
    MSG_STATE_REPLY = 201,
    MSG_SINGLE_PORT_CHECK = 202,
};

// Header layout; all fields little-endian on the wire.
struct packet_header {
    std::uint32_t magic;
    std::int32_t id;
    std::uint16_t type;
    std::uint16_t arg;
    std::uint32_t seq;
    std::uint8_t digest[16];
};
static_assert(sizeof(packet_header) == HEADER_LEN);

// Header fields of a received packet; fields past the end of a short packet read as 0.
struct packet_view {
    std::uint32_t magic;
    std::int32_t id;
    std::uint8_t type; // the low byte of the type field: what receivers dispatch on
    std::uint16_t arg;
    std::uint32_t seq;
};
packet_view packet_fields(std::span<const std::uint8_t> packet);

// A sealed packet, ready to send: up to 512 bytes, 516 as a TCP frame.
struct sealed_packet {
    std::array<std::uint8_t, FRAME_MAX> bytes;
    int len;
};

// What to seal. cipher is the link cipher key, or null/empty for none.
struct seal_args {
    std::int32_t id;      // channel id
    std::string_view key; // channel key, signs the packet
    msg_type type;
    std::uint32_t seq;
    std::span<const std::uint8_t> payload; // at most SIM_DATA_MAX bytes are used
    bool tcp;                              // the link is TCP (framed when a cipher key is set)
    const char* cipher;
    std::uint16_t arg = 1; // 1 in every client packet
};

// Builds the packet: header, signature, payload, then the length word (TCP
// with cipher) and the cipher. Returns the length (out.len).
int seal_packet(sealed_packet& out, const seal_args& a);

// True when the packet's digest is the signature of its own seq and id under
// key: the MD5 of the text "%s%d%x" (key, seq as a signed decimal, id as
// lower-case hex), the whole text however long the key (up to
// SIGNATURE_KEY_MAX characters). A packet shorter than the header never checks.
[[nodiscard]] bool packet_signature_ok(std::span<const std::uint8_t> packet, std::string_view key);

// Deciphers a received datagram in place (when cipher is set) and checks the
// magic. Returns the packet (the same bytes) or an empty span when it is dropped
// (bad magic, or fewer than 4 bytes). A null or empty cipher means none.
[[nodiscard]] std::span<std::uint8_t> open_datagram(std::span<std::uint8_t> bytes,
                                                    const char* cipher);

// Receives each packet cut from a TCP read, in stream order, in header layout
// (no length word). The span is valid only during the call.
using packet_sink = void (*)(void* user, std::span<const std::uint8_t> packet);

// Bytes of a packet that a read ended in the middle of, kept until the next
// read completes it. One per TCP link; reset when the link reconnects.
// Framed stream: an unfinished frame, still enciphered. Unframed stream: the
// bytes from the last packet start on, which the next read may continue.
struct frame_carry {
    std::array<std::uint8_t, FRAME_MAX> bytes;
    int len = 0;
    int scanned = 0; // unframed: offsets below this were looked at for a next packet start
};
void frame_carry_reset(frame_carry& carry);

// Cuts one read of a framed (enciphered) stream into packets. An unfinished
// frame at the end of the read is kept in carry and completed by the next read.
// A bad magic, or a length word below 36 or above 516, drops the rest of the
// read (and whatever was carried). Each frame is deciphered from its own first
// byte (a null or empty cipher reads plain frames); the delivered packet, L - 4
// bytes, is followed in memory by a zero byte.
void split_framed_stream(frame_carry& carry, std::span<const std::uint8_t> chunk,
                         const char* cipher, packet_sink sink, void* user);

// Cuts one read of an unframed (plain) stream into packets by looking for the
// next magic followed by a known type byte. Packets are delivered as spans of
// chunk; fewer than 12 bytes left over are dropped.
void split_unframed_stream(std::span<const std::uint8_t> chunk, packet_sink sink, void* user);

// The same cut for a stream read piece by piece: chunk continues the bytes kept
// in carry. Each packet followed by the start of the next goes to the sink; the
// last piece, whose end is not known yet, stays in carry (a piece longer than
// any packet goes to the sink up to its last 8 bytes, which stay).
void split_unframed_more(frame_carry& carry, std::span<const std::uint8_t> chunk, packet_sink sink,
                         void* user);
// The stream holds nothing more for now. A piece that is a whole packet by its
// type goes to the sink: a header-only type at 32 bytes, a network check at 40
// (anything after that length that begins like a magic stays kept, as the start
// of the next packet). A SIM-data packet, whose length only the next packet's
// start tells, or a packet shorter than its type's length, or one whose last
// bytes hold a magic with its type byte still to come, may continue in the next
// read: it stays kept and true is returned, so the caller waits a while for the
// rest and then calls split_unframed_end. A piece shorter than a header stays
// kept for the next read (false); a piece that does not begin with the magic
// is dropped.
bool split_unframed_flush(frame_carry& carry, packet_sink sink, void* user);
// The wait for the rest of the kept piece is over (or the stream ended): a
// piece of a header or more that begins with the magic goes to the sink whole,
// as it is, magic bytes in its tail included; a shorter one stays kept.
void split_unframed_end(frame_carry& carry, packet_sink sink, void* user);

} // namespace zel
