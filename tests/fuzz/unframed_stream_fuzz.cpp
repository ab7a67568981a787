// The unframed stream splitter as a TCP link drives it: the stream read piece
// by piece (split_unframed_more); each time the socket is found empty
// (split_unframed_flush), and when a packet that may continue has waited long
// enough (split_unframed_end).
// Input: four bytes that seed the read sizes, then the stream.
//
// Properties, for any stream: the pieces delivered are the stream's own bytes
// in order, with only whole pieces left out (a piece that does not begin with
// the magic, and what is still kept); the kept bytes are the stream's last
// ones and never more than one packet.
//
// Read back to back (the socket never empty until the end), the splitter
// delivers exactly what it delivers for the whole stream in one read, as long
// as the whole stream had no run without a packet start longer than any
// packet (such a run is handed on early, up to its last bytes, at places that
// depend on the reads; what that hands on is 508 bytes or more).
//
// Read as split writes arrive (the socket found empty after every piece, now
// and then after a wait longer than a packet's), every delivered piece is a
// packet of 12 bytes or more.
//
// The input bytes also describe packets as a server writes them (type, id,
// seq, payload); their stream, read as split writes that come within the wait,
// delivers each packet whole, as written, whenever the magic stands only at
// the packet starts.
#include "fuzz_support.h"
#include "proto/cli_packet.h"

#include <fcntl.h>

using namespace zel;

namespace {

struct pieces {
    std::vector<std::vector<std::uint8_t>> list;
};

void collect(void* user, std::span<const std::uint8_t> p) {
    static_cast<pieces*>(user)->list.emplace_back(p.begin(), p.end());
}

// Everything delivered, then what is kept, must be a subsequence of whole
// pieces of the stream: each piece found at or after the previous one.
void check_order(std::span<const std::uint8_t> stream, const pieces& got,
                 const frame_carry& carry) {
    std::size_t at = 0;
    for (std::size_t k = 0; k < got.list.size(); ++k) {
        const auto& p = got.list[k];
        const auto it = std::search(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end(),
                                    p.begin(), p.end());
        FUZZ_CHECK(it != stream.end() || p.empty(), "piece %zu is not in the stream", k);
        at = static_cast<std::size_t>(it - stream.begin()) + p.size();
    }
    const auto kept = static_cast<std::size_t>(carry.len);
    FUZZ_CHECK(kept <= static_cast<std::size_t>(FRAME_MAX), "kept %zu bytes", kept);
    FUZZ_CHECK(kept <= stream.size() - std::min(at, stream.size()),
               "kept bytes overlap delivered ones");
    FUZZ_CHECK(std::equal(carry.bytes.begin(), carry.bytes.begin() + carry.len,
                          stream.end() - static_cast<std::ptrdiff_t>(kept)),
               "the kept bytes are not the stream's last bytes");
}

constexpr msg_type START_TYPES[] = {
    msg_type::MSG_SIM_DATA,        msg_type::MSG_KEEPALIVE,         msg_type::MSG_REPORT_POWER_ON,
    msg_type::MSG_REPORT_OFF,      msg_type::MSG_RESET_SIM,         msg_type::MSG_REBOOT,
    msg_type::MSG_CHANNEL_DISABLE, msg_type::MSG_NET_CHECK,         msg_type::MSG_STATE_QUERY,
    msg_type::MSG_STATE_REPLY,     msg_type::MSG_SINGLE_PORT_CHECK,
};

// Packets as a server writes them, described by the input: a type byte, an
// id byte, a seq byte, then the payload (SIM data: a length byte, up to 510
// bytes; a network check: 8 bytes; the other types none).
std::vector<std::vector<std::uint8_t>> server_packets(fuzz::reader in) {
    std::vector<std::vector<std::uint8_t>> out;
    while (!in.empty() && out.size() < 12) {
        const msg_type type = START_TYPES[in.byte() % std::size(START_TYPES)];
        seal_args a{};
        a.id = 1000 + in.byte();
        a.key = "729";
        a.type = type;
        a.seq = in.byte();
        a.tcp = true;
        std::vector<std::uint8_t> payload;
        if (type == msg_type::MSG_SIM_DATA) {
            const auto n = static_cast<std::size_t>(std::min(in.byte() * 2, SIM_DATA_MAX));
            const auto b = in.bytes(n);
            payload.assign(b.begin(), b.end());
        } else if (type == msg_type::MSG_NET_CHECK) {
            const auto b = in.bytes(NET_CHECK_PAYLOAD);
            payload.assign(b.begin(), b.end());
            payload.resize(NET_CHECK_PAYLOAD);
        }
        a.payload = payload;
        sealed_packet p;
        seal_packet(p, a);
        out.emplace_back(p.bytes.begin(), p.bytes.begin() + p.len);
    }
    return out;
}

std::size_t magic_count(std::span<const std::uint8_t> s) {
    static constexpr std::uint8_t magic[4] = {0x78, 0x56, 0x21, 0x43};
    std::size_t n = 0;
    for (std::size_t i = 0; i + 4 <= s.size(); ++i)
        n += std::equal(magic, magic + 4, s.begin() + static_cast<std::ptrdiff_t>(i)) ? 1 : 0;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_set_fd(::open("/dev/null", O_WRONLY));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reader in(data, size);
    const std::uint32_t seed = in.u32();
    const std::vector<std::uint8_t> bytes(in.rest().begin(), in.rest().end());
    const std::span<const std::uint8_t> stream(bytes);

    pieces whole;
    frame_carry carry_whole;
    split_unframed_more(carry_whole, stream, collect, &whole);
    split_unframed_flush(carry_whole, collect, &whole);
    check_order(stream, whole, carry_whole);
    bool long_piece = false;
    for (const auto& p : whole.list)
        long_piece = long_piece || p.size() + 8 >= static_cast<std::size_t>(FRAME_MAX);

    // The same stream in reads of 0 to 1024 bytes back to back, often short
    // ones that end inside a header; the socket is found empty at the end only.
    pieces chunked;
    frame_carry carry_chunked;
    fuzz::for_each_chunk(stream, seed, 1024, 40, [&](std::span<const std::uint8_t> piece) {
        split_unframed_more(carry_chunked, piece, collect, &chunked);
    });
    split_unframed_flush(carry_chunked, collect, &chunked);
    check_order(stream, chunked, carry_chunked);

    if (!long_piece) {
        FUZZ_CHECK(chunked.list == whole.list, "%zu pieces whole, %zu in reads", whole.list.size(),
                   chunked.list.size());
        FUZZ_CHECK(carry_chunked.len == carry_whole.len, "kept %d whole, %d in reads",
                   carry_whole.len, carry_chunked.len);
    }

    // The same stream as split writes arrive: the socket is found empty after
    // every piece, and now and then the wait for a packet's rest runs out.
    pieces apart;
    frame_carry carry_apart;
    std::uint32_t gaps = seed ^ 0x9e3779b9u;
    fuzz::for_each_chunk(stream, seed, 1024, 40, [&](std::span<const std::uint8_t> piece) {
        split_unframed_more(carry_apart, piece, collect, &apart);
        const bool waits = split_unframed_flush(carry_apart, collect, &apart);
        gaps = gaps * 1103515245u + 12345u;
        if (waits && (gaps >> 16) % 8 == 0)
            split_unframed_end(carry_apart, collect, &apart);
    });
    split_unframed_flush(carry_apart, collect, &apart);
    split_unframed_end(carry_apart, collect, &apart);
    check_order(stream, apart, carry_apart);
    for (const auto& p : apart.list)
        FUZZ_CHECK(p.size() >= 12, "a piece of %zu bytes was delivered", p.size());

    // A server's packets, written in pieces that come within the wait.
    const auto sent = server_packets(fuzz::reader(bytes.data(), bytes.size()));
    std::vector<std::uint8_t> written;
    for (const auto& p : sent)
        written.insert(written.end(), p.begin(), p.end());
    pieces got;
    frame_carry carry_got;
    fuzz::for_each_chunk(written, seed, 1024, 40, [&](std::span<const std::uint8_t> piece) {
        split_unframed_more(carry_got, piece, collect, &got);
        split_unframed_flush(carry_got, collect, &got);
    });
    split_unframed_end(carry_got, collect, &got);
    check_order(written, got, carry_got);
    if (magic_count(written) == sent.size()) {
        FUZZ_CHECK(got.list == sent, "%zu packets written, %zu delivered", sent.size(),
                   got.list.size());
        FUZZ_CHECK(carry_got.len == 0, "kept %d bytes", carry_got.len);
    }
    return 0;
}
