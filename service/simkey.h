// The nine-key key pad: four arrows select a group of four channels (shown on
// the channel LEDs), number keys 1 to 4 switch one channel of the group off or
// on, enter switches the whole group. The keys are GPIO input lines scanned
// every 20 ms and debounced by counting consecutive scans. Start-up calls
// dev_create once, after the channels are made; the key pad's own timers do
// the rest.
#pragma once

#include "runtime/timer.h"
#include "service/timings.h"

#include <array>
#include <cstdint>

namespace zel {

// Key positions, in scan order.
inline constexpr int KEY_UP = 0;
inline constexpr int KEY_DOWN = 1;
inline constexpr int KEY_LEFT = 2;
inline constexpr int KEY_RIGHT = 3;
inline constexpr int KEY_NUM1 = 4; // number keys 1 to 4 follow in order
inline constexpr int KEY_ENTER = 8;
inline constexpr int KEY_COUNT = 9;

inline constexpr std::uint32_t KEY_SCAN_MS = timing_ms(T_KEY_SCAN);
// The selection ends five minutes after the last key action.
inline constexpr std::uint32_t KEY_RELEASE_MS = timing_ms(T_KEY_RELEASE);
// While no key line can be read, one line is tried this often instead of
// scanning all nine every 20 ms (each failed read writes a log line).
inline constexpr std::uint32_t KEY_PROBE_MS = timing_ms(T_KEY_PROBE);

inline constexpr int KEY_ROWS = 16;
inline constexpr int KEY_COLS = 2;

struct simkey {
    timer key_detecting;                          // 20 ms: the scan
    timer key_released;                           // five minutes: ends the selection
    std::array<std::uint32_t, KEY_COUNT> key_pin; // GPIO lines, in key order; 0 when not configured
    std::int32_t col;                             // selected column, 0 or 1
    std::int32_t row;                             // selected row, 0 to 15
    // Consecutive scans with the key pressed (short gaps forgiven), and
    // consecutive released scans of a key being counted.
    std::array<std::int32_t, KEY_COUNT> press_count;
    std::array<std::int32_t, KEY_COUNT> release_count;
    std::int32_t selecting;        // non-zero while a selection is shown
    std::int32_t lines_unreadable; // every key line failed: probing once a minute
};

// Makes the key pad, reads its key lines ("KEY_U" ... "KEY_ENTER") and starts
// scanning. None when memory is exhausted. The record lives through its timers.
simkey* dev_create();

// Stops the key pad's timers and frees the record (the service keeps its key
// pad for good; tests end theirs); accepts null.
void simkey_destroy(simkey* k);

} // namespace zel
