/*
 * Sets up the end-to-end tests: SetUp points ZEL_SIM_ROOT at a temp root and picks a per-process
 * port, start_appliance and start_service launch zel_appliance and zel_sim as children in that
 * root, and the peer stands in for the scheduling server. Tests then talk to the simulator over
 * its Unix control socket and read the store's file directly. TearDown kills zel_sim first, lets a
 * subclass end its own programs, then stops the appliance and drops the peer before clearing the
 * environment.
 */
#include "support/rig.h"

#include "runtime/syscfg.h"
#include "support/net_fixture.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zel::test {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each search restarts after the end of the last match, so "aaaa" holds "aa" twice, not three
// times.
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

void appliance_rig::SetUp() {
    ::setenv("ZEL_SIM_ROOT", root_.path().c_str(), 1);
    syscfg_reset_for_tests();
    // With PID 1234, 1234 % 400 = 34, so the port is port_base_ + 1700 + port_offset_.
    lc_port_ = port_base_ + static_cast<int>(::getpid() % 400) * 50 + port_offset_;
}

void appliance_rig::TearDown() {
    if (sim_.pid() > 0)
        sim_.stop(SIGKILL, 3000);
    stop_others();
    if (appl_.pid() > 0)
        appl_.stop(SIGTERM, 3000);
    peer_.reset();
    ::unsetenv("ZEL_SIM_ROOT");
    syscfg_reset_for_tests();
}

void appliance_rig::start_peer(const std::string& cipher, bool answer_single_port) {
    peer_ = loopback_peer(cipher, answer_single_port);
    ASSERT_EQ(peer_->open(), 0) << peer_->error();
    cipher_ = cipher;
}

std::string appliance_rig::server(bool tcp) const {
    int port = tcp ? peer_->tcp_port() : peer_->udp_port();
    if (!cipher_.empty())
        port -= 200;
    return "127.0.0.1:" + std::to_string(port);
}

void appliance_rig::start_appliance(int slots, const std::string& empty,
                                    std::vector<std::string> sets) {
    std::vector<std::string> args = {"--root", root_.path(), "--slots", std::to_string(slots)};
    if (!empty.empty()) {
        args.push_back("--empty");
        args.push_back(empty);
    }
    // LC_PORT goes after the caller's sets, so it is always the last --set.
    sets.push_back("LC_PORT=" + std::to_string(lc_port_));
    for (const auto& s : sets) {
        args.push_back("--set");
        args.push_back(s);
    }
    ASSERT_TRUE(appl_.start("zel_appliance", args, {}, root_.path()));
    // The appliance counts as started only once "ready" shows on its standard output; on a timeout
    // the assertion prints its standard error.
    ASSERT_TRUE(appl_.wait_output("ready", WAIT_MS)) << appl_.err();
}

void appliance_rig::start_service(const std::vector<std::string>& args,
                                  std::vector<std::string> env) {
    // Pushed last, so it is applied after the caller's entries and replaces any ZEL_SIM_ROOT among
    // them.
    env.push_back("ZEL_SIM_ROOT=" + root_.path());
    ASSERT_TRUE(sim_.start("zel_sim", args, env, root_.path()));
}

std::optional<peer_event> appliance_rig::wait(int type, std::int32_t id, int ms) {
    return peer_->wait_for(
        [=](const peer_event& e) {
            // Packets with a bad signature or marked duplicate are passed over, and the wait goes
            // on.
            return e.type == type && e.id == id && e.sig_ok && !e.duplicate;
        },
        ms);
}

std::string appliance_rig::control(const std::string& cmd) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/run/appliance.ctl", root_.path().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "error: connect";
    }
    const std::string line = cmd + "\n";
    [[maybe_unused]] ssize_t w = ::write(fd, line.data(), line.size());
    // One command a connection: the simulator answers it and then closes, so the
    // read below ends even if an answer were ever cut short.
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<std::size_t>(n));
        // Stops as soon as the answer ends in the "ok" line or starts with "error:", without
        // waiting for the close.
        if (answer.size() >= 3 && (answer.ends_with("ok\n") || answer.rfind("error:", 0) == 0))
            break;
    }
    ::close(fd);
    // An answer that does not end in "ok" is returned whole.
    if (answer.ends_with("ok\n"))
        answer.resize(answer.size() - 3);
    return answer;
}

void appliance_rig::write_ipin(const std::string& text) {
    const int fd = ::open((root_.path() + "/etc/ipin").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// Each matching line overwrites value, so the last one wins; the "=" in the prefix keeps key "A"
// from matching a line "AB=1".
std::string appliance_rig::stored(const std::string& key) const {
    std::istringstream in(slurp(root_.path() + "/etc/syscfg.conf"));
    std::string value;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0)
            value = line.substr(key.size() + 1);
    return value;
}

} // namespace zel::test
