// RC4 stream cipher with a fresh key schedule on every call; the same call
// enciphers and deciphers.
#pragma once

#include <cstdint>
#include <span>

namespace zel {

// XORs buf with the key stream of the key text (its characters are the key
// bytes; an empty text acts as the one-byte key 0x00).
void rc4_crypt(std::span<std::uint8_t> buf, const char* key);

} // namespace zel
