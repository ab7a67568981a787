// The settings read from a recording configuration store: each field's
// value, default and "empty means unset" rule, and the store requests each
// reader makes, in their order.
#include "service/settings.h"

#include "runtime/syscfg.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using keys = std::map<std::string, std::string>;
using requests = std::vector<std::string>;

// A configuration store that answers reads from a table of keys (a missing
// key gets "!", as from the real store) and records every request.
class recording_store {
  public:
    // Creates root/tmp and binds a datagram socket at root/tmp/.syscfg-server before it starts the
    // serving thread, so serve() always finds fd_ bound and values_ filled. The result of mkdir is
    // not checked, so a tmp directory left by an earlier store in the same root does no harm.
    recording_store(const std::string& root, keys values) : values_(std::move(values)) {
        ::mkdir((root + "/tmp").c_str(), 0755);
        path_ = root + "/tmp/.syscfg-server";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The a{} initializer zero-filled the address, so the copied path ends with a NUL as long
        // as it is shorter than sun_path.
        std::memcpy(a.sun_path, path_.data(), path_.size());
        // A failed bind is reported together with its path, but the constructor still goes on and
        // starts the thread.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << path_;
        thread_ = std::thread([this] { serve(); });
    }
    // Setting stop_ ends serve() within one 20 ms poll. The socket is closed only after the join,
    // so the thread never uses a closed descriptor. The unlink lets the next store bind the same
    // path.
    ~recording_store() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Returns a copy taken under the lock, because the serving thread may be appending at the same
    // moment.
    requests seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

  private:
    // Each datagram is one request, and the reply goes to the sender's address. A request that
    // starts with '?' reads the key that follows it; any other request gets "!OK".
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A timeout or a poll error just loops again, so stop_ is checked at least every 20
            // ms.
            if (::poll(&p, 1, 20) != 1)
                continue;
            // recvfrom cuts a longer datagram down to these 1024 bytes.
            char buf[1024];
            sockaddr_un from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Empty datagrams are dropped here, so req[0] below always exists.
            if (n <= 0)
                continue;
            const std::string req(buf, static_cast<std::size_t>(n));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.push_back(req);
            }
            std::string reply = "!OK";
            if (req[0] == '?') {
                const auto it = values_.find(req.substr(1));
                // For example, "?LC_PORT" with LC_PORT stored as "65407" gets ">65407". A key
                // stored as "" gets ">" alone, which the readers treat as unset.
                reply = it != values_.end() ? ">" + it->second : "!";
            }
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                     len);
        }
    }

    // Filled by the constructor; after that only the serving thread reads it.
    keys values_;
    std::string path_;
    int fd_ = -1;
    // Written by the destructor and read by the serving thread.
    std::atomic<bool> stop_{false};
    // Guards seen_, which serve() and seen() share.
    std::mutex mutex_;
    requests seen_;
    std::thread thread_;
};

// Each test gets a fresh temporary root named by ZEL_SIM_ROOT, the same root the recording store
// puts its socket under. Each test starts and ends with empty g_settings.
class Settings : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("ZEL_SIM_ROOT", root_.path().c_str(), 1);
        zel::syscfg_reset_for_tests();
        // Cleared so that fields left by an earlier test cannot pass for values read now.
        zel::g_settings = {};
    }
    void TearDown() override {
        zel::g_settings = {};
        zel::syscfg_reset_for_tests();
        ::unsetenv("ZEL_SIM_ROOT");
    }
    // Maps a null char* to "<null>", so nullable fields such as server and cipher_key compare as
    // strings with the rows.
    static std::string text(const char* s) { return s != nullptr ? s : "<null>"; }

    zel::test::temp_dir root_;
    zel::test::log_capture log_;
};

// The requests of a start-up whose store holds none of the keys: every key of
// the server link and the identity, ZEL_MODE asked twice.
const requests PLAIN_REQUESTS = {"?ZEL_SVR",     "?LC_PORT",       "?ZEL_MODE",
                                 "?ZEL_ID",      "?ZEL_KEY",       "?ZEL_MODE",
                                 "?ZEL_RC4_KEY", "?ZEL_DEV_CH_EN", "?ZEL_SIG_CHECK"};

// Each row reads the settings once from a fresh store, then checks every field and the exact list
// of requests. ZEL_MODE is asked for twice. ZEL_NET_TYPE is asked for only when ZEL_MODE is
// exactly "cli". Server mode asks for SCHE_ZEL_ID and SCHE_ZEL_KEY in place of ZEL_ID and ZEL_KEY.
TEST_F(Settings, ServiceSettingsTheirDefaultsAndTheRequestsThatReadThem) {
    // 510 characters, the longest key accepted; 511 stops the reading in the next test.
    const std::string k510(510, 'k');
    struct row {
        const char* what;
        keys store;
        std::string server;
        int base_local_port;
        bool svr_mode;
        unsigned id_base;
        std::string channel_key; // empty: the factory key
        int tcp;
        std::string cipher_key; // "<null>": none
        int dev_ch_en;
        bool sig_check;
        requests asked; // empty: PLAIN_REQUESTS
    };
    // Worked values from the rows: ZEL_ID "0x10" reads as 16. ZEL_NET_TYPE "01" gives tcp 1, while
    // "0x1" gives 0. ZEL_SIG_CHECK "0" turns the check off, while "00" leaves it on. LC_PORT 65407
    // is kept, while 65408 falls back to 30000.
    const row rows[] = {
        {"nothing set", {}, "127.0.0.1", 30000, false, 0, "", 0, "<null>", 0, true, {}},
        {"every key empty counts as unset",
         {{"ZEL_SVR", ""},
          {"LC_PORT", ""},
          {"ZEL_MODE", ""},
          {"ZEL_ID", ""},
          {"ZEL_KEY", ""},
          {"ZEL_RC4_KEY", ""},
          {"ZEL_DEV_CH_EN", ""},
          {"ZEL_SIG_CHECK", ""}},
         "127.0.0.1",
         30000,
         false,
         0,
         "",
         0,
         "<null>",
         0,
         true,
         {}},
        {"client mode over TCP",
         {{"ZEL_SVR", "10.1.2.3:7000"},
          {"LC_PORT", "65407"},
          {"ZEL_MODE", "cli"},
          {"ZEL_ID", "0x10"},
          {"ZEL_KEY", k510},
          {"ZEL_NET_TYPE", "01"},
          {"ZEL_RC4_KEY", "secret"},
          {"ZEL_DEV_CH_EN", "257"},
          {"ZEL_SIG_CHECK", "0"}},
         "10.1.2.3:7000",
         65407,
         false,
         16,
         k510,
         1,
         "secret",
         1,
         false,
         {"?ZEL_SVR", "?LC_PORT", "?ZEL_MODE", "?ZEL_ID", "?ZEL_KEY", "?ZEL_MODE", "?ZEL_NET_TYPE",
          "?ZEL_RC4_KEY", "?ZEL_DEV_CH_EN", "?ZEL_SIG_CHECK"}},
        {"ZEL_NET_TYPE is decimal and needs ZEL_MODE cli exactly",
         {{"ZEL_MODE", "CLI"}, {"ZEL_NET_TYPE", "1"}, {"ZEL_SIG_CHECK", "00"}},
         "127.0.0.1",
         30000,
         false,
         0,
         "",
         0,
         "<null>",
         0,
         true,
         {}},
        {"hexadecimal ZEL_NET_TYPE is not 1",
         {{"ZEL_MODE", "cli"}, {"ZEL_NET_TYPE", "0x1"}},
         "127.0.0.1",
         30000,
         false,
         0,
         "",
         0,
         "<null>",
         0,
         true,
         {"?ZEL_SVR", "?LC_PORT", "?ZEL_MODE", "?ZEL_ID", "?ZEL_KEY", "?ZEL_MODE", "?ZEL_NET_TYPE",
          "?ZEL_RC4_KEY", "?ZEL_DEV_CH_EN", "?ZEL_SIG_CHECK"}},
        {"server mode takes the other identity",
         {{"ZEL_MODE", "svr"},
          {"ZEL_ID", "5"},
          {"ZEL_KEY", "plain"},
          {"SCHE_ZEL_ID", "7"},
          {"SCHE_ZEL_KEY", "sched"},
          {"LC_PORT", "65408"}},
         "127.0.0.1",
         30000,
         true,
         7,
         "sched",
         0,
         "<null>",
         0,
         true,
         {"?ZEL_SVR", "?LC_PORT", "?ZEL_MODE", "?SCHE_ZEL_ID", "?SCHE_ZEL_KEY", "?ZEL_MODE",
          "?ZEL_RC4_KEY", "?ZEL_DEV_CH_EN", "?ZEL_SIG_CHECK"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        zel::g_settings = {};
        // The store lives for one row, and its destructor unlinks the socket so the next row's
        // store can bind the same path.
        recording_store store(root_.path(), r.store);
        ASSERT_EQ(zel::settings_read_service(), 0);
        const zel::service_settings& s = zel::g_settings;
        EXPECT_EQ(text(s.server), r.server);
        EXPECT_EQ(s.base_local_port, r.base_local_port);
        EXPECT_EQ(s.svr_mode, r.svr_mode);
        EXPECT_EQ(s.id_base, r.id_base);
        // channel_key is never null. An empty expectation checks only that the factory key is
        // non-empty, since the test does not hold its value.
        ASSERT_NE(s.channel_key, nullptr);
        if (r.channel_key.empty())
            EXPECT_NE(std::strlen(s.channel_key), 0u); // the factory key
        else
            EXPECT_EQ(text(s.channel_key), r.channel_key);
        EXPECT_EQ(s.tcp, r.tcp);
        EXPECT_EQ(text(s.cipher_key), r.cipher_key);
        EXPECT_EQ(s.dev_ch_en, r.dev_ch_en);
        EXPECT_EQ(s.sig_check, r.sig_check);
        // Compared in order, so a reader that asks for the same keys in another order fails here.
        EXPECT_EQ(store.seen(), r.asked.empty() ? PLAIN_REQUESTS : r.asked);
    }
    // The one out-of-range LC_PORT was logged in the name of channel creation.
    EXPECT_EQ(log_.count("  create_channels(): settings.cpp: "), 1) << log_.text();
    // Only the server-mode row's 65408 is out of range, so across all rows this line appears once;
    // 65407 in the client row is accepted.
    EXPECT_EQ(log_.count(": LC_PORT 65408 leaves no room for every local port, using 30000"), 1);
}

// A key too long to sign with stops the reading right after it: the keys
// after it are not read. The store holds at most 510 characters, so the long
// key comes from the environment, which stands in for a store that cannot be
// reached.
TEST_F(Settings, AKeyTooLongStopsTheReading) {
    const struct {
        keys env;
        const char* line;
    } rows[] = {
        {{{"ZEL_KEY", std::string(511, 'k')}},
         ": ZEL_KEY is 511 characters long, more than the 510 a key may have"},
        {{{"ZEL_MODE", "svr"}, {"SCHE_ZEL_KEY", std::string(600, 's')}},
         ": SCHE_ZEL_KEY is 600 characters long, more than the 510 a key may have"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        log_.clear();
        zel::g_settings = {};
        keys env = r.env;
        // Set alongside the long key: cipher_key stays null and sig_check stays true only if the
        // reading really stopped before ZEL_RC4_KEY and ZEL_SIG_CHECK.
        env["ZEL_RC4_KEY"] = "secret";
        env["ZEL_SIG_CHECK"] = "0";
        for (const auto& [k, v] : env)
            ::setenv(k.c_str(), v.c_str(), 1);
        // A reading that stops returns -1 rather than 0.
        EXPECT_EQ(zel::settings_read_service(), -1);
        // Removed before the checks, so the next row starts from its own variables alone.
        for (const auto& [k, v] : env)
            ::unsetenv(k.c_str());
        EXPECT_EQ(log_.count("  create_channels(): settings.cpp: "), 1) << log_.text();
        EXPECT_EQ(log_.count(r.line), 1) << log_.text();
        EXPECT_EQ(zel::g_settings.cipher_key, nullptr);
        EXPECT_TRUE(zel::g_settings.sig_check);
    }
}

// The rows show which key number each index reads: 5, 37 and 133 read the keys of 5, while 128 and
// 0 read those of 32. The group bit is 0x10000000 for 5, 0x20000000 for 37 and 0x80000000 for 128.
// "0x21" is hex and LED "010" is octal 8. RST5 "" is unset and gives 0 without the bit, while
// RST32 "abc" parses as 0 and still gets 0x80000000.
TEST_F(Settings, SlotLinesTakeTheirPositionAndGroupBit) {
    recording_store store(root_.path(), {{"PWD5", "0x21"},
                                         {"RST5", ""},
                                         {"LED5", "010"},
                                         {"PWD32", "3"},
                                         {"RST32", "abc"},
                                         {"LED32", "4"}});
    const struct {
        int index;
        std::uint32_t pwd, rst, led;
        requests asked;
    } rows[] = {
        {5, 0x10000021, 0, 0x10000008, {"?PWD5", "?RST5", "?LED5"}},
        {37, 0x20000021, 0, 0x20000008, {"?PWD5", "?RST5", "?LED5"}},
        {128, 0x80000003, 0x80000000, 0x80000004, {"?PWD32", "?RST32", "?LED32"}},
        // Outside 1..128 there is no group bit.
        {0, 3, 0, 4, {"?PWD32", "?RST32", "?LED32"}},
        {133, 0x21, 0, 8, {"?PWD5", "?RST5", "?LED5"}},
    };
    // The number of requests from earlier rows. The store is shared by all rows, so each reading
    // must add exactly three.
    std::size_t before = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.index);
        const zel::slot_lines l = zel::settings_read_slot_lines(r.index);
        EXPECT_EQ(l.pwd, r.pwd);
        EXPECT_EQ(l.rst, r.rst);
        EXPECT_EQ(l.led, r.led);
        const requests seen = store.seen();
        ASSERT_EQ(seen.size(), before + 3);
        EXPECT_EQ(requests(seen.begin() + static_cast<long>(before), seen.end()), r.asked);
        before = seen.size();
    }
}

// Nine key lines are read in scan order: U, D, L, R, 1 to 4, ENTER. "0x10000001" is hex and "012"
// is octal 10; "" and missing keys give 0.
TEST_F(Settings, KeyLinesInScanOrder) {
    recording_store store(
        root_.path(),
        {{"KEY_U", "0x10000001"}, {"KEY_3", "7"}, {"KEY_ENTER", ""}, {"KEY_R", "012"}});
    // Filling with 99 first proves the reader writes every slot, including those of missing keys.
    zel::g_settings.key_lines.fill(99);
    zel::settings_read_key_lines();
    // Indexed in scan order, so KEY_R lands at index 3 and KEY_3 at index 6.
    const std::array<std::uint32_t, zel::KEY_LINE_COUNT> want = {0x10000001, 0, 0, 10, 0,
                                                                 0,          7, 0, 0};
    EXPECT_EQ(zel::g_settings.key_lines, want);
    EXPECT_EQ(store.seen(), (requests{"?KEY_U", "?KEY_D", "?KEY_L", "?KEY_R", "?KEY_1", "?KEY_2",
                                      "?KEY_3", "?KEY_4", "?KEY_ENTER"}));
}

// AUTO_REBOOT missing or "0" means off, and "" or "00" means on; the default time is 4:00. An
// "H:M" REBOOT_TIME such as " 23: 59" is kept, while 24:60 falls back to 4:00. Without a colon the
// value is an interval in minutes: 90 gives 5400000 ms and 5 gives 3600000. 35792 would be
// 2147520000 ms and is capped at 2147483647.
TEST_F(Settings, RebootSettings) {
    struct row {
        // With nullopt the key is left out of the store, which for AUTO_REBOOT differs from an
        // empty value.
        std::optional<std::string> auto_reboot, reboot_time; // nothing: not in the store
        bool on;
        bool interval;
        int hour, minute;
        std::uint32_t interval_ms;
    };
    const row rows[] = {
        {std::nullopt, "7:30", false, false, 4, 0, 0},
        {"0", "7:30", false, false, 4, 0, 0},
        // AUTO_REBOOT is the one key whose empty value counts: it turns the reboot on.
        {"", std::nullopt, true, false, 4, 0, 0},
        {"00", "", true, false, 4, 0, 0},
        {"1", "7:30", true, false, 7, 30, 0},
        {"1", " 23: 59", true, false, 23, 59, 0},
        {"1", "24:60", true, false, 4, 0, 0},
        {"1", "280:70", true, false, 4, 0, 0}, // 280: its low 8 bits are 24, above 23
        {"1", "0x7:5", true, false, 0, 5, 0},  // decimal: "0x7" is 0
        {"1", "90", true, true, 4, 0, 5400000},
        {"1", "5", true, true, 4, 0, 3600000},
        {"1", "35792", true, true, 4, 0, 2147483647},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.auto_reboot.value_or("<missing>") + " " +
                     r.reboot_time.value_or("<missing>"));
        keys k;
        if (r.auto_reboot)
            k["AUTO_REBOOT"] = *r.auto_reboot;
        if (r.reboot_time)
            k["REBOOT_TIME"] = *r.reboot_time;
        // A fresh store per row, so seen() holds only this reading's requests.
        recording_store store(root_.path(), k);
        // Fields left from a former reading do not survive a new one.
        zel::g_settings.reboot_hour = 9;
        zel::g_settings.reboot_interval = true;
        zel::settings_read_reboot();
        const zel::service_settings& s = zel::g_settings;
        EXPECT_EQ(s.reboot_on, r.on);
        EXPECT_EQ(s.reboot_interval, r.interval);
        EXPECT_EQ(s.reboot_hour, r.hour);
        EXPECT_EQ(s.reboot_minute, r.minute);
        EXPECT_EQ(s.reboot_interval_ms, r.interval_ms);
        // REBOOT_TIME is asked for only when the reboot is on.
        EXPECT_EQ(store.seen(),
                  r.on ? (requests{"?AUTO_REBOOT", "?REBOOT_TIME"}) : (requests{"?AUTO_REBOOT"}));
    }
}

} // namespace
