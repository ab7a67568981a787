// Reading the service's settings from the configuration store.
#include "service/settings.h"

#include "proto/cli_packet.h"
#include "runtime/app_opt.h"
#include "runtime/log.h"
#include "runtime/syscfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#ifndef ZEL_DEFAULT_CHANNEL_KEY
#error "ZEL_DEFAULT_CHANNEL_KEY comes from the build"
#endif

namespace zel {

service_settings g_settings;

namespace {

// The owned copies behind server, channel_key and cipher_key, kept for the
// life of the process (released when the settings are read again).
char* g_server_copy = nullptr;
char* g_key_copy = nullptr;
char* g_cipher_copy = nullptr;

// Keys of the key pad lines, in the order of key_lines.
constexpr const char* KEY_LINE_KEYS[KEY_LINE_COUNT] = {
    "KEY_U", "KEY_D", "KEY_L", "KEY_R", "KEY_1", "KEY_2", "KEY_3", "KEY_4", "KEY_ENTER"};

// The one rule: a value counts only when it is not empty. The text lives in
// the store client's buffer until the next store request.
const char* set_value(const char* v) {
    return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

const char* value_of(const char* key) {
    return set_value(syscfg_get(key));
}

bool value_is(const char* key, const char* text) {
    const char* v = value_of(key);
    return v != nullptr && std::strcmp(v, text) == 0;
}

// A number as strtoul reads it with base 0 ("0x" hexadecimal, leading 0
// octal), 0 when unset.
std::uint32_t line_number(const char* v) {
    return v != nullptr ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 0)) : 0;
}

void replace_copy(char*& copy, const char* text) {
    std::free(copy);
    copy = text != nullptr ? ::strdup(text) : nullptr;
}

// Decimal value of the leading digits, as atoi reads them (blanks and a sign
// allowed, no digits gives 0), but saturating instead of overflowing, so a
// huge number reads the same on 32- and 64-bit builds.
long long decimal_value(const char* text) {
    return std::strtoll(text, nullptr, 10);
}

// Interval mode: minutes after start as a timer period, at least one hour and
// at most the longest period the timer can wait.
std::uint32_t interval_period_ms(const char* text) {
    const long long minutes = decimal_value(text);
    constexpr long long min_minutes = AUTO_REBOOT_MIN_INTERVAL_MS / 60000;
    constexpr long long max_minutes = AUTO_REBOOT_MAX_INTERVAL_MS / 60000;
    if (minutes < min_minutes)
        return AUTO_REBOOT_MIN_INTERVAL_MS;
    if (minutes > max_minutes) {
        ZEL_LOG_AS("auto_reboot_init",
                   "REBOOT_TIME %.32s minutes is beyond the longest timer period, bounded to %u ms",
                   text, static_cast<unsigned>(AUTO_REBOOT_MAX_INTERVAL_MS));
        return AUTO_REBOOT_MAX_INTERVAL_MS;
    }
    return static_cast<std::uint32_t>(minutes * 60000);
}

} // namespace

int settings_read_service() {
    service_settings& s = g_settings;
    // Where the server is: the option (even when empty), ZEL_SVR, or this machine.
    const char* opt = app_opt_get("server", 0);
    const char* svr = opt != nullptr ? opt : value_of("ZEL_SVR");
    replace_copy(g_server_copy, svr != nullptr ? svr : "127.0.0.1");
    s.server = g_server_copy;

    if (const char* v = value_of("LC_PORT")) {
        // Every local port is the base + an index (up to 128), or a step of 200
        // from there that goes back to it above 60000: a base above 65535 - 128
        // would wrap some of them to other ports.
        constexpr unsigned long port_max = std::numeric_limits<std::uint16_t>::max();
        const unsigned long base = std::strtoul(v, nullptr, 0);
        if (base <= port_max - SLOT_COUNT) {
            s.base_local_port = static_cast<int>(base);
        } else {
            s.base_local_port = service_settings{}.base_local_port;
            ZEL_LOG_AS("create_channels",
                       "LC_PORT %s leaves no room for every local port, using %d", v,
                       s.base_local_port);
        }
    }

    s.svr_mode = value_is("ZEL_MODE", "svr");
    const char* id_key = s.svr_mode ? "SCHE_ZEL_ID" : "ZEL_ID";
    const char* key_key = s.svr_mode ? "SCHE_ZEL_KEY" : "ZEL_KEY";
    s.id_base = 0;
    if (const char* v = value_of(id_key))
        s.id_base = static_cast<unsigned>(std::strtoul(v, nullptr, 0));
    const char* k = value_of(key_key);
    // A key cut to fit would sign with a key the server does not hold.
    if (k != nullptr && std::strlen(k) > static_cast<std::size_t>(SIGNATURE_KEY_MAX)) {
        ZEL_LOG_AS("create_channels", "%s is %zu characters long, more than the %d a key may have",
                   key_key, std::strlen(k), SIGNATURE_KEY_MAX);
        return -1;
    }
    replace_copy(g_key_copy, k != nullptr ? k : ZEL_DEFAULT_CHANNEL_KEY);
    s.channel_key = g_key_copy;

    // ZEL_MODE is asked for a second time here, as start-up always has.
    s.tcp = 0;
    if (value_is("ZEL_MODE", "cli")) {
        const char* v = value_of("ZEL_NET_TYPE");
        s.tcp = (v != nullptr && std::atoi(v) == 1) ? 1 : 0;
    }
    if (s.server == nullptr || s.channel_key == nullptr)
        return -1;
    if (const char* v = value_of("ZEL_RC4_KEY")) {
        replace_copy(g_cipher_copy, v);
        s.cipher_key = g_cipher_copy;
    }
    if (const char* v = value_of("ZEL_DEV_CH_EN"))
        s.dev_ch_en = static_cast<std::uint8_t>(std::atoi(v) & 0xff);
    // Packets from the server must carry a valid signature unless this says "0"
    // (for a server that does not sign).
    s.sig_check = !value_is("ZEL_SIG_CHECK", "0");
    return 0;
}

slot_lines settings_read_slot_lines(int index) {
    // Group bit of the slot's group of 32; none outside 1..128.
    std::uint32_t group = 0;
    if (index >= 1 && index <= SLOT_COUNT)
        group = std::uint32_t{0x10000000} << ((index - 1) / SLOT_GROUP_SIZE);
    int k = index % SLOT_GROUP_SIZE;
    if (k == 0)
        k = SLOT_GROUP_SIZE;
    // Each value is taken before the next store request replaces it.
    const auto line = [group](const char* v) { return v != nullptr ? group + line_number(v) : 0; };
    slot_lines l{};
    l.pwd = line(set_value(syscfg_getf("PWD%d", k)));
    l.rst = line(set_value(syscfg_getf("RST%d", k)));
    l.led = line(set_value(syscfg_getf("LED%d", k)));
    return l;
}

void settings_read_key_lines() {
    for (int i = 0; i < KEY_LINE_COUNT; ++i)
        g_settings.key_lines[static_cast<std::size_t>(i)] = line_number(value_of(KEY_LINE_KEYS[i]));
}

void settings_read_reboot() {
    service_settings& s = g_settings;
    const service_settings defaults{};
    s.reboot_on = false;
    s.reboot_hour = defaults.reboot_hour;
    s.reboot_minute = defaults.reboot_minute;
    s.reboot_interval = false;
    s.reboot_interval_ms = 0;
    // Unlike every other key, an empty AUTO_REBOOT is a value: it turns the
    // reboot on.
    const char* on = syscfg_get("AUTO_REBOOT");
    if (on == nullptr || std::strcmp(on, "0") == 0)
        return;
    s.reboot_on = true;
    const char* when = value_of("REBOOT_TIME");
    if (when == nullptr)
        return;
    if (const char* colon = std::strchr(when, ':'); colon != nullptr) {
        // Only the low 8 bits of each number count.
        const auto hour = static_cast<std::uint8_t>(decimal_value(when));
        const auto minute = static_cast<std::uint8_t>(decimal_value(colon + 1));
        s.reboot_hour = hour > 23 ? defaults.reboot_hour : hour;
        s.reboot_minute = minute > 59 ? defaults.reboot_minute : minute;
    } else {
        s.reboot_interval = true;
        s.reboot_interval_ms = interval_period_ms(when);
    }
}

} // namespace zel
