// zel_bench_gpio: how long a slow GPIO socket driver holds the service's
// loop. A driver thread in this program serves <root>/dev/gpio (the socket
// form of the driver) and answers every request a fixed time after it came
// (0, 200 and 450 ms, and never). The service's own loop runs with the GPIO
// load of an appliance: the key scan (nine lines read every 20 ms, as the key
// pad reads them) and a power and a reset line written every 50 ms (a reset
// sequence's pace), beside a 1 ms timer that stands for every other timer of
// the loop. Prints one figure a line per driver delay; lines starting with #
// say how they were taken. Fails only when it cannot run at all.
//   gpio_<delay>_longest_turn_ms  the longest a 1 ms timer fired late: the
//                                 longest time one loop turn was held
//   gpio_<delay>_longest_call_ms  the longest one key scan or line write took
//   gpio_<delay>_held_ms          the time the loop spent in GPIO calls, of
//                                 the run's length
//   gpio_<delay>_calls_over_1ms   key scans and line writes that took 1 ms or more
//   gpio_<delay>_scans_read       key scans that got the levels, of the scans
//
// Usage: zel_bench_gpio [--seconds S] (default 3 per delay)
#include "bench/bench_support.h"
#include "runtime/app.h"
#include "runtime/timer.h"
#include "runtime/version.h"
#include "service/gpio.h"
#include "service/timings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using zel::bench::figure;
using zel::bench::now_us;

// The socket form of the driver, answering every request delay_ms after it
// came (never when delay_ms < 0), in order.
class slow_driver {
  public:
    slow_driver(const std::string& path, int delay_ms) : path_(path), delay_ms_(delay_ms) {
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ||
            ::listen(listen_, 4) || ::pipe(stop_) != 0) {
            std::perror("zel_bench_gpio: driver socket");
            std::exit(1);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~slow_driver() {
        const char c = 0;
        [[maybe_unused]] const ssize_t w = ::write(stop_[1], &c, 1);
        thread_.join();
        for (int fd : {listen_, conn_, stop_[0], stop_[1]})
            if (fd >= 0)
                ::close(fd);
        ::unlink(path_.c_str());
    }
    slow_driver(const slow_driver&) = delete;
    slow_driver& operator=(const slow_driver&) = delete;

  private:
    void serve() {
        std::vector<std::pair<std::int64_t, std::array<std::uint8_t, 12>>> due;
        for (;;) {
            int wait_ms = -1;
            if (!due.empty())
                wait_ms = static_cast<int>(std::max<std::int64_t>(
                    0, (due.front().first - now_us() + 999) / 1000));
            pollfd p[3] = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {conn_, POLLIN, 0}};
            ::poll(p, 3, wait_ms);
            if (p[0].revents != 0)
                return;
            if (p[1].revents & POLLIN) {
                if (conn_ >= 0)
                    ::close(conn_);
                conn_ = ::accept(listen_, nullptr, nullptr);
                due.clear();
            }
            while (conn_ >= 0) {
                std::array<std::uint8_t, 12> in{};
                const ssize_t n = ::recv(conn_, in.data(), in.size(), MSG_DONTWAIT);
                if (n <= 0)
                    break;
                std::array<std::uint8_t, 12> out{};
                std::memcpy(out.data() + 4, in.data() + 4, 8);
                if (in[0] == 0)
                    out[8] = 1; // every line reads 1: keys released
                if (delay_ms_ >= 0)
                    due.emplace_back(now_us() + std::int64_t{delay_ms_} * 1000, out);
            }
            const std::int64_t now = now_us();
            std::size_t sent = 0;
            for (; sent < due.size() && due[sent].first <= now; ++sent)
                ::send(conn_, due[sent].second.data(), due[sent].second.size(), MSG_NOSIGNAL);
            due.erase(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(sent));
        }
    }

    std::string path_;
    int delay_ms_;
    int listen_ = -1;
    int conn_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

struct run_figures {
    std::int64_t longest_turn_us = 0;
    std::int64_t longest_call_us = 0;
    std::int64_t held_us = 0;
    int slow_calls = 0; // calls that took 1 ms or more
    int scans = 0;
    int scans_read = 0;
};
run_figures g_run;

constexpr std::array<std::uint32_t, 9> KEY_LINES = {201, 202, 203, 204, 205, 206, 207, 208, 209};
std::int64_t g_beat_due_us = 0;

void beat(void* t) {
    const std::int64_t now = now_us();
    g_run.longest_turn_us = std::max(g_run.longest_turn_us, now - g_beat_due_us);
    g_beat_due_us = now + 1000;
    zel::timer_start(static_cast<zel::timer*>(t));
}

template <class Call> void timed(Call call) {
    const std::int64_t start = now_us();
    call();
    const std::int64_t took = now_us() - start;
    g_run.longest_call_us = std::max(g_run.longest_call_us, took);
    g_run.held_us += took;
    if (took >= 1000)
        ++g_run.slow_calls;
}

void key_scan(void* t) {
    std::array<int, 9> levels{};
    timed([&] { zel::read_gpio_lines(KEY_LINES.data(), levels.data(), 9); });
    ++g_run.scans;
    if (std::all_of(levels.begin(), levels.end(), [](int v) { return v >= 0; }))
        ++g_run.scans_read;
    zel::timer_start(static_cast<zel::timer*>(t));
}

int g_level = 0;
void line_writes(void* t) {
    g_level ^= 1;
    timed([] {
        zel::write_gpio(0x10000001, g_level);
        zel::write_gpio(0x10000021, g_level);
    });
    zel::timer_start(static_cast<zel::timer*>(t));
}

void run(const std::string& root, int delay_ms, int seconds) {
    slow_driver driver(root + "/dev/gpio", delay_ms);
    zel::gpio_reset_for_tests();
    if (zel::gpio_init() < 0) {
        std::fprintf(stderr, "zel_bench_gpio: the service cannot open the driver\n");
        std::exit(1);
    }
    g_run = {};
    zel::timer beat_timer{};
    zel::timer scan_timer{};
    zel::timer write_timer{};
    zel::timer_setup(&beat_timer, 1, &beat_timer, beat, "beat");
    zel::timer_setup(&scan_timer, zel::timing_ms(zel::T_KEY_SCAN), &scan_timer, key_scan,
                     "key_detecting");
    zel::timer_setup(&write_timer, zel::timing_ms(zel::T_RESET_RELEASE), &write_timer, line_writes,
                     "simrst_high");
    g_beat_due_us = now_us() + 1000;
    zel::timer_start(&beat_timer);
    zel::timer_start(&scan_timer);
    zel::timer_start(&write_timer);
    const std::int64_t end = now_us() + std::int64_t{seconds} * 1000000;
    while (now_us() < end && zel::bench::g_stop == 0)
        zel::app_run_once(50);
    zel::timer_teardown(&beat_timer);
    zel::timer_teardown(&scan_timer);
    zel::timer_teardown(&write_timer);
    zel::gpio_reset_for_tests();

    const std::string name = delay_ms < 0 ? "never" : std::to_string(delay_ms) + "ms";
    figure("gpio_%s_longest_turn_ms %.2f", name.c_str(), g_run.longest_turn_us / 1000.0);
    figure("gpio_%s_longest_call_ms %.2f", name.c_str(), g_run.longest_call_us / 1000.0);
    figure("gpio_%s_held_ms %.0f of %d000", name.c_str(), g_run.held_us / 1000.0, seconds);
    figure("gpio_%s_calls_over_1ms %d", name.c_str(), g_run.slow_calls);
    figure("gpio_%s_scans_read %d of %d", name.c_str(), g_run.scans_read, g_run.scans);
}

} // namespace

int main(int argc, char** argv) {
    if (zel::version_asked(argc, argv, "zel_bench_gpio"))
        return 0;
    int seconds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "Usage: zel_bench_gpio [--seconds S]\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    std::signal(SIGINT, zel::bench::on_signal);
    std::signal(SIGTERM, zel::bench::on_signal);
    char dir[] = "/tmp/zel_bench_gpio_XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        std::perror("zel_bench_gpio: mkdtemp");
        return 1;
    }
    const std::string root = dir;
    std::filesystem::create_directories(root + "/dev");
    ::setenv("ZEL_SIM_ROOT", root.c_str(), 1);
    // The service's log lines go to a file: the figures alone on standard output.
    const std::string log = root + "/service.log";
    if (std::freopen(log.c_str(), "w", stderr) == nullptr)
        return 1;
    figure("# %d s per driver delay: key scan of 9 lines every 20 ms, 2 line writes every "
           "50 ms, a 1 ms timer; times on the monotonic clock",
           seconds);
    for (int delay : {0, 200, 450, -1})
        run(root, delay, seconds);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
