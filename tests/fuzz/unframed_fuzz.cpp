// The unframed stream splitter: one read of a plain TCP stream.
//
// Properties: the pieces delivered are the read's own bytes, in order, one
// after the other from its first byte, each at least 12 bytes long; what is
// left undelivered is shorter than 12 bytes. Every piece but the first starts
// with the magic and a known type, and no piece holds such a start 12 or more
// bytes into it (a packet is cut at the first one).
#include "fuzz_support.h"
#include "proto/cli_packet.h"

#include <fcntl.h>

using namespace zel;

namespace {

struct pieces {
    std::vector<std::span<const std::uint8_t>> list;
};

void collect(void* user, std::span<const std::uint8_t> p) {
    static_cast<pieces*>(user)->list.push_back(p);
}

// The type bytes that start a packet.
bool known_type(std::uint8_t type) {
    static const std::uint8_t known[] = {0, 1, 10, 11, 50, 60, 92, 100, 200, 201, 202};
    return std::find(std::begin(known), std::end(known), type) != std::end(known);
}

// A packet start at off: the magic, and a known type byte (a zero past the end).
bool start_at(std::span<const std::uint8_t> c, std::size_t off) {
    static const std::uint8_t magic[4] = {0x78, 0x56, 0x21, 0x43};
    for (std::size_t i = 0; i < 4; ++i)
        if (off + i >= c.size() || c[off + i] != magic[i])
            return false;
    return known_type(off + 8 < c.size() ? c[off + 8] : 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_set_fd(::open("/dev/null", O_WRONLY));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> copy(data, data + size);
    const std::span<const std::uint8_t> chunk(copy);
    pieces got;
    split_unframed_stream(chunk, collect, &got);

    std::size_t at = 0;
    for (std::size_t k = 0; k < got.list.size(); ++k) {
        const auto p = got.list[k];
        FUZZ_CHECK(p.data() == chunk.data() + at, "piece %zu does not follow the one before", k);
        FUZZ_CHECK(p.size() >= 12, "piece %zu of %zu bytes", k, p.size());
        FUZZ_CHECK(k == 0 || start_at(chunk, at), "piece %zu starts without a packet start", k);
        for (std::size_t off = at + 12; off < at + p.size(); ++off)
            FUZZ_CHECK(!start_at(chunk, off), "piece %zu not cut at the start at %zu", k, off);
        at += p.size();
    }
    FUZZ_CHECK(size - at < 12, "%zu bytes left undelivered", size - at);
    FUZZ_CHECK(std::equal(copy.begin(), copy.end(), data), "the read was changed");
    return 0;
}
