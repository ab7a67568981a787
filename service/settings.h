// The service's settings: every configuration-store key it reads (and the
// server option), as one plain record, g_settings, with each field's key,
// meaning, default and range. Settings are read at start-up only, each group
// by its reader at the moment start-up needs it, so the store sees its
// requests in the same order as ever:
//
//   create_channels   settings_read_service()           server link and identity
//   gpio_pin_init     settings_read_slot_lines(index)   one slot's GPIO lines
//   dev_create        settings_read_key_lines()         the key pad's lines
//   auto_reboot_init  settings_read_reboot()            the scheduled reboot
//
// One rule for all of them: a key that is missing or empty is unset and
// takes its default. The one exception is AUTO_REBOOT, where an empty value
// turns the reboot on. Numbers are read from their leading digits (a value
// without digits is 0): "0x" starts a hexadecimal and a leading 0 an octal
// number, except where a field says decimal. After start-up everyone reads
// g_settings; nothing reads the store for a setting again.
#pragma once

#include <array>
#include <cstdint>

namespace zel {

// Scheduled reboot: shortest and longest delay after start in interval mode.
// The longest is what the timer can wait: its due times and the loop's wait
// are signed 32-bit milliseconds (about 24.8 days, 35791 minutes).
inline constexpr std::uint32_t AUTO_REBOOT_MIN_INTERVAL_MS = 3600000;
inline constexpr std::uint32_t AUTO_REBOOT_MAX_INTERVAL_MS = 2147483647;

// Slots the settings cover: four groups of 32.
inline constexpr int SLOT_GROUP_SIZE = 32;
inline constexpr int SLOT_COUNT = 4 * SLOT_GROUP_SIZE;

// Key pad lines, in scan order: up, down, left, right, 1 to 4, enter.
inline constexpr int KEY_LINE_COUNT = 9;

// The GPIO lines of one slot: the line number configured for its position
// within its group of 32, plus the group bit (0x10000000 for slots 1 to 32,
// 0x20000000, 0x40000000, 0x80000000 for the next groups). An unset key
// gives line 0 without the group bit.
struct slot_lines {
    std::uint32_t pwd; // PWD<k>: power switch (k = position 1..32)
    std::uint32_t rst; // RST<k>: reset line
    std::uint32_t led; // LED<k>: LED
};

struct service_settings {
    // ---- settings_read_service(), from create_channels ----

    // The scheduling server, host or host:port: the --server option (even an
    // empty one), else ZEL_SVR, else "127.0.0.1". Owned copy; too long or
    // bad texts are passed on and fail when resolved.
    const char* server = nullptr;
    // LC_PORT: base local port, at most 65535 - 128 so that base + slot is
    // still a port; a larger value (or a negative one) is logged and 30000
    // used. Default 30000.
    int base_local_port = 30000;
    // ZEL_MODE "svr" (exactly): the identity comes from SCHE_ZEL_ID and
    // SCHE_ZEL_KEY instead of ZEL_ID and ZEL_KEY.
    bool svr_mode = false;
    // ZEL_ID (SCHE_ZEL_ID in svr mode): the id base; channel N has the id
    // N + 1000 x id base. Default 0.
    unsigned id_base = 0;
    // ZEL_KEY (SCHE_ZEL_KEY in svr mode): the channel key that signs every
    // packet, at most 510 characters (a longer one stops start-up). Default:
    // the factory key of the build. Owned copy; never logged.
    const char* channel_key = nullptr;
    // ZEL_NET_TYPE, decimal, read only when ZEL_MODE is "cli" (exactly): 1
    // chooses TCP. Everything else: UDP.
    int tcp = 0;
    // ZEL_RC4_KEY: the link cipher key; null (unset): packets travel plain.
    // Owned copy; never logged.
    const char* cipher_key = nullptr;
    // ZEL_DEV_CH_EN, decimal, low 8 bits: not 0 lets the server switch
    // channels off and on, and a channel switched on from the key pad or the
    // command pipe sends an enable notice first. Default 0.
    std::uint8_t dev_ch_en = 0;
    // ZEL_SIG_CHECK: "0" turns off the signature check of the server's
    // packets; any other value, or none, keeps it on.
    bool sig_check = true;

    // ---- settings_read_key_lines(), from dev_create ----

    // KEY_U, KEY_D, KEY_L, KEY_R, KEY_1 .. KEY_4, KEY_ENTER: the key pad's
    // GPIO lines, used as they stand. Default line 0.
    std::array<std::uint32_t, KEY_LINE_COUNT> key_lines{};

    // ---- settings_read_reboot(), from auto_reboot_init ----

    // AUTO_REBOOT: any value but "0", an empty one included, turns the
    // scheduled reboot on. Default off.
    bool reboot_on = false;
    // REBOOT_TIME "hour:minute" (decimal, low 8 bits of each): reboot daily at
    // that local time; an hour above 23 means 4, a minute above 59 means 0.
    // Default (also when empty) 4:00.
    std::uint8_t reboot_hour = 4;
    std::uint8_t reboot_minute = 0;
    // REBOOT_TIME a plain decimal number: reboot once, that many minutes after
    // start, bounded to AUTO_REBOOT_MIN_INTERVAL_MS .. AUTO_REBOOT_MAX_INTERVAL_MS
    // (a value beyond the longest is logged). reboot_interval_ms is then the delay.
    bool reboot_interval = false;
    std::uint32_t reboot_interval_ms = 0;

    // ---- not from the store ----

    // Debug level, set by the command pipe's DEBUG line.
    int debug_level = 0;
};
extern service_settings g_settings;

// Reads the server option and the keys of the server link and the identity,
// in this order: ZEL_SVR (without the option), LC_PORT, ZEL_MODE, ZEL_ID or
// SCHE_ZEL_ID, ZEL_KEY or SCHE_ZEL_KEY, then (unless the key is too long)
// ZEL_MODE again, ZEL_NET_TYPE (in cli mode), ZEL_RC4_KEY, ZEL_DEV_CH_EN,
// ZEL_SIG_CHECK. 0, or -1 when the key is too long (logged) or a copy cannot
// be made.
[[nodiscard]] int settings_read_service();
// The GPIO lines of slot index (1..128) from PWD<k>, RST<k>, LED<k>, in this
// order. The channel record keeps them.
slot_lines settings_read_slot_lines(int index);
// Reads KEY_U ... KEY_ENTER into key_lines.
void settings_read_key_lines();
// Reads AUTO_REBOOT, and REBOOT_TIME when the reboot is on, into the reboot
// fields (which start from their defaults).
void settings_read_reboot();

} // namespace zel
