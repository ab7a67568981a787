// What the fuzz targets share: a check that stops the run with a message, a
// reader that takes the fuzzer's bytes apart, a private appliance root for the
// files a parser reads, a log that can be read back, and a GPIO driver
// stand-in served by a thread.
#pragma once

#include "runtime/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A property that must hold for every input: a failure is reported like a
// crash, so libFuzzer keeps the input that shows it.
#define FUZZ_CHECK(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: property failed: %s\n  ", __FILE__, __LINE__, #cond);     \
            std::fprintf(stderr, "" __VA_ARGS__);                                                  \
            std::fprintf(stderr, "\n");                                                            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace zel::fuzz {

// Takes the input apart from the front; past its end every read gives zeros
// or nothing.
class reader {
  public:
    reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // The next four bytes, most significant first (0 bytes past the end).
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | byte();
        return v;
    }
    std::span<const std::uint8_t> bytes(std::size_t n) {
        n = std::min(n, size_ - pos_);
        std::span<const std::uint8_t> out(data_ + pos_, n);
        pos_ += n;
        return out;
    }
    // Text up to (not including) the next byte stop, or to the end.
    std::string text_until(std::uint8_t stop) {
        std::string out;
        while (pos_ < size_ && data_[pos_] != stop)
            out.push_back(static_cast<char>(data_[pos_++]));
        if (pos_ < size_)
            ++pos_;
        return out;
    }
    std::span<const std::uint8_t> rest() { return bytes(size_ - pos_); }
    bool empty() const { return pos_ >= size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Cuts stream into consecutive pieces whose sizes come from a small
// generator seeded by the input: 0 to max_len bytes, and with short_mod not 0,
// one piece in four cut down below short_mod (short reads). Calls
// take(piece) for each piece in order; the pieces cover the whole stream.
template <typename Take>
void for_each_chunk(std::span<const std::uint8_t> stream, std::uint32_t seed, std::size_t max_len,
                    std::size_t short_mod, Take take) {
    std::size_t pos = 0;
    while (pos < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        std::size_t n = (seed >> 8) % (max_len + 1);
        if (short_mod != 0 && (seed >> 4) % 4 == 0)
            n %= short_mod;
        n = std::min(n, stream.size() - pos);
        take(stream.subspan(pos, n));
        pos += n;
    }
}

inline std::string as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A temporary appliance root (ZEL_SIM_ROOT) with an etc/ folder, made once
// per process and removed when it ends. In memory (/dev/shm) where there is
// one: the targets that read files write one every run.
inline const std::string& sim_root() {
    static const std::string root = [] {
        std::string name =
            std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0
                ? "/dev/shm/zel_fuzz.XXXXXX"
                : "/tmp/zel_fuzz.XXXXXX";
        const char* p = ::mkdtemp(name.data());
        if (p == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::string r = p;
        std::filesystem::create_directories(r + "/etc");
        std::filesystem::create_directories(r + "/home");
        ::setenv("ZEL_SIM_ROOT", r.c_str(), 1);
        static std::string keep = r;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(keep, ec);
        });
        return r;
    }();
    return root;
}

// Writes a file under the root, replacing what was there.
inline void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::abort();
    }
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The service's log, sent into memory; text() gives what was written since
// the last clear().
class log_buffer {
  public:
    log_buffer() {
        fd_ = ::memfd_create("zel_fuzz_log", 0);
        if (fd_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        zel::log_set_fd(fd_);
    }
    void clear() {
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
            std::abort();
    }
    std::string text() const {
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

  private:
    int fd_ = -1;
};

// A GPIO driver at <root>/dev/gpio: a SOCK_SEQPACKET socket answered by a
// thread. Every request succeeds; writes are recorded in order.
class gpio_driver {
  public:
    struct op {
        std::uint32_t line;
        std::uint8_t value;
    };

    explicit gpio_driver(const std::string& root) {
        std::filesystem::create_directories(root + "/dev");
        const std::string path = root + "/dev/gpio";
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ||
            ::listen(listen_, 4)) {
            std::perror("gpio_driver");
            std::abort();
        }
        // The thread lives as long as the process (the fuzzer never returns).
        std::thread([this] { serve(); }).detach();
    }

    // The writes recorded, once every request sent so far has been taken in
    // (the service does not wait for the replies to its writes).
    std::vector<op> writes() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                pollfd p[2] = {{conn_, POLLIN, 0}, {listen_, POLLIN, 0}};
                if (::poll(p, 2, 0) == 0)
                    return writes_;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        writes_.clear();
    }

  private:
    void serve() {
        for (;;) {
            int conn = -1;
            {
                std::lock_guard<std::mutex> lock(mu_);
                conn = conn_;
            }
            pollfd p[2] = {{listen_, POLLIN, 0}, {conn, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0)
                continue;
            // Taken in under the lock, so that writes() sees a request either
            // waiting in the socket or recorded.
            std::lock_guard<std::mutex> lock(mu_);
            if (p[0].revents & POLLIN) {
                if (conn_ >= 0)
                    ::close(conn_);
                conn_ = ::accept(listen_, nullptr, nullptr);
                continue;
            }
            if (conn_ < 0 || p[1].revents == 0)
                continue;
            std::uint8_t in[12]{};
            const ssize_t n = ::recv(conn_, in, sizeof in, MSG_DONTWAIT);
            if (n < 0)
                continue;
            if (n == 0) {
                ::close(conn_);
                conn_ = -1;
                continue;
            }
            std::uint32_t req = 0;
            std::uint32_t line = 0;
            std::memcpy(&req, in, 4);
            std::memcpy(&line, in + 4, 4);
            std::uint8_t out[12]{};
            std::memcpy(out + 4, in + 4, 8);
            if (req == 1)
                writes_.push_back({line, in[8]});
            ::send(conn_, out, sizeof out, MSG_NOSIGNAL);
        }
    }

    int listen_ = -1;
    int conn_ = -1;
    std::mutex mu_;
    std::vector<op> writes_;
};

} // namespace zel::fuzz
