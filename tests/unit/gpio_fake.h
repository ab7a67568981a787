// A GPIO driver standing in for /dev/gpio in unit tests: a SOCK_SEQPACKET
// socket at <root>/dev/gpio, served by a helper thread, that records every
// request and answers reads from a table of line levels.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zel::test {

struct gpio_op {
    std::uint32_t request; // 0 read, 1 write
    std::uint32_t line;
    std::uint8_t value; // the level written, or what a read request carried
    std::int64_t at_ms; // the test's clock when the request arrived
    std::array<std::uint8_t, 12> raw;
};

class fake_gpio {
  public:
    enum class mode {
        answer,      // result 0; reads filled in from the table (unknown lines left as sent)
        fail,        // result -1
        silent,      // no reply; held back until release_held() or the next answer
        short_reply, // a 6-byte reply
    };

    // Listens at <root>/dev/gpio. clock, when given, stamps each request.
    explicit fake_gpio(const std::string& root, std::int64_t (*clock)() = nullptr) : clock_(clock) {
        const std::string dev = root + "/dev";
        ::mkdir(dev.c_str(), 0755);
        path_ = dev + "/gpio";
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_, 4), 0);
        EXPECT_EQ(::pipe(stop_), 0);
        thread_ = std::thread([this] { serve(); });
    }

    ~fake_gpio() {
        const char c = 0;
        [[maybe_unused]] const ssize_t w = ::write(stop_[1], &c, 1);
        thread_.join();
        for (int fd : {listen_, conn_, stop_[0], stop_[1]})
            if (fd >= 0)
                ::close(fd);
        ::unlink(path_.c_str());
    }

    fake_gpio(const fake_gpio&) = delete;
    fake_gpio& operator=(const fake_gpio&) = delete;

    void set_mode(mode m) {
        std::lock_guard<std::mutex> lock(mu_);
        mode_ = m;
    }
    void set_level(std::uint32_t line, std::uint8_t level) {
        std::lock_guard<std::mutex> lock(mu_);
        levels_[line] = level;
    }
    // Requests for this line are answered with result -1 whatever the mode.
    void fail_line(std::uint32_t line) {
        std::lock_guard<std::mutex> lock(mu_);
        failing_.push_back(line);
    }
    // Holds the replies back until n requests have come, then sends them all:
    // a client that waits for each reply before its next request times out.
    void hold_until(std::size_t n) {
        std::lock_guard<std::mutex> lock(mu_);
        hold_for_ = n;
    }
    std::vector<gpio_op> ops() {
        std::lock_guard<std::mutex> lock(mu_);
        return ops_;
    }
    // Only the write requests, in order.
    std::vector<gpio_op> writes() {
        std::vector<gpio_op> out;
        for (const auto& op : ops())
            if (op.request == 1)
                out.push_back(op);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        ops_.clear();
    }
    // Sends the replies held back in silent mode, now, from the caller's thread.
    void release_held() {
        std::lock_guard<std::mutex> lock(mu_);
        send_held();
    }

  private:
    void send_held() {
        for (const auto& r : held_)
            ::send(conn_, r.data(), r.size(), MSG_NOSIGNAL);
        held_.clear();
    }

    void serve() {
        for (;;) {
            pollfd p[3] = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {-1, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(mu_);
                p[2].fd = conn_;
            }
            if (::poll(p, 3, -1) < 0)
                continue;
            if (p[0].revents != 0)
                return;
            std::lock_guard<std::mutex> lock(mu_);
            if (p[1].revents & POLLIN) {
                if (conn_ >= 0)
                    ::close(conn_);
                conn_ = ::accept(listen_, nullptr, nullptr);
                held_.clear();
            }
            if (p[2].fd >= 0 && p[2].fd == conn_ && p[2].revents != 0)
                answer();
        }
    }

    // One request from the service.
    void answer() {
        std::uint8_t in[12]{};
        const ssize_t n = ::recv(conn_, in, sizeof in, MSG_DONTWAIT);
        if (n <= 0) {
            if (n == 0) {
                ::close(conn_);
                conn_ = -1;
            }
            return;
        }
        std::uint32_t req = 0;
        std::uint32_t line = 0;
        std::memcpy(&req, in, 4);
        std::memcpy(&line, in + 4, 4);
        gpio_op op{req, line, in[8], clock_ != nullptr ? clock_() : 0, {}};
        std::memcpy(op.raw.data(), in, sizeof in);
        ops_.push_back(op);
        std::array<std::uint8_t, 12> out{};
        std::memcpy(out.data() + 4, in + 4, 8);
        const bool line_fails = std::find(failing_.begin(), failing_.end(), line) != failing_.end();
        if (mode_ == mode::fail || line_fails) {
            const std::int32_t bad = -1;
            std::memcpy(out.data(), &bad, 4);
        } else if (req == 0) {
            auto it = levels_.find(line);
            if (it != levels_.end())
                out[8] = it->second;
        } else {
            levels_[line] = in[8];
        }
        if (hold_for_ != 0) {
            held_.push_back(out);
            if (held_.size() >= hold_for_) {
                hold_for_ = 0;
                send_held();
            }
            return;
        }
        switch (mode_) {
        case mode::silent:
            held_.push_back(out);
            return;
        case mode::short_reply:
            ::send(conn_, out.data(), 6, MSG_NOSIGNAL);
            return;
        default:
            send_held();
            ::send(conn_, out.data(), out.size(), MSG_NOSIGNAL);
        }
    }

    std::int64_t (*clock_)();
    std::string path_;
    int listen_ = -1;
    int conn_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mu_;
    mode mode_ = mode::answer;
    std::map<std::uint32_t, std::uint8_t> levels_;
    std::vector<gpio_op> ops_;
    std::vector<std::array<std::uint8_t, 12>> held_;
    std::vector<std::uint32_t> failing_;
    std::size_t hold_for_ = 0;
};

} // namespace zel::test
