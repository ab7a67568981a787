// How often a channel carries out the server's costly requests, with the
// time given by hand.
#include "service/request_limit.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zel {
namespace {

constexpr std::int64_t T0 = 500'000;

// How many of count requests of type, every_ms apart from T0, are carried out.
int carried_out(request_limit& l, std::uint8_t type, int count, int every_ms) {
    int n = 0;
    for (int i = 0; i < count; ++i)
        n += request_allowed(l, type, T0 + std::int64_t{i} * every_ms) ? 1 : 0;
    return n;
}

TEST(RequestLimit, BurstThenFourASecondPerType) {
    const struct {
        int count;
        int every_ms;
        int carried_out;
    } rows[] = {
        {8, 0, 8},         // the burst at once
        {9, 0, 8},         // one more is refused
        {1000, 1, 8 + 3},  // a flood for a second: the burst and one every 250 ms
        {100, 250, 100},   // the steady rate is never refused
        {100, 400, 100},   // resets every 400 ms keep the hold-off
        {40, 100, 8 + 15}, // ten a second for 3.9 s: the burst and 4 a second
    };
    for (std::uint8_t type : LIMITED_TYPES) {
        for (const auto& r : rows) {
            request_limit l{};
            EXPECT_EQ(carried_out(l, type, r.count, r.every_ms), r.carried_out)
                << int{type} << " " << r.count << " every " << r.every_ms;
        }
    }
}

TEST(RequestLimit, TypesAreApartAndTheBurstComesBackAfterQuiet) {
    request_limit l{};
    EXPECT_EQ(carried_out(l, 50, 100, 0), REQUEST_BURST);
    EXPECT_TRUE(request_allowed(l, 200, T0)) << "another type has its own turn";
    // Other types are never limited: SIM data, keep-alives, reboots, the
    // single-port answer.
    for (std::uint8_t type : {0, 1, 60, 202, 7})
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(request_allowed(l, type, T0)) << int{type};
    EXPECT_FALSE(request_allowed(l, 50, T0 + 249));
    EXPECT_TRUE(request_allowed(l, 50, T0 + 250));
    // Quiet for the whole burst's worth of intervals: the burst again.
    const std::int64_t later = T0 + 250 + REQUEST_BURST * REQUEST_INTERVAL_MS;
    int n = 0;
    for (int i = 0; i < 20; ++i)
        n += request_allowed(l, 50, later) ? 1 : 0;
    EXPECT_EQ(n, REQUEST_BURST);
}

} // namespace
} // namespace zel
