/*
 * Builds each fixed path by putting ZEL_SIM_ROOT, or nothing when it is unset, in front of it, and
 * checks once that the root leaves room for the socket path.
 */
#include "runtime/fixed_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/un.h>

namespace zel {

int fixed_path(const char* path, char* out, std::size_t size) {
    const char* root = std::getenv("ZEL_SIM_ROOT");
    if (root == nullptr)
        root = "";
    const int n = std::snprintf(out, size, "%s%s", root, path);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        if (size > 0)
            out[0] = '\0';
        return -1;
    }
    return n;
}

int fixed_root_check() {
    char path[FIXED_PATH_MAX];
    const int n = fixed_path(PATH_SYSCFG_SERVER, path, sizeof path);
    // sun_path keeps one byte for the terminating NUL, so a path of exactly room characters still
    // fits.
    const std::size_t room = sizeof(sockaddr_un{}.sun_path) - 1;
    if (n >= 0 && static_cast<std::size_t>(n) <= room)
        return 0;
    std::fprintf(stderr,
                 "ZEL_SIM_ROOT is too long: the socket path under it must fit in %zu "
                 "characters\n",
                 room);
    return -1;
}

} // namespace zel
