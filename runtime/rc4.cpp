/*
 * Builds an RC4 state from the key text, then XORs each buffer byte with the next key-stream byte;
 * running it twice with one key restores the input.
 */
#include "runtime/rc4.h"

#include <cstring>
#include <utility>

namespace zel {

void rc4_crypt(std::span<std::uint8_t> buf, const char* key) {
    if (buf.empty())
        return;
    const std::size_t key_len = std::strlen(key);
    std::uint8_t s[256];
    for (int i = 0; i < 256; ++i)
        s[i] = static_cast<std::uint8_t>(i);
    // With an empty text the only key byte ever used is the terminating NUL.
    std::uint8_t j = 0;
    std::size_t k = 0;
    for (int i = 0; i < 256; ++i) {
        j = static_cast<std::uint8_t>(j + s[i] + static_cast<std::uint8_t>(key[k]));
        std::swap(s[i], s[j]);
        // Key bytes repeat: key "abc" feeds a,b,c,a,... over the 256 steps.
        if (++k >= key_len)
            k = 0;
    }
    std::uint8_t x = 0;
    j = 0;
    for (auto& byte : buf) {
        x = static_cast<std::uint8_t>(x + 1);
        j = static_cast<std::uint8_t>(j + s[x]);
        std::swap(s[x], s[j]);
        // Byte casts wrap every index modulo 256.
        byte ^= s[static_cast<std::uint8_t>(s[x] + s[j])];
    }
}

} // namespace zel
