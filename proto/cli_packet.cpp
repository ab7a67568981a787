// Packet codec of the channel client: header, signature, cipher, TCP framing
// and the two stream splitters. Everything works in fixed buffers on the stack.
#include "proto/cli_packet.h"

#include "runtime/log.h"
#include "runtime/log_limit.h"
#include "runtime/md5.h"
#include "runtime/rc4.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zel {

namespace {

constexpr std::uint8_t MAGIC_BYTES[4] = {0x78, 0x56, 0x21, 0x43};
// Shortest piece the unframed splitter takes as a packet.
constexpr std::size_t UNFRAMED_MIN = 12;

// Byte i of p, or 0 past its end: short packets read as if zero-filled.
std::uint8_t byte_at(std::span<const std::uint8_t> p, std::size_t i) {
    return i < p.size() ? p[i] : 0;
}

std::uint16_t load_le16(std::span<const std::uint8_t> p, std::size_t off) {
    return static_cast<std::uint16_t>(byte_at(p, off) | byte_at(p, off + 1) << 8);
}

std::uint32_t load_le32(std::span<const std::uint8_t> p, std::size_t off) {
    return static_cast<std::uint32_t>(byte_at(p, off)) |
           static_cast<std::uint32_t>(byte_at(p, off + 1)) << 8 |
           static_cast<std::uint32_t>(byte_at(p, off + 2)) << 16 |
           static_cast<std::uint32_t>(byte_at(p, off + 3)) << 24;
}

void store_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool cipher_set(const char* cipher) {
    return cipher != nullptr && cipher[0] != '\0';
}

void decipher(std::uint8_t* p, std::size_t n, const char* cipher) {
    if (cipher_set(cipher))
        rc4_crypt({p, n}, cipher);
}

bool magic_at(std::span<const std::uint8_t> p, std::size_t off) {
    for (std::size_t i = 0; i < 4; ++i)
        if (byte_at(p, off + i) != MAGIC_BYTES[i])
            return false;
    return true;
}

// Looks at the first n deciphered bytes of a frame. Returns its length word,
// 0 when more bytes are needed to tell, -1 when the frame is bad.
int frame_check(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < 4 && i < n; ++i)
        if (p[i] != MAGIC_BYTES[i])
            return -1;
    if (n < 8)
        return 0;
    const std::uint32_t len = load_le32({p, n}, 4);
    if (len < FRAME_MIN || len > FRAME_MAX)
        return -1;
    return static_cast<int>(len);
}

// Takes the length word out of the deciphered frame in work and hands the
// packet, with a zero byte after it, to the sink.
void deliver_frame(std::uint8_t* work, int len, packet_sink sink, void* user) {
    std::memmove(work + 4, work + 8, static_cast<std::size_t>(len - 8));
    work[len - 4] = 0;
    sink(user, {work, static_cast<std::size_t>(len - 4)});
}

void carry_append(frame_carry& carry, std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), carry.bytes.begin() + carry.len);
    carry.len += static_cast<int>(bytes.size());
}

} // namespace

packet_view packet_fields(std::span<const std::uint8_t> packet) {
    packet_view v;
    v.magic = load_le32(packet, 0);
    v.id = static_cast<std::int32_t>(load_le32(packet, 4));
    v.type = byte_at(packet, 8);
    v.arg = load_le16(packet, 10);
    v.seq = load_le32(packet, 12);
    return v;
}

namespace {

// The 16 signature bytes for key, seq and id: MD5 of the text "%s%d%x" (key,
// seq as a signed decimal, id as lower-case hex), the whole text however long
// the key (up to SIGNATURE_KEY_MAX characters).
void packet_signature(std::string_view key, std::uint32_t seq, std::int32_t id,
                      std::uint8_t (&digest)[16]) {
    // Room for the key, an 11-character decimal, 8 hex digits and the NUL.
    char text[SIGNATURE_KEY_MAX + 24];
    const std::size_t key_len = std::min(key.size(), static_cast<std::size_t>(SIGNATURE_KEY_MAX));
    std::copy_n(key.begin(), key_len, text);
    const int n =
        std::snprintf(text + key_len, sizeof text - key_len, "%d%x",
                      static_cast<int>(static_cast<std::int32_t>(seq)), static_cast<unsigned>(id));
    const std::size_t text_len = key_len + static_cast<std::size_t>(std::max(n, 0));
    md5_digest({reinterpret_cast<const std::uint8_t*>(text), text_len}, digest);
}

} // namespace

bool packet_signature_ok(std::span<const std::uint8_t> packet, std::string_view key) {
    if (packet.size() < static_cast<std::size_t>(HEADER_LEN))
        return false;
    const packet_view v = packet_fields(packet);
    std::uint8_t want[16];
    packet_signature(key, v.seq, v.id, want);
    return std::equal(std::begin(want), std::end(want), packet.begin() + 16);
}

int seal_packet(sealed_packet& out, const seal_args& a) {
    out.bytes.fill(0);
    std::uint8_t* b = out.bytes.data();
    store_le32(b, PACKET_MAGIC);
    store_le32(b + 4, static_cast<std::uint32_t>(a.id));
    store_le16(b + 8, static_cast<std::uint16_t>(a.type));
    store_le16(b + 10, a.arg);
    store_le32(b + 12, a.seq);
    std::uint8_t digest[16];
    packet_signature(a.key, a.seq, a.id, digest);
    std::copy(std::begin(digest), std::end(digest), b + 16);

    const std::size_t n = std::min(a.payload.size(), static_cast<std::size_t>(SIM_DATA_MAX));
    std::copy_n(a.payload.begin(), n, b + HEADER_LEN);
    int len = HEADER_LEN + static_cast<int>(n);

    if (cipher_set(a.cipher)) {
        if (a.tcp) {
            // The length word goes in after the magic; the signature does not cover it.
            std::memmove(b + 8, b + 4, static_cast<std::size_t>(len - 4));
            store_le32(b + 4, static_cast<std::uint32_t>(len + FRAME_WORD_LEN));
            len += FRAME_WORD_LEN;
        }
        rc4_crypt({b, static_cast<std::size_t>(len)}, a.cipher);
    }
    out.len = len;
    return len;
}

std::span<std::uint8_t> open_datagram(std::span<std::uint8_t> bytes, const char* cipher) {
    decipher(bytes.data(), bytes.size(), cipher);
    if (bytes.size() < 4 || !magic_at(bytes, 0))
        return {};
    return bytes;
}

void frame_carry_reset(frame_carry& carry) {
    carry.len = 0;
    carry.scanned = 0;
}

void split_framed_stream(frame_carry& carry, std::span<const std::uint8_t> chunk,
                         const char* cipher, packet_sink sink, void* user) {
    std::array<std::uint8_t, FRAME_MAX> work;
    std::size_t pos = 0;
    while (pos < chunk.size()) {
        const auto rest = chunk.subspan(pos);
        int len;
        if (carry.len == 0) {
            // A frame starts here: decipher what of it this read holds, once.
            const std::size_t n = std::min(rest.size(), work.size());
            std::copy_n(rest.begin(), n, work.begin());
            decipher(work.data(), n, cipher);
            len = frame_check(work.data(), n);
            if (len < 0)
                return;
            if (len == 0 || static_cast<std::size_t>(len) > n) {
                // Unfinished (n is all of rest here): keep it enciphered for the next read.
                carry_append(carry, rest);
                return;
            }
            pos += static_cast<std::size_t>(len);
        } else {
            // Complete the carried frame: first its 8-byte head, which holds the length.
            std::size_t take = 0;
            if (carry.len < 8)
                take = std::min(static_cast<std::size_t>(8 - carry.len), rest.size());
            carry_append(carry, rest.first(take));
            const std::size_t head = static_cast<std::size_t>(std::min(carry.len, 8));
            std::copy_n(carry.bytes.begin(), head, work.begin());
            decipher(work.data(), head, cipher);
            len = frame_check(work.data(), head);
            if (len < 0) {
                frame_carry_reset(carry);
                return;
            }
            if (len == 0)
                return; // the read ended inside the head
            const std::size_t need =
                len > carry.len ? static_cast<std::size_t>(len - carry.len) : 0;
            const std::size_t more = std::min(need, rest.size() - take);
            carry_append(carry, rest.subspan(take, more));
            pos += take + more;
            if (carry.len < len)
                return;
            std::copy_n(carry.bytes.begin(), len, work.begin());
            decipher(work.data(), static_cast<std::size_t>(len), cipher);
            frame_carry_reset(carry);
        }
        deliver_frame(work.data(), len, sink, user);
    }
}

namespace {

// True for the eleven type bytes the unframed splitter accepts as a packet start.
bool known_packet_type(std::uint8_t type) {
    switch (type) {
    case 0:
    case 1:
    case 10:
    case 11:
    case 50:
    case 60:
    case 92:
    case 100:
    case 200:
    case 201:
    case 202:
        return true;
    default:
        return false;
    }
}

// The stream's two lines a packet start writes: a server can send packets as
// fast as it likes, so each is written at most once a second, with a count.
log_limit g_type_lines;
log_limit g_more_lines;

// Cuts data into packets at each packet start: a magic at least 12 bytes past
// the start of the current packet with a known type byte 8 bytes after it.
// Offsets below scan were looked at before and are not looked at (or logged)
// again. With whole, data is all there is: a type byte past its end reads as
// zero and the last piece goes to the sink too (when it has 12 bytes or more).
// Otherwise a magic whose type byte is not in data yet is left undecided and
// the last piece is not delivered. Returns where the undelivered rest begins;
// scan becomes the first offset not looked at.
std::size_t cut_unframed(std::span<const std::uint8_t> data, std::size_t& scan, bool whole,
                         packet_sink sink, void* user) {
    const std::size_t size = data.size();
    // Past this offset a candidate's type byte is not in data yet.
    const std::size_t end = whole ? size : (size > 8 ? size - 8 : 0);
    std::size_t start = 0;
    while (size - start >= UNFRAMED_MIN) {
        const std::size_t remaining = size - start;
        std::size_t next = 0;
        std::size_t off = std::max(start + UNFRAMED_MIN, scan);
        for (; off < end; ++off) {
            if (!magic_at(data, off))
                continue;
            const std::uint8_t type = byte_at(data, off + 8);
            ZEL_LOG_LIMITED_AS(g_type_lines, "net_dev_tcp_callback", "msg_type=%lx %d",
                               static_cast<unsigned long>(type), static_cast<int>(type));
            if (known_packet_type(type)) {
                next = off;
                break;
            }
        }
        scan = off;
        if (next == 0) {
            if (!whole)
                return start;
            sink(user, data.subspan(start, remaining));
            return size;
        }
        const std::size_t len = next - start;
        ZEL_LOG_LIMITED_AS(
            g_more_lines, "net_dev_tcp_callback",
            "more tcp packets! now len:%d, msg_type=%d; all len=%d, next msg_type=%d",
            static_cast<int>(len), static_cast<int>(byte_at(data, start + 8)),
            static_cast<int>(remaining), static_cast<int>(byte_at(data, next + 8)));
        sink(user, data.subspan(start, len));
        start = next;
    }
    return whole ? size : start;
}

void carry_keep(frame_carry& carry, std::span<const std::uint8_t> piece, std::size_t scanned) {
    std::copy(piece.begin(), piece.end(), carry.bytes.begin());
    carry.len = static_cast<int>(piece.size());
    carry.scanned = static_cast<int>(scanned);
}

} // namespace

void split_unframed_stream(std::span<const std::uint8_t> chunk, packet_sink sink, void* user) {
    std::size_t scan = 0;
    cut_unframed(chunk, scan, true, sink, user);
}

void split_unframed_more(frame_carry& carry, std::span<const std::uint8_t> chunk, packet_sink sink,
                         void* user) {
    // The kept piece (at most FRAME_MAX bytes) followed by as much of chunk as fits.
    std::array<std::uint8_t, FRAME_MAX + 1024> work;
    while (!chunk.empty()) {
        const auto kept = static_cast<std::size_t>(carry.len);
        const std::size_t take = std::min(chunk.size(), work.size() - kept);
        std::copy_n(carry.bytes.begin(), kept, work.begin());
        std::copy_n(chunk.begin(), take, work.begin() + static_cast<std::ptrdiff_t>(kept));
        chunk = chunk.subspan(take);
        const std::span<const std::uint8_t> data{work.data(), kept + take};
        std::size_t scan = static_cast<std::size_t>(carry.scanned);
        const std::size_t start = cut_unframed(data, scan, false, sink, user);
        auto rest = data.subspan(start);
        if (rest.size() <= carry.bytes.size()) {
            carry_keep(carry, rest, scan - start);
            continue;
        }
        // No packet is this long: what was looked at goes on as it is, as a single
        // read would hand it on; the last bytes may begin the next packet.
        const std::size_t looked = scan - start;
        sink(user, rest.first(looked));
        carry_keep(carry, rest.subspan(looked), 0);
    }
}

namespace {

// Length of a whole packet of the given type as the server sends it, or 0 when
// the type does not tell (SIM data: 32 bytes and its payload).
std::size_t packet_length_of(std::uint8_t type) {
    if (type == static_cast<std::uint8_t>(msg_type::MSG_NET_CHECK))
        return static_cast<std::size_t>(HEADER_LEN + NET_CHECK_PAYLOAD);
    if (type == static_cast<std::uint8_t>(msg_type::MSG_SIM_DATA) || !known_packet_type(type))
        return 0;
    return static_cast<std::size_t>(HEADER_LEN);
}

// Where a next packet may begin in the last bytes of piece, at or after from:
// a magic whose type byte is not there yet, or the first bytes of a magic that
// the piece ends in. 0 when there is none. (A magic followed by its type byte
// was judged by the cut already.)
std::size_t pending_start(std::span<const std::uint8_t> piece, std::size_t from) {
    const std::size_t size = piece.size();
    for (std::size_t off = std::max(from, size > 8 ? size - 8 : 0); off < size; ++off) {
        const std::size_t n = std::min<std::size_t>(4, size - off);
        if (std::equal(piece.begin() + static_cast<std::ptrdiff_t>(off),
                       piece.begin() + static_cast<std::ptrdiff_t>(off + n), MAGIC_BYTES))
            return off;
    }
    return 0;
}

// What to do with the kept piece now that the stream holds nothing more.
// With whole, nothing more will come for it. Returns true when it stays kept
// because it may still grow into a longer packet.
bool settle_kept(frame_carry& carry, packet_sink sink, void* user, bool whole) {
    const std::span<const std::uint8_t> piece{carry.bytes.data(),
                                              static_cast<std::size_t>(carry.len)};
    if (piece.empty())
        return false;
    for (std::size_t i = 0; i < 4 && i < piece.size(); ++i)
        if (piece[i] != MAGIC_BYTES[i]) {
            frame_carry_reset(carry); // no packet begins here
            return false;
        }
    if (piece.size() < static_cast<std::size_t>(HEADER_LEN))
        return false; // a header cut by the read: the rest is still to come
    const std::size_t len = packet_length_of(piece[8]);
    if (len != 0 && piece.size() >= len) {
        // Whole by its type. What follows it and may begin the next packet stays.
        const std::size_t next = pending_start(piece, len);
        if (next == 0) {
            sink(user, piece);
            frame_carry_reset(carry);
            return false;
        }
        const auto rest = static_cast<std::size_t>(carry.len) - next;
        sink(user, piece.first(next));
        std::memmove(carry.bytes.data(), carry.bytes.data() + next, rest);
        carry.len = static_cast<int>(rest);
        carry.scanned = 0;
        return false;
    }
    if (!whole)
        return true;
    sink(user, piece);
    frame_carry_reset(carry);
    return false;
}

} // namespace

bool split_unframed_flush(frame_carry& carry, packet_sink sink, void* user) {
    return settle_kept(carry, sink, user, false);
}

void split_unframed_end(frame_carry& carry, packet_sink sink, void* user) {
    settle_kept(carry, sink, user, true);
}

} // namespace zel
