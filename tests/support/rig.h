// The end-to-end tests' rig: a temp root for the simulated appliance
// (zel_appliance), the real zel_sim on it and the scheduling-server peer, with
// the helpers the tests share. Every program is ended by its PID in TearDown.
#pragma once

#include "peer/peer.h"
#include "support/capture.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zel::test {

// Waits are generous because the armhf build runs every program under an emulator;
// they end as soon as what they wait for happens.
inline constexpr int WAIT_MS = 8000;

// The whole file at path ("" when there is none).
std::string slurp(const std::string& path);

// How many times needle stands in text (occurrences that do not overlap).
int count_of(const std::string& text, const std::string& needle);
inline int count_lines(const std::string& text, const std::string& needle) {
    return count_of(text, needle);
}

class appliance_rig : public ::testing::Test {
  protected:
    // The local port base is port_base + (pid % 400) * 50 + port_offset: below the
    // kernel's ephemeral range, apart per test process, and each test file keeps
    // its own base so that test programs run side by side do not collide.
    explicit appliance_rig(int port_base, int port_offset = 0)
        : port_base_(port_base), port_offset_(port_offset) {}

    void SetUp() override;
    void TearDown() override;

    // Ends what a test file starts beside the service and the appliance; runs
    // after the service is killed and before the appliance is stopped.
    virtual void stop_others() {}

    void start_peer(const std::string& cipher = "", bool answer_single_port = true);

    // The server text that reaches the peer (the service adds 200 with a cipher key).
    std::string server(bool tcp) const;

    void start_appliance(int slots, const std::string& empty, std::vector<std::string> sets);

    // zel_sim with args; env entries ("K=V") come before ZEL_SIM_ROOT.
    void start_service(const std::vector<std::string>& args = {},
                       std::vector<std::string> env = {});

    // Drives the peer until a correctly signed packet of type and id arrives.
    std::optional<peer_event> wait(int type, std::int32_t id, int ms = WAIT_MS);

    // Drives the peer (which answers the service) for ms milliseconds.
    void serve(int ms) { peer_->run_for(ms); }

    // One command on the simulator's control socket; its answer without the "ok" line.
    std::string control(const std::string& cmd);

    void write_ipin(const std::string& text);

    // The value of key in the store's key file, read without asking the store
    // (which may be stopped or slow); "" when it holds none.
    std::string stored(const std::string& key) const;

    temp_dir root_;
    process appl_;
    process sim_;
    std::unique_ptr<peer> peer_;
    std::string cipher_;
    int lc_port_ = 0;

  private:
    int port_base_;
    int port_offset_;
};

} // namespace zel::test
