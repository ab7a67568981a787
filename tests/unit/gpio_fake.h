// A GPIO driver standing in for /dev/gpio in unit tests: a SOCK_SEQPACKET
// socket at <root>/dev/gpio, served by a helper thread, that records every
// request and answers reads from a table of line levels. The service does
// not wait for the replies to its writes, so what the fake has recorded is
// read after settle(): every request sent by then has been taken in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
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
        late,        // each reply sent set_delay() milliseconds after its request came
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
    // How late replies come in late mode (milliseconds of real time).
    void set_delay(int ms) {
        std::lock_guard<std::mutex> lock(mu_);
        delay_ = std::chrono::milliseconds(ms);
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
    // Every request recorded, once those sent so far have been taken in.
    std::vector<gpio_op> ops() {
        settle();
        std::lock_guard<std::mutex> lock(mu_);
        return ops_;
    }
    // Replies sent so far (held and late ones once they go out).
    int replies_sent() {
        std::lock_guard<std::mutex> lock(mu_);
        return replies_sent_;
    }
    // Waits until every request sent to the driver so far has been taken in
    // and recorded (stamped with the clock as it reads now). Tests that step
    // a hand-set clock settle before each step, so that the stamps are exact
    // although the service does not wait for the driver.
    void settle() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                pollfd p[2] = {{conn_, POLLIN, 0}, {listen_, POLLIN, 0}};
                if (::poll(p, 2, 0) == 0)
                    return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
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
        settle();
        std::lock_guard<std::mutex> lock(mu_);
        ops_.clear();
    }
    // Sends the replies held back in silent mode, now, from the caller's thread.
    void release_held() {
        std::lock_guard<std::mutex> lock(mu_);
        send_held();
    }

  private:
    using steady = std::chrono::steady_clock;

    void send_reply(const std::uint8_t* data, std::size_t size) {
        if (::send(conn_, data, size, MSG_NOSIGNAL) >= 0)
            ++replies_sent_;
    }

    void send_held() {
        for (const auto& r : held_)
            send_reply(r.data(), r.size());
        held_.clear();
    }

    // Late mode: sends the replies that are due; the wait until the next one
    // (-1: none waits).
    int send_due() {
        const auto now = steady::now();
        std::size_t sent = 0;
        for (; sent < due_.size() && due_[sent].first <= now; ++sent)
            send_reply(due_[sent].second.data(), due_[sent].second.size());
        due_.erase(due_.begin(), due_.begin() + static_cast<std::ptrdiff_t>(sent));
        if (due_.empty())
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_.front().first - now);
        return static_cast<int>(left.count());
    }

    void serve() {
        int wait_ms = -1;
        for (;;) {
            pollfd p[3] = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {-1, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(mu_);
                p[2].fd = conn_;
            }
            if (::poll(p, 3, wait_ms) < 0)
                continue;
            if (p[0].revents != 0)
                return;
            std::lock_guard<std::mutex> lock(mu_);
            if (p[1].revents & POLLIN) {
                if (conn_ >= 0)
                    ::close(conn_);
                conn_ = ::accept(listen_, nullptr, nullptr);
                held_.clear();
                due_.clear();
            }
            if (p[2].fd >= 0 && p[2].fd == conn_ && p[2].revents != 0)
                answer();
            wait_ms = send_due();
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
            send_reply(out.data(), 6);
            return;
        case mode::late:
            due_.emplace_back(steady::now() + delay_, out);
            return;
        default:
            send_held();
            send_reply(out.data(), out.size());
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
    std::chrono::milliseconds delay_{0};
    std::vector<std::pair<steady::time_point, std::array<std::uint8_t, 12>>> due_;
    int replies_sent_ = 0;
};

} // namespace zel::test
