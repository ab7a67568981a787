// RC4 stream cipher of the server link, with a fresh key schedule on every
// call; the same call enciphers and deciphers.
//
// Use: rc4_crypt(buffer, key) on a whole packet or frame, in place. No heap,
// no state between calls: every call starts the key stream afresh.
#pragma once

#include <cstdint>
#include <span>

namespace zel {

// XORs buf with the key stream of the key text (its characters are the key
// bytes; an empty text acts as the one-byte key 0x00).
void rc4_crypt(std::span<std::uint8_t> buf, const char* key);

} // namespace zel
