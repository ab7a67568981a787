// The vpcd reader's virtual-card messages as the peer's bridge reads them from
// its socket, and the mapping of each command APDU onto a T=0 command.
// Input: four bytes that seed the read sizes, then the bytes from the reader.
//
// Properties: the messages taken, framed again, are exactly the bytes they
// took, and what is left is not a whole message; a message's kind follows its
// length and, for one byte, that byte. Read in random pieces (the unused rest
// kept in front of the next read, as the bridge does), the same messages come
// out as from the whole input. An APDU that T=0 cannot carry is refused with a
// reason; one it can becomes a 5-byte header with P3 of the APDU's own, and
// carries the APDU's data and nothing else.
#include "fuzz_support.h"
#include "peer/vpcd.h"

using namespace zel;

namespace {

bool same(const std::vector<vpcd_message>& a, const std::vector<vpcd_message>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].bytes != b[i].bytes)
            return false;
    return true;
}

void check_kind(const vpcd_message& m) {
    switch (m.bytes.size()) {
    case 0:
        FUZZ_CHECK(m.kind == vpcd_kind::empty);
        return;
    case 1: {
        static const vpcd_kind control[] = {vpcd_kind::power_off, vpcd_kind::power_on,
                                            vpcd_kind::reset, vpcd_kind::unknown, vpcd_kind::atr};
        const std::uint8_t b = m.bytes[0];
        FUZZ_CHECK(m.kind == (b <= 4 ? control[b] : vpcd_kind::unknown), "control %02x", b);
        return;
    }
    default:
        FUZZ_CHECK(m.kind == vpcd_kind::apdu);
    }
}

void check_t0(std::span<const std::uint8_t> apdu) {
    std::string why;
    const auto cmd = apdu_to_t0(apdu, why);
    if (apdu.size() < 4 || apdu.size() > T0_APDU_MAX)
        FUZZ_CHECK(!cmd.has_value(), "an APDU of %zu bytes was taken", apdu.size());
    if (!cmd.has_value()) {
        FUZZ_CHECK(!why.empty(), "refused without a reason");
        return;
    }
    const auto& b = cmd->bytes;
    FUZZ_CHECK(b.size() >= 5 && std::equal(b.begin(), b.begin() + 4, apdu.begin()),
               "the header is not the APDU's");
    FUZZ_CHECK(cmd->le >= 0 && cmd->le <= 256, "Le %d", cmd->le);
    if (b.size() > 5) {
        // Data for the card: P3 counts it, and it is the APDU's data field.
        FUZZ_CHECK(b[4] == b.size() - 5, "P3 %u with %zu data bytes", b[4], b.size() - 5);
        FUZZ_CHECK(apdu.size() >= b.size() && apdu[4] == b[4] &&
                       std::equal(b.begin() + 5, b.end(), apdu.begin() + 5),
                   "the data is not the APDU's");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reader in(data, size);
    const std::uint32_t seed = in.u32();
    const auto stream = in.rest();

    std::vector<vpcd_message> whole;
    const std::size_t used = vpcd_parse(stream, whole);
    FUZZ_CHECK(used <= stream.size());
    std::vector<std::uint8_t> rebuilt;
    for (const auto& m : whole) {
        check_kind(m);
        const auto f = vpcd_frame(m.bytes);
        rebuilt.insert(rebuilt.end(), f.begin(), f.end());
        if (m.kind == vpcd_kind::apdu)
            check_t0(m.bytes);
    }
    FUZZ_CHECK(rebuilt.size() == used && std::equal(rebuilt.begin(), rebuilt.end(), stream.begin()),
               "the messages are not the %zu bytes they took", used);
    const auto rest = stream.subspan(used);
    FUZZ_CHECK(rest.size() < 2 ||
                   static_cast<std::size_t>(rest[0] << 8 | rest[1]) > rest.size() - 2,
               "a whole message was left behind");

    // The same bytes in reads of 0 to 300 bytes.
    std::vector<vpcd_message> chunked;
    std::vector<std::uint8_t> pending;
    fuzz::for_each_chunk(stream, seed, 300, 0, [&](std::span<const std::uint8_t> piece) {
        pending.insert(pending.end(), piece.begin(), piece.end());
        const std::size_t took = vpcd_parse(pending, chunked);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(took));
    });
    FUZZ_CHECK(same(whole, chunked), "%zu messages whole, %zu in reads", whole.size(),
               chunked.size());
    FUZZ_CHECK(pending.size() == rest.size(), "%zu bytes left whole, %zu in reads", rest.size(),
               pending.size());
    return 0;
}
