// Who hears what from below: received packets and a link coming up go to the
// dispatcher and the control packets; a card's answer goes to the reset
// sequence; a port that came back goes to the power handling; the GPIO
// driver's return goes to the reset sequence.
#include "service/service_hooks.h"

#include "service/channel_power.h"
#include "service/cli_dispatch.h"
#include "service/cli_net_dev.h"
#include "service/cli_report.h"
#include "service/gpio.h"
#include "service/sim_reset.h"
#include "service/uart.h"

namespace zel {

void service_hooks_install(void (*link_bind_failed)()) {
    net_dev_set_hooks(
        {net_dev_callback, net_dev_tcp_callback, net_dev_tcp_join, link_came_up, link_bind_failed});
    uart_set_hooks({sim_detected, channel_port_back});
    gpio_set_hooks({sim_reset_driver_back});
}

} // namespace zel
