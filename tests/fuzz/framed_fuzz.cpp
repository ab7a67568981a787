// The framed stream splitter, fed the stream whole and in random chunks.
// Input: one byte of flags (bit 0: a cipher key follows), the cipher key up to
// a zero byte when set, four bytes that seed the chunk sizes, then the stream.
//
// Properties: every packet delivered is 32 to 512 bytes, starts with the magic
// and has a zero byte after it; framing each packet again (magic, length word,
// the rest, then the cipher) gives back the stream's leading bytes, and what
// follows them is either kept whole for the next read or is a bad frame. Fed
// in chunks, the splitter delivers the same packets as fed whole, as far as
// the whole stream had no bad frame, and keeps the same unfinished frame.
// What it keeps between reads is always the start of a frame that may still
// be good (a bad one is dropped at once).
#include "fuzz_support.h"
#include "proto/cli_packet.h"
#include "runtime/rc4.h"

#include <fcntl.h>

using namespace zel;

namespace {

struct packets {
    std::vector<std::vector<std::uint8_t>> list;
};

void collect(void* user, std::span<const std::uint8_t> p) {
    FUZZ_CHECK(p.size() >= 32 && p.size() <= 512, "packet of %zu bytes", p.size());
    FUZZ_CHECK(p[0] == 0x78 && p[1] == 0x56 && p[2] == 0x21 && p[3] == 0x43);
    FUZZ_CHECK(p.data()[p.size()] == 0, "the packet must be followed by a zero byte");
    static_cast<packets*>(user)->list.emplace_back(p.begin(), p.end());
}

// What the splitter keeps must be the start of a frame that may still be
// good: the magic so far, and a length word in range once it is there.
void check_kept(const frame_carry& carry, const char* key) {
    std::vector<std::uint8_t> head(carry.bytes.begin(),
                                   carry.bytes.begin() + std::min(carry.len, 8));
    if (key != nullptr && key[0] != '\0')
        rc4_crypt(head, key);
    static const std::uint8_t magic[4] = {0x78, 0x56, 0x21, 0x43};
    for (std::size_t i = 0; i < head.size() && i < 4; ++i)
        FUZZ_CHECK(head[i] == magic[i], "kept bytes that do not start a frame");
    if (head.size() == 8) {
        const std::uint32_t len =
            head[4] | head[5] << 8 | head[6] << 16 | static_cast<std::uint32_t>(head[7]) << 24;
        FUZZ_CHECK(len >= FRAME_MIN && len <= FRAME_MAX, "kept a frame of length %u", len);
        FUZZ_CHECK(carry.len < static_cast<int>(len), "kept a whole frame undelivered");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_set_fd(::open("/dev/null", O_WRONLY));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reader in(data, size);
    const bool ciphered = (in.byte() & 1) != 0;
    const std::string cipher = ciphered ? in.text_until(0) : std::string();
    const std::uint32_t seed = in.u32();
    const auto stream = in.rest();
    const char* key = ciphered ? cipher.c_str() : nullptr;

    packets whole;
    frame_carry carry_whole;
    split_framed_stream(carry_whole, stream, key, collect, &whole);
    check_kept(carry_whole, key);

    // Frame the packets again: they must be the stream's first bytes.
    std::vector<std::uint8_t> rebuilt;
    for (const auto& p : whole.list) {
        std::vector<std::uint8_t> f(p.begin(), p.begin() + 4);
        const auto len = static_cast<std::uint32_t>(p.size() + 4);
        for (int i = 0; i < 4; ++i)
            f.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
        f.insert(f.end(), p.begin() + 4, p.end());
        if (!cipher.empty())
            rc4_crypt(f, key);
        rebuilt.insert(rebuilt.end(), f.begin(), f.end());
    }
    FUZZ_CHECK(rebuilt.size() <= stream.size() &&
                   std::equal(rebuilt.begin(), rebuilt.end(), stream.begin()),
               "the packets delivered are not the frames the stream began with");
    const std::size_t tail = stream.size() - rebuilt.size();
    const auto carried = static_cast<std::size_t>(carry_whole.len);
    FUZZ_CHECK(carried == 0 || carried == tail, "kept %zu of %zu unread bytes", carried, tail);
    FUZZ_CHECK(std::equal(carry_whole.bytes.begin(), carry_whole.bytes.begin() + carry_whole.len,
                          stream.begin() + static_cast<std::ptrdiff_t>(rebuilt.size())),
               "the kept bytes are not the stream's last bytes");
    FUZZ_CHECK(carried < static_cast<std::size_t>(FRAME_MAX));
    const bool bad_frame = tail > 0 && carried == 0;

    // The same stream in chunks of 0 to 600 bytes.
    packets chunked;
    frame_carry carry_chunked;
    // Short reads are often inside the 8-byte head.
    fuzz::for_each_chunk(stream, seed, 600, 9, [&](std::span<const std::uint8_t> piece) {
        split_framed_stream(carry_chunked, piece, key, collect, &chunked);
        check_kept(carry_chunked, key);
    });
    if (!bad_frame) {
        FUZZ_CHECK(chunked.list == whole.list, "%zu packets whole, %zu in chunks",
                   whole.list.size(), chunked.list.size());
        FUZZ_CHECK(carry_chunked.len == carry_whole.len &&
                       std::equal(carry_chunked.bytes.begin(),
                                  carry_chunked.bytes.begin() + carry_chunked.len,
                                  carry_whole.bytes.begin()),
                   "different unfinished frames kept");
    } else {
        FUZZ_CHECK(chunked.list.size() >= whole.list.size() &&
                       std::equal(whole.list.begin(), whole.list.end(), chunked.list.begin()),
                   "the packets before the bad frame differ between whole and chunked");
    }
    return 0;
}
