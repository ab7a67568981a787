// Switching a channel off and on. Three origins do it: the command pipe
// ("SOFF<n>"/"SON<n>"), the key pad's number and enter keys, and the server's
// type-92 message. They differ in small ways (who sets the off flag, who
// tells the server, who keeps an enable notice for the next TCP connection);
// the differences are one table in channel_power.cpp, so a new way of
// switching a slot off is a new origin and a new row there.
//
// Use: the origin logs its own "id:%d POWER_OFF"/"POWER_ON" line, then calls
// channel_off or channel_on; the server's message goes to channel_disable.
#pragma once

#include <cstdint>

namespace zel {

struct cli;

// Who switches a channel off or on.
enum class power_origin { pipe, keypad, server };

// Makes the channel's part (c->power, cli_parts.h): switched on, no disable
// in force, no notice kept.
void channel_power_init(cli* c);
// Switches the channel's card off as the origin does it.
void channel_off(cli* c, power_origin from);
// Switches the channel's card on again as the origin does it.
void channel_on(cli* c, power_origin from);
// The server's type-92 message: arg non-zero switches the channel off, zero
// switches it on again when a disable was in force. Ignored unless the
// appliance lets the server switch channels (ZEL_DEV_CH_EN).
void channel_disable(cli* c, std::uint16_t arg);
// A channel whose SIM port came back: its card goes through the reset
// sequence of start-up, unless the channel is switched off.
void channel_port_back(cli* c);

} // namespace zel
