// MD5 message digest (RFC 1321): the packet signatures of the server link.
//
// Use: md5_digest(bytes, digest) once per message; there is no incremental
// form. No heap, no state between calls.
#pragma once

#include <cstdint>
#include <span>

namespace zel {

inline constexpr int MD5_DIGEST_LEN = 16;

// Writes the digest of the input bytes into out.
void md5_digest(std::span<const std::uint8_t> input, std::span<std::uint8_t, MD5_DIGEST_LEN> out);

} // namespace zel
