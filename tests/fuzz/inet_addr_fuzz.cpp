// parse_inet_addr: dotted IPv4 text, with an optional port, to an address.
// Input: one byte for the room given (0..31 bytes), then the text.
//
// Properties: the output is untouched on failure and when the room is below
// 16 bytes; on success it is a clean AF_INET address whose canonical text
// ("a.b.c.d:port") reads back to the same address, the dotted part agreeing
// with inet_pton.
#include "fuzz_support.h"
#include "runtime/sockaddr.h"

#include <arpa/inet.h>

using namespace zel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reader in(data, size);
    const socklen_t room = in.byte() % 32;
    const std::string text = fuzz::as_text(in.rest());

    std::uint8_t out[32];
    std::memset(out, 0xA5, sizeof out);
    auto* dst = reinterpret_cast<sockaddr_in*>(out);
    const int r = parse_inet_addr(text.c_str(), dst, &room);
    if (r != 0) {
        FUZZ_CHECK(r == -1);
        for (std::uint8_t b : out)
            FUZZ_CHECK(b == 0xA5, "the output was written by a failed parse");
        return 0;
    }
    FUZZ_CHECK(room >= sizeof(sockaddr_in), "wrote %zu bytes into %u", sizeof(sockaddr_in), room);
    for (std::size_t i = sizeof(sockaddr_in); i < sizeof out; ++i)
        FUZZ_CHECK(out[i] == 0xA5, "wrote past the address");
    FUZZ_CHECK(dst->sin_family == AF_INET);
    for (std::uint8_t b : dst->sin_zero)
        FUZZ_CHECK(b == 0);
    FUZZ_CHECK(std::count(text.begin(), text.end(), '.') >= 3, "took \"%s\"", text.c_str());

    char dotted[INET_ADDRSTRLEN];
    FUZZ_CHECK(::inet_ntop(AF_INET, &dst->sin_addr, dotted, sizeof dotted) != nullptr);
    in_addr back{};
    FUZZ_CHECK(::inet_pton(AF_INET, dotted, &back) == 1 && back.s_addr == dst->sin_addr.s_addr);
    const std::string canonical = std::string(dotted) + ":" + std::to_string(ntohs(dst->sin_port));
    sockaddr_in again{};
    const socklen_t cap = sizeof again;
    FUZZ_CHECK(parse_inet_addr(canonical.c_str(), &again, &cap) == 0, "%s", canonical.c_str());
    FUZZ_CHECK(std::memcmp(&again, dst, sizeof again) == 0, "\"%s\" read back differently",
               canonical.c_str());
    return 0;
}
