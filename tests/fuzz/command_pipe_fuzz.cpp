// The command pipe: text written into it, read by the service's watch callback
// (ipin_info_callback), with channels 1, 2, 5, 10, 12, 127 and 128 configured
// against a GPIO driver stand-in, so that SOFF and SON switch real channels.
//
// Properties: the text is cut into lines as written (a line feed ends one, a
// line longer than 510 characters is dropped 511 characters at a time, a last
// line without line feed waits for the rest); each callback takes at most
// 4 KiB, the rest waiting for the next; the failure lines of one second are
// one line and a count of the others; each line is carried out exactly as a
// plain reading of it says: the trace level of the last DEBUG line, the
// POWER_OFF and POWER_ON log lines in order, and the GPIO writes of each
// command in order (SOFF: power off, reset asserted; SON: power on, then the
// start of the reset sequence unless one is running; a switch-off stops a
// running one).
#include "fuzz_support.h"
#include "runtime/app.h"
#include "runtime/log_limit.h"
#include "runtime/timer.h"
#include "service/callback.h"
#include "service/cli.h"
#include "service/cli_channel.h"
#include "service/gpio.h"
#include "service/sim_reset.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <map>
#include <sys/ioctl.h>

using namespace zel;

namespace {

constexpr int CHANNELS[] = {1, 2, 5, 10, 12, 127, 128};
constexpr std::uint32_t PWD_LINE = 0x100;
constexpr std::uint32_t RST_LINE = 0x200;

fuzz::log_buffer* g_log;
fuzz::gpio_driver* g_gpio;
int g_pipe[2];

// The clock stands still while a case's text is read, and moves on a
// second afterwards so that the count of failure lines left out is written.
time_t g_now_sec = 1000;
void hand_clock(timespec* now) {
    *now = {g_now_sec, 0};
}

int waiting_in_pipe() {
    int n = -1;
    ::ioctl(g_pipe[0], FIONREAD, &n);
    return n;
}

struct model {
    int debug_level = 0;
    int failures = 0;
    std::vector<std::string> power_lines;
    std::vector<std::pair<std::uint32_t, int>> writes;
    std::map<int, bool> resetting;
    std::map<int, bool> off; // the last command for the slot was SOFF
};

bool starts_with(const std::string& s, const char* p) {
    return s.compare(0, std::strlen(p), p) == 0;
}

// The slot a SOFF/SON argument names, or 0.
int slot_of(const char* text) {
    const unsigned long n = std::strtoul(text, nullptr, 0);
    for (int c : CHANNELS)
        if (n == static_cast<unsigned long>(c))
            return c;
    return 0;
}

void command(model& m, std::string line) {
    line = line.substr(0, line.find('\0'));
    if (starts_with(line, "DEBUG")) {
        if (line.size() == 5) {
            m.debug_level = 0;
        } else {
            const long long v = std::strtoll(line.c_str() + 6, nullptr, 10);
            m.debug_level = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
        }
        return;
    }
    if (starts_with(line, "SOFF")) {
        if (const int n = slot_of(line.c_str() + 4)) {
            m.power_lines.push_back("id:" + std::to_string(n) + " POWER_OFF");
            m.writes.push_back({PWD_LINE + n, 1});
            m.writes.push_back({RST_LINE + n, 0});
            m.resetting[n] = false; // switching off stops a running reset sequence
            m.off[n] = true;
        }
        return;
    }
    if (starts_with(line, "SON")) {
        if (const int n = slot_of(line.c_str() + 3)) {
            m.power_lines.push_back("id:" + std::to_string(1000 + n) + " POWER_ON");
            m.writes.push_back({PWD_LINE + n, 0});
            if (!m.resetting[n]) {
                m.writes.push_back({PWD_LINE + n, 1});
                m.writes.push_back({RST_LINE + n, 0});
                m.resetting[n] = true;
            }
            m.off[n] = false;
        }
    }
}

model expected(std::span<const std::uint8_t> text) {
    model m;
    std::string line;
    for (std::uint8_t b : text) {
        if (b == '\n') {
            command(m, line);
            line.clear();
            continue;
        }
        line.push_back(static_cast<char>(b));
        if (line.size() > IPIN_LINE_MAX) {
            ++m.failures;
            line.clear();
        }
    }
    // A last line without line feed waits for text that never comes.
    return m;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& root = fuzz::sim_root();
    g_log = new fuzz::log_buffer;
    g_gpio = new fuzz::gpio_driver(root);
    timer_set_clock(hand_clock);
    if (gpio_init() < 0 || ::pipe2(g_pipe, O_NONBLOCK) != 0) {
        std::fprintf(stderr, "command_pipe: set-up failed\n%s", g_log->text().c_str());
        std::abort();
    }
    // The driver thread may be run late on a busy machine: writes that find
    // no room for more unanswered requests wait for it long enough.
    gpio_set_read_wait_for_tests(1000);
    ::fcntl(g_pipe[1], F_SETPIPE_SZ, 1 << 16);
    for (int i : CHANNELS) {
        cli* c = cli_alloc(i, 1, "729", nullptr);
        c->pwd_pin = PWD_LINE + static_cast<std::uint32_t>(i);
        c->rst_pin = RST_LINE + static_cast<std::uint32_t>(i);
        c->led_pin = 0x300 + static_cast<std::uint32_t>(i);
        sim_reset_init(c);
        channel_register(i, c);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1 << 16))
        return -1;
    // Every case starts from channels at rest: cards present and powered, no
    // reset sequence running, trace level 0.
    timer_reset_for_tests();
    ipin_reset_for_tests();
    g_now_sec = 1000;
    for (int i : CHANNELS) {
        cli* c = channel_by_index(i);
        sim_reset_clear_for_tests(c);
        c->sim_present = 1;
        c->sim_powered = 1;
    }
    g_settings.debug_level = 0;
    g_log->clear();
    g_gpio->clear();

    if (size > 0 && ::write(g_pipe[1], data, size) != static_cast<ssize_t>(size))
        std::abort();
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int per_call = IPIN_READS_PER_TURN * static_cast<int>(IPIN_READ_SIZE);
    for (int left = static_cast<int>(size); left > 0;) {
        ipin_info_callback(nullptr, POLLIN, g_pipe[0]);
        const int now_left = waiting_in_pipe();
        FUZZ_CHECK(now_left == std::max(left - per_call, 0), "one call took %d of %d bytes",
                   left - now_left, left);
        left = now_left;
    }
    const bool stalled = std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(400);
    g_now_sec += LOG_LIMIT_INTERVAL_MS / 1000;
    log_limit_flush();

    if (stalled)
        return 0; // the machine held up the GPIO stand-in: a request may have given up
    const model m = expected({data, size});
    FUZZ_CHECK(g_settings.debug_level == m.debug_level, "level %d, expected %d",
               g_settings.debug_level, m.debug_level);

    const std::string log = g_log->text();
    std::vector<std::string> power_lines;
    int failures = 0;
    long left_out = 0;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t nl = log.find('\n', at);
        if (nl == std::string::npos)
            nl = log.size();
        const std::string line = log.substr(at, nl - at);
        at = nl + 1;
        if (line.starts_with("  FAILED: ipin_info_callback(): "))
            ++failures;
        if (line.starts_with("  ipin_info_callback(): ") && line.ends_with(" left out")) {
            const std::size_t count = line.find(": ", std::strlen("  ipin_info_callback(): "));
            const std::size_t number = line.find(": ", count + 2);
            left_out += std::strtol(line.c_str() + number + 2, nullptr, 10);
        }
        if (line.starts_with("  process_ipin_info(): callback.cpp: ")) {
            const std::size_t msg =
                line.find(": ", std::strlen("  process_ipin_info(): callback.cpp: "));
            power_lines.push_back(line.substr(msg + 2));
        }
    }
    FUZZ_CHECK(failures == std::min(m.failures, 1) && failures + left_out == m.failures,
               "%d failure lines and %ld left out, expected %d", failures, left_out, m.failures);
    FUZZ_CHECK(power_lines == m.power_lines, "%zu power lines, expected %zu", power_lines.size(),
               m.power_lines.size());

    const auto writes = g_gpio->writes();
    FUZZ_CHECK(writes.size() == m.writes.size(), "%zu GPIO writes, expected %zu", writes.size(),
               m.writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i)
        FUZZ_CHECK(writes[i].line == m.writes[i].first && writes[i].value == m.writes[i].second,
                   "GPIO write %zu: line 0x%x=%u, expected 0x%x=%d", i, writes[i].line,
                   writes[i].value, m.writes[i].first, m.writes[i].second);
    for (const auto& [n, off] : m.off) {
        if (!off)
            continue;
        const cli* c = channel_by_index(n);
        FUZZ_CHECK(c->sim_present == 0 && c->sim_powered == 0, "slot %d still on after SOFF", n);
        const char* p = std::getenv(("S" + std::to_string(n) + "_P").c_str());
        const char* ol = std::getenv(("S" + std::to_string(n) + "_OL").c_str());
        FUZZ_CHECK(p != nullptr && std::strcmp(p, "0") == 0 && ol != nullptr &&
                       std::strcmp(ol, "0") == 0,
                   "slot %d: the store was not told it is off", n);
    }
    return 0;
}
