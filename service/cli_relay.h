// SIM data towards the server, UDP repeats, and the records that suppress
// duplicate SIM data from the server.
#pragma once

#include "runtime/timer.h"

#include <cstdint>
#include <span>

namespace zel {

struct cli;

// A sealed packet waiting for its repeat. Released records go back to a pool
// and are used again, buffer and timer included, so the relay allocates
// nothing per packet once the pool holds as many as are ever pending.
struct rsmsg {
    cli* channel;
    std::uint8_t* copy;
    int length;
    timer resend_timer;
    int repeats;
    int capacity; // bytes the copy buffer holds
    rsmsg* next;  // next record of the pool while released
};

// The seq of a SIM-data packet from the server, remembered for 2 seconds;
// pooled like the resend records.
struct msg {
    std::uint32_t seq;
    timer expire_timer;
    cli* channel;
    msg* next; // next record of the pool while released
};

void flush_to_net(cli* c);
void send_uart_msg(cli* c, std::span<const std::uint8_t> bytes);
void sim_data_trace(const cli* c, std::span<const std::uint8_t> bytes, std::uint32_t seq,
                    const char* label);
rsmsg* rsmsg_create(cli* c, std::span<const std::uint8_t> sealed, int repeats);
void resend_msg(rsmsg* r);
void rsmsg_release(rsmsg* r);
msg* msg_create(cli* c, std::uint32_t seq);
void msg_expire(msg* m);
// Test hook: records of either kind made so far (the pools never shrink).
int relay_records_made();

} // namespace zel
