// The project's version, for every program's --version. It is set once, in
// project() of CMakeLists.txt, and reaches the programs as the definition
// ZEL_VERSION of the interface target zel_version, which each program links.
#pragma once

#include <cstdio>
#include <cstring>

#ifndef ZEL_VERSION
#define ZEL_VERSION "unknown"
#endif

namespace zel {

// When the first argument is --version, prints "<program> <version>" on
// standard output and returns true; the program then exits with status 0.
// Each program asks this before its option parser, as it answers --help.
inline bool version_asked(int argc, char** argv, const char* program) {
    if (argc < 2 || std::strcmp(argv[1], "--version") != 0)
        return false;
    std::printf("%s %s\n", program, ZEL_VERSION);
    return true;
}

} // namespace zel
