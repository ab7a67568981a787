// The virtual-card protocol and the APDU to T=0 mapping. See vpcd.h.
#include "peer/vpcd.h"

#include "peer/peer.h"
#include "proto/t0_ins.h"

#include <algorithm>

namespace zel {

// Only pos moves past whole messages, so the return value leaves any partial tail, even a lone
// length byte, at the end of in for the caller to keep until more bytes arrive.
std::size_t vpcd_parse(std::span<const std::uint8_t> in, std::vector<vpcd_message>& out) {
    std::size_t pos = 0;
    // Both length bytes must be present before reading them; pos never passes in.size(), so the
    // subtraction cannot wrap.
    while (in.size() - pos >= VPCD_LENGTH_BYTES) {
        // The length is big-endian: bytes 01 05 give 261.
        const std::size_t len = static_cast<std::size_t>(in[pos]) << 8 | in[pos + 1];
        // A body not fully received stops the loop with pos still at its length prefix.
        if (in.size() - pos - VPCD_LENGTH_BYTES < len) {
            break;
        }
        const auto body = in.subspan(pos + VPCD_LENGTH_BYTES, len);
        vpcd_message m;
        m.bytes.assign(body.begin(), body.end());
        if (len == 0) {
            m.kind = vpcd_kind::empty;
        } else if (len > 1) {
            m.kind = vpcd_kind::apdu;
        } else {
            switch (body[0]) {
            case 0:
                m.kind = vpcd_kind::power_off;
                break;
            case 1:
                m.kind = vpcd_kind::power_on;
                break;
            case 2:
                m.kind = vpcd_kind::reset;
                break;
            case 4:
                m.kind = vpcd_kind::atr;
                break;
            default:
                m.kind = vpcd_kind::unknown;
                break;
            }
        }
        out.push_back(std::move(m));
        pos += VPCD_LENGTH_BYTES + len;
    }
    return pos;
}

std::vector<std::uint8_t> vpcd_frame(std::span<const std::uint8_t> payload) {
    // The length field holds 16 bits: a payload of 70000 bytes is cut to 65535 and framed as FF
    // FF.
    const std::size_t len = std::min<std::size_t>(payload.size(), 0xFFFF);
    std::vector<std::uint8_t> out;
    out.reserve(len + VPCD_LENGTH_BYTES);
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len & 0xFF));
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(len));
    return out;
}

std::optional<t0_command> apdu_to_t0(std::span<const std::uint8_t> apdu, std::string& why) {
    if (apdu.size() < 4) {
        why = "APDU of " + std::to_string(apdu.size()) +
              " bytes is shorter than a header: " + peer_hex(apdu);
        return std::nullopt;
    }
    if (apdu.size() > T0_APDU_MAX) {
        why = "APDU of " + std::to_string(apdu.size()) + " bytes is longer than " +
              std::to_string(T0_APDU_MAX);
        return std::nullopt;
    }
    t0_command c;
    c.bytes.assign(apdu.begin(), apdu.begin() + 4);
    if (apdu.size() == 4) { // case 1
        c.bytes.push_back(0);
        return c;
    }
    const std::uint8_t p3 = apdu[4];
    if (apdu.size() == 5) {
        c.bytes.push_back(p3);
        // A 5-byte APDU for an instruction that carries data to the card has no Le, so its last
        // byte counts as Lc, and only Lc 0 is accepted.
        if (t0_direction(apdu[0], apdu[1]) == t0_dir::to_card) {
            if (p3 != 0) {
                why = "APDU " + peer_hex(apdu) + " names " + std::to_string(p3) +
                      " data bytes for the card but carries none";
                return std::nullopt;
            }
            return c; // case 1 written with P3
        }
        // Le 0 asks for 256 bytes.
        c.le = p3 == 0 ? 256 : p3; // case 2
        return c;
    }
    const std::size_t lc = p3;
    // Beyond 5 bytes, P3 is Lc, and the APDU must be 5+Lc bytes (case 3) or 6+Lc bytes with a
    // trailing Le (case 4). Lc 3 allows 8 or 9 bytes; Lc 0 is refused.
    if (lc == 0 || (apdu.size() != 5 + lc && apdu.size() != 6 + lc)) {
        why = "APDU " + peer_hex(apdu) + ": Lc " + std::to_string(lc) + " does not match its " +
              std::to_string(apdu.size()) + " bytes";
        return std::nullopt;
    }
    // The header and the data are kept and any Le is dropped, so le stays 0.
    c.bytes.assign(apdu.begin(), apdu.begin() + 5 + static_cast<std::ptrdiff_t>(lc)); // case 3, 4
    return c;
}

} // namespace zel
