// The datagram opener, without and with a cipher key. Input: one byte of
// flags (bit 0: a cipher key follows), the cipher key up to a zero byte when
// set, the channel key up to a zero byte, then the datagram.
//
// Properties: the opener keeps or drops the datagram whole (never a part of
// it) and drops exactly what does not start with the magic; without a cipher
// it changes nothing; with one it deciphers in place exactly as the cipher
// does. A packet that passes the signature check seals back to the very bytes
// received; one that fails differs from its resealed copy in the digest only.
#include "fuzz_support.h"
#include "proto/cli_packet.h"
#include "runtime/rc4.h"

#include <fcntl.h>

using namespace zel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_set_fd(::open("/dev/null", O_WRONLY));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reader in(data, size);
    const bool ciphered = (in.byte() & 1) != 0;
    const std::string cipher = ciphered ? in.text_until(0) : std::string();
    const std::string key = in.text_until(0);
    const auto wire = in.rest();

    std::vector<std::uint8_t> bytes(wire.begin(), wire.end());
    const auto opened = open_datagram(bytes, ciphered ? cipher.c_str() : nullptr);

    std::vector<std::uint8_t> plain(wire.begin(), wire.end());
    if (!cipher.empty())
        rc4_crypt(plain, cipher.c_str());
    FUZZ_CHECK(bytes == plain, "the opener must decipher in place, and only then");
    const bool magic = plain.size() >= 4 && plain[0] == 0x78 && plain[1] == 0x56 &&
                       plain[2] == 0x21 && plain[3] == 0x43;
    FUZZ_CHECK(opened.empty() != magic,
               "kept a datagram without the magic, or dropped one with it");
    if (opened.empty())
        return 0;
    FUZZ_CHECK(opened.data() == bytes.data() && opened.size() == bytes.size(),
               "the opened packet is the whole datagram");

    const packet_view v = packet_fields(opened);
    FUZZ_CHECK(v.magic == PACKET_MAGIC);
    const bool sig_ok = packet_signature_ok(opened, key);
    if (opened.size() < static_cast<std::size_t>(HEADER_LEN)) {
        FUZZ_CHECK(!sig_ok, "a packet shorter than the header never checks");
        return 0;
    }
    if (opened.size() > static_cast<std::size_t>(PACKET_MAX) || key.size() > SIGNATURE_KEY_MAX)
        return 0;

    // Seal the same header and payload again: the round trip.
    seal_args a{};
    a.id = v.id;
    a.key = key;
    a.type = static_cast<msg_type>(opened[8] | opened[9] << 8);
    a.seq = v.seq;
    a.payload = opened.subspan(HEADER_LEN);
    a.tcp = false;
    a.cipher = ciphered ? cipher.c_str() : nullptr;
    a.arg = v.arg;
    sealed_packet out;
    const int len = seal_packet(out, a);
    FUZZ_CHECK(len == static_cast<int>(wire.size()), "len %d, datagram %zu", len, wire.size());
    if (sig_ok) {
        FUZZ_CHECK(std::equal(wire.begin(), wire.end(), out.bytes.begin()),
                   "a correctly signed packet must seal back to the bytes received");
    } else {
        std::vector<std::uint8_t> resealed(out.bytes.begin(), out.bytes.begin() + len);
        if (!cipher.empty())
            rc4_crypt(resealed, cipher.c_str());
        for (int i = 0; i < len; ++i)
            FUZZ_CHECK(i >= 16 && i < 32 ? true : resealed[i] == plain[i], "byte %d", i);
        FUZZ_CHECK(!std::equal(resealed.begin() + 16, resealed.begin() + 32, plain.begin() + 16),
                   "a packet with its own signature failed the check");
    }
    return 0;
}
