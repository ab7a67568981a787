/*
 * Sets up each network test on a fake clock. SetUp points the simulator root at a temporary
 * directory, installs the fake clock and a numeric-only resolver, clears the channel table and
 * settings, and starts a log capture. TearDown resets all of that and closes leftover descriptors.
 * pump() moves the fake clock forward in steps and runs the application and the loopback peer once
 * per step.
 */
#include "support/net_fixture.h"

#include "runtime/app.h"
#include "runtime/log_limit.h"
#include "runtime/timer.h"
#include "service/service_hooks.h"
#include "support/parts_for_tests.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace zel::test {
namespace {

// Fake time read by the timer and the peer; each SetUp restarts it at 1000 s.
timespec g_now;
long long g_start_ms;
// First descriptor free at SetUp; TearDown closes everything from here up.
int g_fd_watermark;
// Channels outlive their test (the service never frees them); keeping them
// reachable here, in a list that is never destroyed, lets the leak checker
// tell them from real leaks.
auto* g_kept = new std::vector<cli*>;
auto* g_kept_links = new std::vector<net_dev*>;

void fake_clock(timespec* now) {
    *now = g_now;
}

long long clock_ms() {
    return static_cast<long long>(g_now.tv_sec) * 1000 + g_now.tv_nsec / 1000000;
}

// Keeps tv_nsec below one second: from {1, 900000000}, advance(250) makes nsec 1150000000, so sec
// becomes 2 and nsec 150000000.
void advance(int ms) {
    g_now.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    g_now.tv_sec += ms / 1000 + g_now.tv_nsec / 1000000000;
    g_now.tv_nsec %= 1000000000;
}

// Resolves dotted addresses only, so no test ever asks a name server.
int numeric_resolver(const char* host, char (&addr)[46]) {
    in_addr a{};
    if (::inet_pton(AF_INET, host, &a) != 1) {
        std::fprintf(stderr, "gethostbyname error for host %s:%m", host);
        return -1;
    }
    std::snprintf(addr, sizeof addr, "%s", host);
    return 0;
}

// dup returns the lowest unused descriptor, so closing it again yields the first number not in
// use.
int lowest_free_fd() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

} // namespace

long long bench_now_ms() {
    return clock_ms() - g_start_ms;
}

void net_bench::SetUp() {
    ::setenv("ZEL_SIM_ROOT", root_.path().c_str(), 1);
    std::filesystem::create_directories(root_.path() + "/etc");
    write_hosts("127.0.0.1 localhost\n");
    g_fd_watermark = lowest_free_fd();
    g_now = {1000, 0};
    g_start_ms = clock_ms();
    timer_set_clock(fake_clock);
    log_limit_reset_for_tests();
    net_dev_set_resolver(numeric_resolver);
    service_hooks_install(nullptr);
    channel_table_clear();
    g_settings = {};
    // Local ports differ between test processes that run side by side.
    base_port_ = 20000 + static_cast<int>(::getpid() % 4000) * 2;
    g_settings.base_local_port = base_port_;
    log_ = std::make_unique<log_capture>();
}

void net_bench::TearDown() {
    peer_.reset();
    log_.reset();
    channel_table_clear();
    log_limit_reset_for_tests();
    timer_reset_for_tests();
    app_reset_for_tests();
    // Closes every descriptor from the SetUp watermark up to 1024, so sockets a test leaves open
    // do not carry over into the next test.
    for (int fd = g_fd_watermark; fd < 1024; ++fd)
        ::close(fd);
    timer_set_clock(nullptr);
    net_dev_set_resolver(nullptr);
    g_settings = {};
    ::unsetenv("ZEL_SIM_ROOT");
}

void net_bench::write_hosts(const std::string& text) {
    std::ofstream(root_.path() + "/etc/hosts") << text;
}

void net_bench::set_cipher(const std::string& cipher) {
    cipher_ = cipher;
    g_settings.cipher_key = cipher_.empty() ? nullptr : cipher_.c_str();
}

std::unique_ptr<peer> loopback_peer(const std::string& cipher, bool answer_single_port) {
    peer_config cfg;
    cfg.udp_port = 0;
    cfg.tcp_port = 0;
    cfg.cipher = cipher;
    cfg.answer_single_port = answer_single_port;
    return std::make_unique<peer>(cfg);
}

void net_bench::start_peer(const std::string& cipher, bool answer_single_port) {
    peer_ = loopback_peer(cipher, answer_single_port);
    ASSERT_EQ(peer_->open(), 0) << peer_->error();
    // The peer reads the same fake clock as the timer, so pump moves both together.
    peer_->set_clock([] { return clock_ms(); });
    set_cipher(cipher);
}

std::string net_bench::server_text(bool tcp) const {
    int port = tcp ? peer_->tcp_port() : peer_->udp_port();
    if (!cipher_.empty())
        port -= CIPHER_PORT_OFFSET;
    return "127.0.0.1:" + std::to_string(port);
}

// The channel is marked as having a SIM present and powered before it is registered, and it is
// kept in g_kept.
cli* net_bench::make_channel(int index, unsigned id_base, net_dev* link, const char* key) {
    cli* c = cli_alloc(index, id_base, key, link);
    c->sim_present = 1;
    zel::lines_part(c).sim_powered = 1;
    channel_register(index, c);
    g_kept->push_back(c);
    return c;
}

void net_bench::keep(net_dev* link) {
    g_kept_links->push_back(link);
}

// Runs ceil(ms / step_ms) steps: pump(100, 10) runs ten, while pump(25, 10) runs three, at t = 0,
// 10 and 20; before_step runs before the clock moves.
void net_bench::pump(int ms, int step_ms) {
    for (int t = 0; t < ms; t += step_ms) {
        before_step();
        advance(step_ms);
        app_run_once(0);
        if (peer_)
            peer_->step(0);
    }
}

} // namespace zel::test
