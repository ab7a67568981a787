// A neighbour's fault played between the service and the simulated appliance.
// The proxy takes over a neighbour's socket path (the configuration store's
// datagram socket, the GPIO driver's seqpacket socket): the real socket is
// moved aside to PATH.real and keeps serving there, and the proxy, bound at
// PATH, forwards each request to it and each reply back, on time, late, never,
// or not at all (its path gone). Runs on a thread of its own; the test only
// switches the mode.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace zel::test {

enum class fault_mode {
    pass,   // replies as they come
    slow,   // every reply held back by the delay
    silent, // requests taken and not answered: a datagram neighbour keeps them
            // and answers them once back (as a stopped process would), a
            // seqpacket one drops them
    gone,   // nothing bound at the path: sends fail at once
};

const char* fault_mode_name(fault_mode m);

class fault_proxy {
  public:
    enum class kind { datagram, seqpacket };

    // Moves the socket at path aside and serves path in its place (pass).
    fault_proxy(kind k, std::string path);
    // Stops the proxy and puts the real socket back at path.
    ~fault_proxy();
    fault_proxy(const fault_proxy&) = delete;
    fault_proxy& operator=(const fault_proxy&) = delete;

    // The proxy stands at the path (and listens there).
    bool ok() const { return ok_ && listening_; }
    // Switches the fault; delay_ms counts for slow.
    void set(fault_mode m, int delay_ms = 0);
    // Requests the proxy was given, whatever became of them.
    int requests() const { return requests_.load(); }

  private:
    void run();

    kind kind_;
    std::string path_;
    std::string real_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> listening_{false}; // the front socket is bound at path
    std::atomic<int> requests_{0};
    std::mutex mu_;
    fault_mode mode_ = fault_mode::pass; // under mu_
    int delay_ms_ = 0;                   // under mu_
    int wake_[2] = {-1, -1};             // wakes the thread on a change of mode
    std::thread thread_;
};

} // namespace zel::test
