// The link to the scheduling server: a UDP socket or TCP connection, the
// server's address, the local port it sends from and its three timers.
// Start-up makes one shared link (net_dev_create, net_dev_start); transmit
// sends a channel's sealed packet on its link. The link knows nothing of what
// it carries: what it receives, and the news that it came up, go upward
// through the hooks set once at start-up (net_dev_set_hooks).
#pragma once

#include "proto/cli_packet.h"
#include "runtime/timer.h"
#include "service/cli_stats.h"
#include "service/timings.h"

#include <cstdint>
#include <netinet/in.h>
#include <span>

namespace zel {

struct cli;

inline constexpr int SERVER_PORT_UDP = 56011;
inline constexpr int SERVER_PORT_TCP = 56012;
inline constexpr int CIPHER_PORT_OFFSET = 200;
inline constexpr int LOCAL_PORT_STEP = 200;
inline constexpr int LOCAL_PORT_MAX = 60000;
inline constexpr int SEND_BUDGET = 20;
inline constexpr unsigned long PORT_MAX = 65535;
// A UDP link whose server name could not be resolved tries again this often.
// Each try may hold the loop in the system resolver up to its own timeout (5 s
// a name server by default), so a dead name server must not be asked more
// often; a TCP link, which resolves anew before each connection attempt,
// keeps the same rhythm.
inline constexpr int RESOLVE_RETRY_MS = timing_ms(T_RESOLVE_RETRY);
// How long a packet of the unframed TCP stream that may continue in the next
// read waits for its rest: as long as its bytes wait for the card's write step
// anyway (30 ms from their arrival), so the wait costs an exchange nothing.
inline constexpr int TCP_JOIN_MS = timing_ms(T_TCP_JOIN);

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
    int connect_fd;        // TCP: the socket whose connect is under way, -1 when none;
                           // fd stays -1 until the connection is made
    frame_carry carry;     // unfinished packet or frame of a TCP stream
    std::int64_t carry_us; // when the first bytes of what carry holds came (timer_now_us)
    timer tcp_join;        // "net_dev_tcp_join", 30 ms: a kept packet's wait for its rest
    long long drop_log_ms; // when the last "dropped" line was written (signature failures)
    int drop_count;        // packets dropped since that line
    link_stats stats;      // port changes and connections, for the status file
    timer resolve_timer;   // "fixed_server", 10 s: a UDP link's next try to resolve its server
    int resolve_failing;   // the last try failed: the next ones log nothing
};

// Who sends: decides the log line of a failed UDP send (and, in the relay,
// whether a repeat follows).
enum class tx_sender {
    keepAlive,
    send_uart_msg,
    sim_state_report,
    network_checking,
    svr_single_port_version_check
};

// transmit results.
inline constexpr int TX_SENT = 0;    // sent
inline constexpr int TX_FAILED = -1; // not sent (TCP send failure, no link; UDP with budget left)
inline constexpr int TX_ENDED = -2;  // the caller stops here: TCP link closed, or the port changed

// Why a link came up: a UDP link greeted its server, a TCP link connected, or
// a UDP link moved to a new local port.
enum class link_event { greeted, connected, port_changed };

// What a link hands upward, set once at start-up.
struct link_hooks {
    // Descriptor callbacks receiving on a UDP link and on a connected TCP link.
    void (*udp_readable)(void* link, int events, int fd);
    void (*tcp_readable)(void* link, int events, int fd);
    // The "net_dev_tcp_join" timer fired: a kept packet has waited long enough.
    void (*tcp_join)(net_dev* link);
    // The link can send: the channels above greet the server.
    void (*came_up)(net_dev* link, link_event why);
    // A port change found no local port to bind: the process cannot go on.
    // Without it the link stays closed.
    void (*bind_failed)();
};
void net_dev_set_hooks(const link_hooks& hooks);

// Makes a link (shared: single_port 1, owner none; a channel's own: owner set)
// and opens its socket: UDP bound and watched, TCP bound (connected by
// net_dev_start). None when a UDP socket cannot be bound.
net_dev* net_dev_create(const char* server, int tcp, int single_port, cli* owner);
// UDP: resolves and greets the server; TCP: connects.
void net_dev_start(net_dev* link);
// Seals a packet of this channel on its current link.
void cli_seal(sealed_packet& out, const cli* c, msg_type type, std::uint32_t seq,
              std::span<const std::uint8_t> payload = {});
// Sends a channel's sealed packet on its link. TCP: a failed or partial send
// closes the link (reconnect in 10 s). UDP: through link_send_udp.
int transmit(cli* c, const sealed_packet& p, tx_sender sender);

// Result of link_send_udp.
enum class udp_send { sent, failed, budget_spent };
// The UDP send with its failure budget, for first copies and repeats alike:
// a send refills the budget to 20, a failure spends one. budget_spent: the
// last one went (and no port change runs); the caller logs its failure and
// then changes the link's local port. errno is that of the failed send.
udp_send link_send_udp(net_dev* link, std::span<const std::uint8_t> bytes);
// Moves the link to its next local port (UDP) or reconnects it (TCP); also
// the 122 s watchdog's handler.
void net_dev_change_local_port(net_dev* link);
// Takes the link's socket out of the watch registry and closes it (fd -1).
void net_dev_close(net_dev* link);
// Closes every channel's open TCP link (at termination).
void close_tcp_links();

// Name resolution seam: the system resolver by default; tests put a stub here
// so that nothing leaves the machine.
using resolver_fn = int (*)(const char* host, char (&addr)[46]);
void net_dev_set_resolver(resolver_fn fn);

// Test seams: the service reaches these only from inside the link (its timers
// and start-up); tests call them to check one step on its own.
// Stops the link's timers and frees the record with its server text; the
// socket is the caller's (net_dev_close first). Accepts null. (The service
// keeps its links for good; tests end theirs.)
void net_dev_destroy(net_dev* link);
// Resolves the server text (hosts file, then the resolver) without connecting;
// a UDP link then greets, or, when the name is not found, tries again every
// RESOLVE_RETRY_MS (logging only the first failure) until it is.
void fixed_server(net_dev* link);
// The address of host in the hosts file's first ten lines: 0, or -1.
int local_hosts(const char* host, char (&addr)[46]);
// Connects a TCP link from its next local port (the "net_dev_tcp_reconnect" timer handler).
int net_dev_tcp_reconnect(net_dev* link);
// Next local port after port: 200 higher, back to base + index above 60000.
int next_local_port(const net_dev* link, int port);

} // namespace zel
