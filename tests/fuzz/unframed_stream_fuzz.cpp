// The unframed stream splitter as a TCP link drives it: the stream read piece
// by piece (split_unframed_more), then found empty (split_unframed_flush).
// Input: four bytes that seed the read sizes, then the stream.
//
// Properties: the pieces delivered are the stream's own bytes in order, with
// only whole pieces left out (the dropped piece that does not begin with the
// magic, and what is still kept); the kept bytes are the stream's last ones
// and never more than one packet. Read in random pieces, the splitter
// delivers exactly what it delivers for the whole stream in one read, as long
// as the whole stream had no run without a packet start longer than any
// packet (such a run is handed on early, up to its last bytes, at places that
// depend on the reads; what that hands on is 508 bytes or more).
#include "fuzz_support.h"
#include "service/cli_packet.h"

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

    // The same stream in reads of 0 to 1024 bytes, often short ones that end
    // inside a header.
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
    return 0;
}
