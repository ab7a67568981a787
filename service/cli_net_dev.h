// The link to the scheduling server: a UDP socket or TCP connection, the
// server's address, the local port it sends from and its three timers.
#pragma once

#include "runtime/timer.h"
#include "service/cli_packet.h"
#include "service/cli_stats.h"

#include <cstdint>
#include <netinet/in.h>

namespace zel {

struct cli;

inline constexpr int SERVER_PORT_UDP = 56011;
inline constexpr int SERVER_PORT_TCP = 56012;
inline constexpr int CIPHER_PORT_OFFSET = 200;
inline constexpr int LOCAL_PORT_STEP = 200;
inline constexpr int LOCAL_PORT_MAX = 60000;
inline constexpr int SEND_BUDGET = 20;
inline constexpr unsigned long PORT_MAX = 65535;

struct net_dev {
    cli* owner; // the channel an own link serves; none for the shared link
    int tcp;    // 1 TCP, 0 UDP
    int fd;     // -1 while closed
    int local_port;
    char* server;    // host or host:port (owned copy)
    int single_port; // the shared link made at start-up
    sockaddr_in server_addr;
    int server_addr_len;
    timer watchdog;          // "net_dev_change_local_port", 122 s
    timer reconnect_timer;   // "net_dev_tcp_reconnect", 10 s
    timer single_port_timer; // "single_port_check_timeout", 2 s; shared link only
    int send_budget;
    // Not part of the wire behaviour:
    int changing_port;     // a port change is running (its keep-alives must not nest one)
    frame_carry carry;     // unfinished frame of a framed TCP stream
    long long drop_log_ms; // when the last "dropped" line was written (signature failures)
    int drop_count;        // packets dropped since that line
    link_stats stats;      // port changes and connections, for the status file
};

// Who sends: decides the log line of a failed UDP send and whether a repeat follows.
enum class tx_sender {
    keepAlive,
    send_uart_msg,
    sim_state_report,
    network_checking,
    svr_single_port_version_check
};

// transmit results.
inline constexpr int TX_SENT = 0;    // sent, or failed with budget left (a repeat may follow)
inline constexpr int TX_FAILED = -1; // not sent (TCP send failure, no link)
inline constexpr int TX_ENDED = -2;  // the caller stops here: TCP link closed, or the port changed

net_dev* net_dev_create(const char* server, int tcp, int single_port, cli* owner);
// Stops the link's timers and frees the record with its server text; the
// socket is the caller's (net_dev_close first). Accepts null.
void net_dev_destroy(net_dev* link);
void net_dev_start(net_dev* link);
void fixed_server(net_dev* link);
int local_hosts(const char* host, char (&addr)[46]);
int transmit(cli* c, const sealed_packet& p, tx_sender sender);
void net_dev_change_local_port(net_dev* link);
// Takes the link's socket out of the watch registry and closes it (fd -1).
void net_dev_close(net_dev* link);
int net_dev_tcp_reconnect(net_dev* link);
void single_port_fallback(net_dev* shared);

// Next local port after port: 200 higher, back to base + index above 60000.
int next_local_port(const net_dev* link, int port);

// Name resolution seam: the system resolver by default; tests put a stub here
// so that nothing leaves the machine.
using resolver_fn = int (*)(const char* host, char (&addr)[46]);
void net_dev_set_resolver(resolver_fn fn);

} // namespace zel
