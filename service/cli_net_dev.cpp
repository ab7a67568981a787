// The link to the scheduling server: creation, name resolution, the UDP
// greeting, sending with its failure budget, local-port changes, TCP
// reconnects and the fall-back from one shared link to one link per channel.
#include "service/cli_net_dev.h"

#include "runtime/app.h"
#include "runtime/fixed_path.h"
#include "runtime/log.h"
#include "runtime/log_limit.h"
#include "runtime/net_utils.h"
#include "runtime/sockaddr.h"
#include "runtime/timer.h"
#include "service/cli.h"
#include "service/timings.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

namespace zel {
namespace {

constexpr int HOSTS_LINES = 10;
constexpr int HOSTS_LINE_BUF = 128;
constexpr std::size_t ADDR_WORD_MAX = 45;
constexpr std::size_t NAME_WORD_MAX = 95;

int system_resolver(const char* host, char (&addr)[46]);
resolver_fn g_resolver = system_resolver;
link_hooks g_hooks{};
// Set while a UDP link tries again to resolve a name that was not found:
// the lookup's own failure lines were written by the first try.
bool g_lookup_quiet = false;

void came_up(net_dev* link, link_event why) {
    if (g_hooks.came_up != nullptr)
        g_hooks.came_up(link, why);
}

void watchdog_cb(void* user) {
    net_dev_change_local_port(static_cast<net_dev*>(user));
}
void reconnect_cb(void* user) {
    net_dev_tcp_reconnect(static_cast<net_dev*>(user));
}
void resolve_cb(void* user) {
    fixed_server(static_cast<net_dev*>(user));
}
void tcp_join_cb(void* user) {
    if (g_hooks.tcp_join != nullptr)
        g_hooks.tcp_join(static_cast<net_dev*>(user));
}
void single_port_fallback(net_dev* shared);
void fallback_cb(void* user) {
    single_port_fallback(static_cast<net_dev*>(user));
}

int owner_index(const net_dev* link) {
    return link->owner != nullptr ? link->owner->index : 0;
}

// Splits a line of the hosts file into its first two words; false when a
// word is missing or longer than its limit.
bool hosts_words(const char* line, char (&addr)[46], char (&name)[96]) {
    const char* p = line;
    char* outs[2] = {addr, name};
    const std::size_t limits[2] = {ADDR_WORD_MAX, NAME_WORD_MAX};
    for (int w = 0; w < 2; ++w) {
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        std::size_t n = 0;
        while (p[n] != '\0' && !std::isspace(static_cast<unsigned char>(p[n])))
            ++n;
        if (n == 0 || n > limits[w])
            return false;
        std::memcpy(outs[w], p, n);
        outs[w][n] = '\0';
        p += n;
    }
    return true;
}

int system_resolver(const char* host, char (&addr)[46]) {
    const hostent* he = ::gethostbyname(host);
    if (he == nullptr) {
        if (!g_lookup_quiet)
            ZEL_LOG("gethostbyname error for host %s:%m", host);
        return -1;
    }
    if (he->h_addrtype != AF_INET && he->h_addrtype != AF_INET6) {
        if (!g_lookup_quiet)
            ZEL_LOG("unknown address type:%s", host);
        return -1;
    }
    if (he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr)
        return -1;
    if (::inet_ntop(he->h_addrtype, he->h_addr_list[0], addr, sizeof addr) == nullptr)
        return -1;
    return 0;
}

} // namespace

namespace {

// The line a failed connect writes, with errno's text; it names the function
// that starts the connect, wherever the failure is found.
void connect_failed(const net_dev* link) {
    const int err = errno;
    char addr[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &link->server_addr.sin_addr, addr, sizeof addr);
    errno = err;
    ZEL_LOG_AS("net_dev_tcp_reconnect", "net_dev cannot connect to %s:%d: %m\n", addr,
               static_cast<int>(ntohs(link->server_addr.sin_port)));
}

void connect_done(void* user, int events, int fd);

// Closes a socket whose connect is under way, if there is one.
void abandon_connect(net_dev* link) {
    if (link->connect_fd < 0)
        return;
    app_unwatch_fd(link->connect_fd, link, connect_done);
    ::close(link->connect_fd);
    link->connect_fd = -1;
}

// The connect under way succeeded: the socket becomes the link's.
int connected(net_dev* link) {
    const int fd = link->connect_fd;
    app_unwatch_fd(fd, link, connect_done);
    link->connect_fd = -1;
    timer_stop(&link->reconnect_timer);
    link->fd = fd;
    ++link->stats.tcp_connects;
    frame_carry_reset(link->carry);
    timer_stop(&link->tcp_join);
    app_watch_fd(fd, POLLIN, link, g_hooks.tcp_readable);
    came_up(link, link_event::connected);
    return 0;
}

// The socket of the connect under way became writable, or failed.
void connect_done(void* user, int events, int fd) {
    auto* link = static_cast<net_dev*>(user);
    if (fd != link->connect_fd || (events & (POLLOUT | POLLERR)) == 0)
        return;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err == 0 && (events & POLLOUT) != 0) {
        connected(link);
        return;
    }
    errno = err != 0 ? err : ECONNREFUSED;
    connect_failed(link);
    abandon_connect(link);
    // The next try comes a reconnect period after this one started: the
    // timer armed then is still running.
    if (link->reconnect_timer.firing == nullptr)
        timer_start(&link->reconnect_timer, 1);
}

} // namespace

void net_dev_destroy(net_dev* link) {
    if (link == nullptr)
        return;
    timer_teardown(&link->watchdog);
    timer_teardown(&link->reconnect_timer);
    timer_teardown(&link->resolve_timer);
    timer_teardown(&link->tcp_join);
    if (link->single_port != 0)
        timer_teardown(&link->single_port_timer);
    std::free(link->server);
    std::free(link);
}

void net_dev_close(net_dev* link) {
    abandon_connect(link);
    if (link->fd < 0)
        return;
    app_unwatch_fd(link->fd, link, link->tcp != 0 ? g_hooks.tcp_readable : g_hooks.udp_readable);
    ::close(link->fd);
    link->fd = -1;
}

void net_dev_set_hooks(const link_hooks& hooks) {
    g_hooks = hooks;
}

void cli_seal(sealed_packet& out, const cli* c, msg_type type, std::uint32_t seq,
              std::span<const std::uint8_t> payload) {
    seal_args a{};
    a.id = c->id;
    a.key = c->key != nullptr ? c->key : "";
    a.type = type;
    a.seq = seq;
    a.payload = payload;
    a.tcp = c->link != nullptr && c->link->tcp != 0;
    a.cipher = link_cipher();
    seal_packet(out, a);
}

void close_tcp_links() {
    for (int i = 1; i <= MAX_CHANNELS; ++i) {
        cli* c = channel_by_index(i);
        if (c == nullptr || c->link == nullptr)
            continue;
        if (c->link->tcp != 0)
            net_dev_close(c->link);
    }
}

void net_dev_set_resolver(resolver_fn fn) {
    g_resolver = fn != nullptr ? fn : system_resolver;
}

int next_local_port(const net_dev* link, int port) {
    port += LOCAL_PORT_STEP;
    if (port > LOCAL_PORT_MAX)
        port = g_settings.base_local_port + owner_index(link);
    return port;
}

net_dev* net_dev_create(const char* server, int tcp, int single_port, cli* owner) {
    auto* link = static_cast<net_dev*>(std::calloc(1, sizeof(net_dev)));
    if (link == nullptr) {
        ZEL_SYSERR();
        return nullptr;
    }
    link->tcp = tcp;
    link->fd = -1;
    link->connect_fd = -1;
    link->server = ::strdup(server != nullptr ? server : "");
    link->owner = owner;
    link->single_port = single_port;
    link->local_port = g_settings.base_local_port + owner_index(link);
    timer_setup(&link->watchdog, timing_ms(T_LINK_WATCHDOG), link, watchdog_cb,
                "net_dev_change_local_port");
    timer_setup(&link->reconnect_timer, timing_ms(T_TCP_RECONNECT), link, reconnect_cb,
                "net_dev_tcp_reconnect");
    timer_setup(&link->resolve_timer, RESOLVE_RETRY_MS, link, resolve_cb, "fixed_server");
    timer_setup(&link->tcp_join, TCP_JOIN_MS, link, tcp_join_cb, "net_dev_tcp_join");
    if (single_port != 0)
        timer_setup(&link->single_port_timer, timing_ms(T_SINGLE_PORT_CHECK), link, fallback_cb,
                    "single_port_check_timeout");
    if (link->server == nullptr) {
        ZEL_SYSERR();
        net_dev_destroy(link);
        return nullptr;
    }

    if (tcp != 0) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(static_cast<std::uint16_t>(link->local_port));
        link->fd = tcp_bind(&any, sizeof any);
        if (link->fd < 0) {
            ZEL_LOG("tcp sock failed!: %m");
            timer_start(&link->reconnect_timer, 1);
        }
        return link;
    }

    link->fd = socket_init(static_cast<std::uint16_t>(link->local_port));
    if (link->fd < 0) {
        ZEL_LOG("listen sock failed!: %m");
        net_dev_destroy(link);
        return nullptr;
    }
    // Datagrams may wait for a wake-up the loop makes anyway while it is busy:
    // each carries its arrival, and the card's write step counts from that.
    app_watch_fd_coalesced(link->fd, POLLIN, link, g_hooks.udp_readable);
    return link;
}

void net_dev_start(net_dev* link) {
    if (link->tcp != 0)
        net_dev_tcp_reconnect(link);
    else
        fixed_server(link);
}

int local_hosts(const char* host, char (&addr)[46]) {
    char path[FIXED_PATH_MAX];
    FILE* f = nullptr;
    if (fixed_path(PATH_HOSTS, path, sizeof path) >= 0)
        f = std::fopen(path, "r");
    if (f == nullptr) {
        if (!g_lookup_quiet)
            ZEL_SYSERR();
        return -1;
    }
    char line[HOSTS_LINE_BUF];
    int found = -1;
    for (int i = 0; i < HOSTS_LINES && std::fgets(line, sizeof line, f) != nullptr; ++i) {
        char a[46];
        char name[96];
        if (hosts_words(line, a, name) && std::strcmp(name, host) == 0) {
            std::memcpy(addr, a, sizeof a);
            found = 0;
            break;
        }
    }
    std::fclose(f);
    return found;
}

void fixed_server(net_dev* link) {
    // Host and optional port: "host" or "host:port" (port in any C base).
    // A text that does not fit, or a port above 65535 (which would wrap to
    // another port), is a server that cannot be resolved.
    char host[256];
    if (std::snprintf(host, sizeof host, "%s", link->server) >= static_cast<int>(sizeof host)) {
        errno = ENAMETOOLONG;
        ZEL_LOG("dns name error:%m");
        return;
    }
    unsigned long port = link->tcp != 0 ? SERVER_PORT_TCP : SERVER_PORT_UDP;
    if (char* colon = std::strchr(host, ':'); colon != nullptr) {
        *colon = '\0';
        port = std::strtoul(colon + 1, nullptr, 0);
    }
    if (port > PORT_MAX || (link_cipher() != nullptr && port + CIPHER_PORT_OFFSET > PORT_MAX)) {
        errno = ERANGE;
        ZEL_LOG("dns name error:%m");
        return;
    }
    if (link_cipher() != nullptr)
        port += CIPHER_PORT_OFFSET;

    char addr[46] = {};
    g_lookup_quiet = link->resolve_failing != 0;
    const bool found = local_hosts(host, addr) == 0 || g_resolver(host, addr) == 0;
    g_lookup_quiet = false;
    if (!found) {
        if (link->resolve_failing == 0)
            ZEL_LOG("dns name error:%m");
        // A name not found now may be found later (a name server or network
        // not up yet, the hosts file written late, no descriptor left for the
        // lookup): a UDP link, which has no other occasion to resolve, tries
        // again. A TCP link resolves anew at every reconnect.
        if (link->tcp == 0) {
            link->resolve_failing = 1;
            timer_start(&link->resolve_timer, 1);
        }
        return;
    }
    link->resolve_failing = 0;
    ZEL_LOG("server ip: %s:%d", addr, static_cast<int>(port));

    sockaddr_in sa{};
    const socklen_t cap = 128;
    if (parse_inet_addr(addr, &sa, &cap) != 0)
        return;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    link->server_addr = sa;
    link->server_addr_len = sizeof sa;

    if (link->tcp != 0)
        return;
    came_up(link, link_event::greeted);
}

int transmit(cli* c, const sealed_packet& p, tx_sender sender) {
    static constexpr const char* names[] = {"keepAlive", "send_uart_msg", "sim_state_report",
                                            "network_checking", "svr_single_port_version_check"};
    const char* who = names[static_cast<int>(sender)];
    net_dev* link = c->link;
    if (link == nullptr)
        return TX_FAILED;
    const auto len = static_cast<std::size_t>(p.len);

    if (link->tcp != 0) {
        if (link->fd < 0)
            return TX_ENDED;
        const ssize_t n = ::send(link->fd, p.bytes.data(), len, MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(len))
            return TX_SENT;
        // A partly sent packet would leave the stream out of step: treat it as a failure
        // and start a clean connection.
        if (n >= 0)
            errno = EAGAIN;
        ZEL_LOG_AS(who, "id:%d,send error:%m", c->index);
        net_dev_close(link);
        timer_start(&link->reconnect_timer, 1);
        return TX_FAILED;
    }

    const udp_send sent = link_send_udp(link, {p.bytes.data(), len});
    if (sent != udp_send::sent) {
        // Answers to the server's packets fail as often as it asks: one line a
        // second per channel and sender.
        static log_limit failed_log[2][MAX_CHANNELS + 1];
        const int at = c->index >= 0 && c->index <= MAX_CHANNELS ? c->index : 0;
        switch (sender) {
        case tx_sender::send_uart_msg:
        case tx_sender::sim_state_report:
            ZEL_LOG_LIMITED_AS(failed_log[0][at], who, "channel%d Send uart msg: %m", c->index);
            break;
        case tx_sender::network_checking:
            ZEL_SYSERR_LIMITED_AS(failed_log[1][at], "network_checking");
            break;
        default:
            break;
        }
        if (sent == udp_send::budget_spent) {
            net_dev_change_local_port(link);
            return TX_ENDED;
        }
        return TX_FAILED;
    }
    return TX_SENT;
}

udp_send link_send_udp(net_dev* link, std::span<const std::uint8_t> bytes) {
    const ssize_t n = ::sendto(link->fd, bytes.data(), bytes.size(), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&link->server_addr),
                               static_cast<socklen_t>(link->server_addr_len));
    if (n >= 0) {
        link->send_budget = SEND_BUDGET;
        return udp_send::sent;
    }
    // While a port change runs, its own keep-alives may fail: they do not ask
    // for another change.
    if (--link->send_budget <= 0 && link->changing_port == 0)
        return udp_send::budget_spent;
    return udp_send::failed;
}

void net_dev_change_local_port(net_dev* link) {
    ZEL_LOG("net_dev change local port");
    ++link->stats.port_changes;
    if (link->tcp != 0) {
        net_dev_close(link);
        timer_start(&link->reconnect_timer, 1);
        return;
    }
    net_dev_close(link);
    link->local_port = next_local_port(link, link->local_port);
    link->fd = socket_init(static_cast<std::uint16_t>(link->local_port));
    if (link->fd < 0) {
        ZEL_LOG("listen sock failed!: %m");
        if (g_hooks.bind_failed != nullptr)
            g_hooks.bind_failed();
        return;
    }
    app_watch_fd_coalesced(link->fd, POLLIN, link, g_hooks.udp_readable);
    link->changing_port = 1;
    link->send_budget = SEND_BUDGET;
    came_up(link, link_event::port_changed);
    link->changing_port = 0;
    link->send_budget = SEND_BUDGET;
}

int net_dev_tcp_reconnect(net_dev* link) {
    if (link->connect_fd >= 0) {
        // The last connect found no answer within the reconnect period (a
        // server whose accept queue is full drops the handshake, and the
        // kernel would go on trying for minutes): it is given up, and this
        // reconnect starts afresh from the next port.
        errno = ETIMEDOUT;
        connect_failed(link);
    }
    net_dev_close(link);
    timer_stop(&link->reconnect_timer);
    link->local_port = next_local_port(link, link->local_port);

    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<std::uint16_t>(link->local_port));
    const int fd = tcp_bind(&any, sizeof any);
    if (fd < 0) {
        ZEL_LOG("tcp sock failed!: %m");
        timer_start(&link->reconnect_timer, 1);
        return -1;
    }
    fixed_server(link);
    // The connect never holds the loop: it is started here and finished by
    // the loop when the socket becomes writable (connect_done). Until then
    // the link counts as closed (fd -1) and what is handed to it is not sent.
    // The reconnect timer bounds the attempt to one reconnect period.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        ZEL_SYSERR();
        ::close(fd);
        timer_start(&link->reconnect_timer, 1);
        return -1;
    }
    link->connect_fd = fd;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&link->server_addr), sizeof(sockaddr_in)) ==
        0)
        return connected(link);
    if (errno != EINPROGRESS) {
        connect_failed(link);
        abandon_connect(link);
        timer_start(&link->reconnect_timer, 1);
        return -1;
    }
    app_watch_fd(fd, POLLIN | POLLOUT, link, connect_done);
    timer_start(&link->reconnect_timer, 1);
    return 0;
}

namespace {

void single_port_fallback(net_dev* shared) {
    net_dev_close(shared);
    for (int i = 1; i <= MAX_CHANNELS; ++i) {
        cli* c = channel_by_index(i);
        if (c == nullptr)
            continue;
        net_dev* own = net_dev_create(shared->server, shared->tcp, 0, c);
        c->link = own;
        if (own == nullptr) {
            // Without a link of its own the channel stays silent until the service restarts.
            ZEL_LOG("cli%d has no link to the server", c->index);
            continue;
        }
        net_dev_start(own);
    }
    net_dev_destroy(shared);
}

} // namespace

} // namespace zel
