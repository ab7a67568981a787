#include "runtime/sockaddr.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zel {
namespace {

// Reads one base-10 number at text into *value; returns where it ends, or null
// when there are no digits, it overflows or it lies outside 0..max.
const char* read_number(const char* text, long max, long* value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || v < 0 || v > max)
        return nullptr;
    *value = v;
    return end;
}

} // namespace

int parse_inet_addr(const char* text, sockaddr_in* dst, const socklen_t* capacity) {
    std::uint8_t bytes[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        long v = 0;
        const char* end = read_number(p, 255, &v);
        if (!end)
            return -1;
        if (i < 3 && *end != '.')
            return -1;
        bytes[i] = static_cast<std::uint8_t>(v);
        p = end;
        if (i < 3)
            ++p;
    }
    long port = 0;
    if (*p == ':' && !read_number(p + 1, 65535, &port))
        return -1;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&addr.sin_addr, bytes, sizeof bytes);
    if (*capacity < sizeof addr)
        return -1;
    std::memcpy(dst, &addr, sizeof addr);
    return 0;
}

} // namespace zel
