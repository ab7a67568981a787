// MD5 message digest (RFC 1321), one call per message, no heap.
#pragma once

#include <cstdint>
#include <span>

namespace zel {

inline constexpr int MD5_DIGEST_LEN = 16;

// Writes the digest of the input bytes into out.
void md5_digest(std::span<const std::uint8_t> input, std::span<std::uint8_t, MD5_DIGEST_LEN> out);

} // namespace zel
