// A channel-client test bench: a hand-set clock, a scheduling-server peer on
// loopback, channels made without SIM ports or GPIO, and a loop that steps the
// service and the peer together. Everything is undone at the end of a test.
#pragma once

#include "peer/peer.h"
#include "service/cli.h"
#include "service/cli_channel.h"
#include "service/cli_net_dev.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zel::test {

// A peer on 127.0.0.1 with kernel-chosen ports, not yet opened.
std::unique_ptr<peer> loopback_peer(const std::string& cipher, bool answer_single_port);

class net_bench : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the peer on 127.0.0.1 with kernel-chosen ports.
    void start_peer(const std::string& cipher = "", bool answer_single_port = true);
    // The server text that reaches the peer's UDP (or TCP) port, allowing for
    // the 200 the service adds when a cipher key is set.
    std::string server_text(bool tcp) const;
    // A channel with a present, powered SIM, registered in the table.
    cli* make_channel(int index, unsigned id_base, net_dev* link, const char* key = "729");
    // Keeps a link that no channel holds, as the service would (links live for good).
    void keep(net_dev* link);
    // Advances the clock by ms in steps, running one loop turn of the service
    // and one pass of the peer after each step.
    void pump(int ms, int step_ms = 1);
    // Called before each step of the clock: a bench whose devices run in
    // threads of their own lets them catch up here.
    virtual void before_step() {}
    // Sets the cipher key of the service (empty: none).
    void set_cipher(const std::string& cipher);

    // Writes the test root's etc/hosts.
    void write_hosts(const std::string& text);

    temp_dir root_;
    std::unique_ptr<log_capture> log_;
    std::unique_ptr<peer> peer_;
    std::string cipher_;
    int base_port_ = 0;
};

// The hand-set clock's reading in milliseconds since the test began.
long long bench_now_ms();

} // namespace zel::test
