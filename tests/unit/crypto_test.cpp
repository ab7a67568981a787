// MD5 against RFC 1321 and the block-boundary lengths; RC4 against RFC 6229
// and the reference bytes computed outside the project.
#include "runtime/md5.h"
#include "runtime/rc4.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Hashes the string's bytes into a 16-byte digest and renders it as 32 lowercase hex characters,
// two per byte in order.
std::string md5_hex(const std::string& text) {
    std::uint8_t d[16];
    zel::md5_digest({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, d);
    std::string hex;
    // Two hex digits plus the terminating null, so snprintf never truncates a byte.
    char b[3];
    for (auto x : d) {
        std::snprintf(b, sizeof b, "%02x", x);
        hex += b;
    }
    return hex;
}

// Same two-digit rendering as md5_hex, applied to a byte vector so RC4 output compares as text.
std::string hex(const std::vector<std::uint8_t>& v) {
    std::string s;
    char b[3];
    for (auto x : v) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s;
}

TEST(Md5, Rfc1321Suite) {
    const struct {
        std::string in, digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The quoted input is streamed into the failure message; the quotes make the empty-string case
    // visible.
    for (const auto& c : cases)
        EXPECT_EQ(md5_hex(c.in), c.digest) << '"' << c.in << '"';
}

// MD5 padding adds one 0x80 byte and an 8-byte length, so 55 bytes still fit one 64-byte block
// (55+1+8=64) while 56 spills into a second; 63, 64 and 65 straddle the full-block edge.
TEST(Md5, LengthsAroundTheLengthField) {
    // Digests of runs of 'a' made with a standard MD5 (md5sum).
    const struct {
        std::size_t n;
        std::string digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5_hex(std::string(c.n, 'a')), c.digest) << c.n;
}

TEST(Md5, SignatureTextOfAKeepAlive) {
    EXPECT_EQ(md5_hex("72950011389"), "462514db403e237fd9483b4decf9acaf");
}

TEST(Rc4, PublishedVectors) {
    const struct {
        std::string key;
        std::vector<std::uint8_t> plain;
        std::string cipher;
    } cases[] = {
        // RFC 6229, 40-bit key 0102030405, first 16 key-stream bytes.
        {"\x01\x02\x03\x04\x05", std::vector<std::uint8_t>(16, 0),
         "b2396305f03dc027ccc3524a0a1118a8"},
        // RFC 6229, 64-bit key 0102030405060708.
        {"\x01\x02\x03\x04\x05\x06\x07\x08", std::vector<std::uint8_t>(16, 0),
         "97ab8a1bf0afb96132f2f67258da15a8"},
        {"Key", {'P', 'l', 'a', 'i', 'n', 't', 'e', 'x', 't'}, "bbf316e8d940af0ad3"},
        {"Wiki", {'p', 'e', 'd', 'i', 'a'}, "1021bf0420"},
        // Empty key text: same as the one-byte key 0x00.
        {"", std::vector<std::uint8_t>(8, 0), "de188941a3375d3a"},
    };
    // Each case is taken by value because rc4_crypt encrypts plain in place, which a const
    // reference would not allow.
    for (auto c : cases) {
        // The key goes in as a C string, so its length ends at the first zero byte.
        zel::rc4_crypt(c.plain, c.key.c_str());
        EXPECT_EQ(hex(c.plain), c.cipher) << c.key;
    }
}

TEST(Rc4, TwiceRestoresAndZeroLengthIsUntouched) {
    std::vector<std::uint8_t> buf(300);
    for (std::size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<std::uint8_t>(i * 7);
    const auto orig = buf;
    zel::rc4_crypt(buf, "rc4secret");
    // Confirms the first pass changed the data, so the restore below proves something.
    EXPECT_NE(buf, orig);
    // Same key gives the same key stream, so XORing again restores the original.
    zel::rc4_crypt(buf, "rc4secret");
    EXPECT_EQ(buf, orig);
    // A zero-length view over the same storage must leave every byte as it was.
    zel::rc4_crypt(std::span<std::uint8_t>(buf.data(), 0), "rc4secret");
    EXPECT_EQ(buf, orig);
}

} // namespace
