// Making a channel record when memory runs out.
#include "service/cli_channel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The process's address space now, in bytes, from /proc/self/status (VmSize).
long long address_space_bytes() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmSize: %lld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib < 0 ? -1 : kib * 1024;
}

// In a child process: a 64 MiB key, and an address-space limit that leaves
// room for the channel record but not for a copy of the key. Exits 0 when
// cli_alloc made no channel. (Unused where the sanitizer build skips the test.)
[[noreturn, maybe_unused]] void alloc_with_a_key_too_large() {
    const std::string key(64 << 20, 'k');
    const long long now = address_space_bytes();
    if (now < 0)
        ::_exit(2);
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(now + (16 << 20));
    if (::setrlimit(RLIMIT_AS, &lim) != 0)
        ::_exit(3);
    zel::cli* c = zel::cli_alloc(1, 0, key.c_str(), nullptr);
    ::_exit(c == nullptr ? 0 : 1);
}

// The key's copy is the one allocation of the record that can be large: when
// it cannot be made, no channel is made and the failure is logged as the
// record's is (naming cli_create); the record already allocated is freed.
TEST(CliChannel, KeyThatCannotBeCopiedMakesNoChannel) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not fail under an address-space limit";
#elif defined(__arm__)
    GTEST_SKIP() << "the armhf tests run under qemu-arm, whose allocations the address-space "
                    "limit does not bound";
#else
    // "fast": the child is forked, not executed again, which also works
    // where the test binary runs under an emulator.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(alloc_with_a_key_too_large(), testing::ExitedWithCode(0),
                "cli_create\\(\\): cli_channel\\.cpp: [0-9]+: .*memory");
#endif
}

} // namespace
