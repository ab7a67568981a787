// The scheduling-server side of the channel protocol, as a test tool: listens
// for the channels' UDP datagrams and TCP connections, keeps a table of the
// channels it heard from, answers the single-port check, and sends every
// server message. It runs its own small poll loop (step, wait_for), so a test
// can drive it next to the service's loop in one thread.
#pragma once

#include "proto/cli_packet.h"

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zel {

inline constexpr int PEER_UDP_PORT = 56011;              // default UDP port
inline constexpr int PEER_TCP_PORT = 56012;              // default TCP port
inline constexpr int PEER_CIPHER_PORT_STEP = 200;        // added to both defaults with a cipher key
inline constexpr std::int64_t PEER_DUP_WINDOW_MS = 2000; // SIM-data seq memory per channel
inline constexpr std::int64_t PEER_REPEAT_MS = 20;       // gap before a repeated send

// The channel key the build was made with (the factory key).
const char* peer_default_key();

enum class peer_transport { udp, tcp };

struct peer_config {
    std::string addr = "127.0.0.1";
    int udp_port = -1; // -1: the default (56011, 56211 with a cipher key); 0: any free port
    int tcp_port = -1; // -1: the default (56012, 56212 with a cipher key); 0: any free port
    std::string key = peer_default_key(); // channel key: signs and checks every packet
    std::string cipher;                   // link cipher key; empty: none
    bool answer_single_port = true;       // answer type 202 with 202
    bool keep_events = true;              // keep events and SIM-data history (off: callbacks only)
    // Signal mask while waiting in poll (ppoll), and a flag that ends every wait early:
    // a program blocks its stop signals, unblocks them only here and sets the flag in
    // the handler, so a signal can never slip in between the check and the wait.
    const sigset_t* poll_sigmask = nullptr;
    const volatile std::sig_atomic_t* stop_flag = nullptr;
};

// One received packet.
struct peer_event {
    double time = 0;           // wall clock, seconds
    std::int64_t clock_ms = 0; // the peer's clock (see set_clock)
    std::int32_t id = 0;
    std::uint8_t type = 0; // low byte of the type field
    std::uint16_t arg = 0;
    std::uint32_t seq = 0;
    int len = 0;                       // packet length in header layout
    std::vector<std::uint8_t> payload; // bytes after the header
    std::string from_addr;
    int from_port = 0;
    peer_transport transport = peer_transport::udp;
    int conn = 0; // TCP connection number (1, 2, ...); 0 for UDP
    bool sig_ok = false;
    bool duplicate = false; // SIM data whose seq was seen within 2 s
    bool consumed = false;  // taken by wait_for
};

// What the peer knows of one channel id.
struct peer_channel {
    std::int32_t id = 0;
    bool has_link = false; // a correctly signed packet arrived: addr/port/transport are valid
    std::string addr;
    int port = 0;
    peer_transport transport = peer_transport::udp;
    int conn = 0;
    std::optional<std::int64_t> last_keepalive_ms; // peer clock
    std::map<int, int> counts;                     // correctly signed packets by type
    int sig_failures = 0;
    int duplicates = 0;
    std::vector<std::uint8_t> last_sim_data;
    std::vector<std::vector<std::uint8_t>> sim_data; // de-duplicated payloads, in order
    std::uint32_t next_seq = 1;                      // seq of the next SIM data we send
    std::vector<std::pair<std::uint32_t, std::int64_t>> recent_seqs; // seq, time seen
    // Traffic with the channel, for the status table.
    int packets_in = 0;                         // every packet received, bad signatures too
    int packets_out = 0;                        // every packet sent, repeats and answers too
    int sim_in = 0;                             // SIM data received, duplicates left out
    int sim_out = 0;                            // SIM data sent, first copies
    std::optional<std::int64_t> last_packet_ms; // peer clock of the last packet received
};

using peer_match = std::function<bool(const peer_event&)>;

class peer {
  public:
    explicit peer(peer_config cfg);
    ~peer();
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;

    // Binds the UDP socket and the TCP listener. 0, or -1 with error() set.
    int open();
    const std::string& error() const { return error_; }
    const peer_config& config() const { return cfg_; }
    int udp_port() const { return udp_port_; }
    int tcp_port() const { return tcp_port_; }
    int tcp_connections() const { return static_cast<int>(conns_.size()); }
    // The accepted TCP connection numbered no (peer_channel::conn) is still open.
    bool tcp_open(int no) const;
    // Closes every accepted TCP connection, as a server that drops its clients.
    void close_connections();

    // One loop pass: waits at most timeout_ms (0: just polls) for input, handles it,
    // and sends the repeats that are due. Returns 0, or -1 when poll failed.
    int step(int timeout_ms);
    // The same, also waiting for extra_fd to become readable: returns 1 when it is.
    int step_with(int timeout_ms, int extra_fd);
    // Further descriptors the loop polls beside its own sockets: cb gets the
    // returned events. watch replaces an earlier watch of the same descriptor;
    // both may be called from a callback.
    void watch(int fd, short events, std::function<void(short revents)> cb);
    void unwatch(int fd);
    // Drives the loop for ms milliseconds (or until the stop flag is set).
    void run_for(int ms);
    bool stopped() const { return cfg_.stop_flag && *cfg_.stop_flag; }

    // The first event not yet consumed that matches, waiting up to timeout_ms for it;
    // the event is marked consumed. Nothing on timeout or stop.
    std::optional<peer_event> wait_for(const peer_match& match, int timeout_ms);
    const std::vector<peer_event>& events() const { return events_; }
    void clear_events();

    const std::map<std::int32_t, peer_channel>& channels() const { return channels_; }
    const peer_channel* channel(std::int32_t id) const;
    // Datagrams and stream pieces dropped before they became packets (bad magic).
    int dropped() const { return dropped_; }

    // Server messages to a channel's last known address or connection. Each returns
    // the number of bytes sent (of the first copy), or -1 with error() set.
    int send_sim_data(std::int32_t id, std::span<const std::uint8_t> payload, bool twice = false);
    int send_sim_data_seq(std::int32_t id, std::uint32_t seq, std::span<const std::uint8_t> payload,
                          bool twice = false);
    int send_keepalive(std::int32_t id);
    int send_reset(std::int32_t id);
    int send_reboot(std::int32_t id);
    int send_disable(std::int32_t id, std::uint16_t arg); // arg 0 enables
    int send_net_check(std::int32_t id, std::uint32_t seq, std::span<const std::uint8_t> payload);
    int send_state_query(std::int32_t id);
    // Any header: sealed as given (a.tcp and a.cipher are filled in from the link and
    // the configuration) and sent to channel `to`.
    int send_packet(std::int32_t to, seal_args a, bool twice = false);
    // Bytes as they are, to channel `to`.
    int send_raw(std::int32_t to, std::span<const std::uint8_t> bytes);

    // Clock for the duplicate window, repeats and keep-alive times, in milliseconds;
    // nullptr restores the monotonic clock.
    void set_clock(std::function<std::int64_t()> clock);
    std::int64_t now_ms() const;

    std::function<void(const peer_event&)> on_event; // every received packet
    std::function<void(const std::string&)> on_note; // connections opened and closed

    // Several lines describing the channel table.
    std::string table_text() const;

  private:
    struct conn {
        int no;
        int fd;
        std::string addr;
        int port;
        frame_carry carry;
    };
    struct pending {
        std::int64_t due_ms;
        peer_transport transport;
        std::string addr;
        int port;
        int conn;
        std::vector<std::uint8_t> bytes;
        std::int32_t id; // the channel it goes to
    };
    struct watcher {
        int fd;
        short events;
        std::shared_ptr<std::function<void(short)>> cb;
    };
    struct origin {
        peer_transport transport;
        std::string addr;
        int port;
        int conn;
    };

    void read_udp();
    void accept_tcp();
    void read_tcp(int no);
    void close_conn(int no);
    void packet_in(std::span<const std::uint8_t> packet, const origin& from);
    static void tcp_sink(void* user, std::span<const std::uint8_t> packet);
    int send_bytes(const origin& to, std::span<const std::uint8_t> bytes);
    int reply(const origin& to, std::int32_t id, msg_type type);
    void count_out(std::int32_t id, int n, bool sim_data);
    bool link_of(std::int32_t id, origin& out);
    void run_repeats();
    int fail(const std::string& text);
    void note(const std::string& text);

    peer_config cfg_;
    std::string error_;
    int udp_fd_ = -1;
    int listen_fd_ = -1;
    int udp_port_ = 0;
    int tcp_port_ = 0;
    int next_conn_ = 1;
    int dropped_ = 0;
    std::vector<conn> conns_;
    std::vector<pending> pending_;
    std::vector<watcher> watches_;
    std::vector<peer_event> events_;
    std::size_t first_unconsumed_ = 0;
    std::map<std::int32_t, peer_channel> channels_;
    std::function<std::int64_t()> clock_;
    const origin* tcp_origin_ = nullptr; // source of the packets tcp_sink is handed
};

// The event as one line: "<time> udp 127.0.0.1:30000 id=5001 type=1 seq=5001 len=32 sig=ok",
// then " arg=N" when arg is not 1, " data=<hex>" when there is a payload, " dup" for a
// duplicate.
std::string peer_event_line(const peer_event& e);

// Type names used by the program: simdata keepalive poweron off reset reboot disable
// enable netcheck query reply singleport. Unknown: -1 / nullptr.
int peer_type_by_name(std::string_view name);
const char* peer_type_name(int type);

// Hex text without separators; parse accepts "-" for no bytes. false on bad text.
std::string peer_hex(std::span<const std::uint8_t> bytes);
bool peer_parse_hex(std::string_view text, std::vector<std::uint8_t>& out);

} // namespace zel
