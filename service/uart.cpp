// SIM ports: the slot's device /dev/zel<N>. Server bytes go to the card in
// pieces of at most 5 bytes, a command's data held back until the card
// acknowledges the header; card bytes are collected until the line has been
// quiet for the read quiet (T_READ_QUIET) and then handed to the relay. What
// the bytes mean (held data, procedure bytes, PPS) is decided by the T=0 link
// (t0_link.cpp); this file does the port's I/O and keeps its timers.
#include "service/uart.h"

#include "runtime/app.h"
#include "runtime/fixed_path.h"
#include "runtime/log.h"
#include "runtime/timer.h"
#include "service/cli.h"
#include "service/cli_relay.h"
#include "service/timings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zel {
namespace {

// The port never waits for its device: not to open it (a serial line without
// carrier), not to read it (another reader may have taken the bytes a report
// announced), not to write it (a full device keeps the piece for the next
// write step).
inline constexpr int PORT_OPEN_FLAGS = O_RDWR | O_NOCTTY | O_NONBLOCK;

port_hooks g_hooks{};

// Timer handlers.
// The read quiet after the last byte read: hands the batch to process_uart_data.
void data_readed(uart* u);
// Every write step while the relay holds bytes for the card: writes the next piece.
void handle_uart_write(uart* u);
// Re-sends an unanswered default PPS request.
void pps_no_response(uart* u);

void pps_no_response_cb(void* user) {
    pps_no_response(static_cast<uart*>(user));
}
void write_data_cb(void* user) {
    write_data(static_cast<uart*>(user));
}
void data_readed_cb(void* user) {
    data_readed(static_cast<uart*>(user));
}
void handle_uart_write_cb(void* user) {
    handle_uart_write(static_cast<uart*>(user));
}

// One write to the device, which never waits: the count it took, 0 when it
// took nothing (its buffer full), -1 when it failed. What went out is
// counted for the status file.
ssize_t put_card(const uart* u, const std::uint8_t* bytes, std::size_t n) {
    const ssize_t w = ::write(u->fd, bytes, n);
    if (w > 0 && u->channel != nullptr)
        u->channel->stats.card_out_bytes += static_cast<std::uint64_t>(w);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return w;
}

// Keeps bytes the device refused, behind any kept before, for the write
// step, which is armed if it is not. Bytes beyond the room are lost, as with
// a failed write (only a device refusing everything for more than a second
// gets there: the PPS re-sends).
void keep_left(uart* u, const std::uint8_t* bytes, std::size_t n) {
    const std::size_t room = u->tx_left.size() - u->tx_left_len;
    n = std::min(n, room);
    std::memcpy(u->tx_left.data() + u->tx_left_len, bytes, n);
    u->tx_left_len = static_cast<std::uint8_t>(u->tx_left_len + n);
    if (u->tx_left_len != 0 && u->handle_uart_write.firing == nullptr)
        timer_start(&u->handle_uart_write);
}

// Writes what the device refused before: true when nothing is left. A write
// that fails for another reason loses it, as any failed write.
bool write_left(uart* u) {
    if (u->tx_left_len == 0)
        return true;
    const ssize_t w = put_card(u, u->tx_left.data(), u->tx_left_len);
    const std::size_t took = w < 0 ? u->tx_left_len : static_cast<std::size_t>(w);
    std::memmove(u->tx_left.data(), u->tx_left.data() + took, u->tx_left_len - took);
    u->tx_left_len = static_cast<std::uint8_t>(u->tx_left_len - took);
    return u->tx_left_len == 0;
}

// Writes bytes to the card, after any it refused before. What the device
// refuses now (its buffer full) is kept and written by the next write step;
// a write that fails otherwise is neither detected nor repeated.
void write_card(uart* u, const std::uint8_t* bytes, std::size_t n) {
    if (!write_left(u)) {
        keep_left(u, bytes, n);
        return;
    }
    const ssize_t w = put_card(u, bytes, n);
    if (w >= 0 && static_cast<std::size_t>(w) < n)
        keep_left(u, bytes + w, n - static_cast<std::size_t>(w));
}

// An error or hang-up reported by the device: logged once until the device
// is seen healthy again. poll gives no cause; a read of a hung-up terminal
// fails with EIO, so that is the text logged when no read said otherwise.
void note_failure(uart* u, int err) {
    if (u->hung_up != 0)
        return;
    u->hung_up = 1;
    errno = err;
    ZEL_SYSERR_AS("uart_callback");
}

// Takes the descriptor out of the poll set, which would otherwise report it
// ready on every turn, and checks it again a second later.
void park(uart* u) {
    if (u->unwatched == 0) {
        app_unwatch_fd(u->fd, u, uart_callback);
        u->unwatched = 1;
    }
    timer_start(&u->watch_again);
}

// Bytes came: the hand-over waits for the read quiet from now.
void push_quiet(uart* u) {
    u->read_us = timer_now_us();
    timer_start(&u->data_readed);
}

// Reads what the device holds into rx_buf: the count read, 0 at end of file
// or with rx_buf full, -1 on failure. With restart, bytes read push the
// hand-over back (a batch ends after the read quiet); without, they were
// announced by an edge that already did.
ssize_t read_rx(uart* u, bool restart = true) {
    // A full rx_buf asks for 0 bytes: the rest waits in the device until
    // data_readed has handed the batch on.
    const auto room = static_cast<std::size_t>(UART_RX_SIZE - u->rx_len);
    const ssize_t n = ::read(u->fd, u->rx_buf.data() + u->rx_len, room);
    if (n > 0) {
        u->rx_len += static_cast<int>(n);
        if (u->channel != nullptr)
            u->channel->stats.card_in_bytes += static_cast<std::uint64_t>(n);
        if (restart)
            push_quiet(u);
    }
    return n;
}

// Bytes came (an edge report): they stay in the device, and the hand-over,
// pushed back, reads them all at once when the line has been quiet.
void note_input(uart* u) {
    u->rx_owed = 1;
    push_quiet(u);
}

// The slot's device path, under the root prefix when there is one; 0 or -1.
int port_path(int index, char (&path)[FIXED_PATH_MAX]) {
    char dev[32];
    std::snprintf(dev, sizeof dev, PATH_SIM_PORT_FMT, index);
    return fixed_path(dev, path, sizeof path);
}

// The number shown for the port: its channel's id, the slot number before
// the channel exists.
int port_id(const uart* u) {
    return u->channel != nullptr ? u->channel->id : u->index;
}

// A device still failing a second after it first did has gone (a simulator
// or a driver that went away, an adapter pulled out): its descriptor is
// closed and the path tried once a second from now on.
void port_lost(uart* u) {
    ::close(u->fd);
    u->fd = -1;
    u->tx_left_len = 0; // refused by the device that went away: not for the next one
    char path[FIXED_PATH_MAX] = "";
    port_path(u->index, path);
    ZEL_LOG("cli%d %s lost, reopening it once a second", port_id(u), path);
}

// The path opened again: the port is served as a new one and its card goes
// through the reset sequence of start-up, unless its channel is switched off
// (decided above, through the came_back hook).
void port_back(uart* u, int fd) {
    u->fd = fd;
    u->hung_up = 0;
    app_watch_fd_edges(u->fd, POLLIN, u, uart_callback);
    u->unwatched = 0;
    char path[FIXED_PATH_MAX] = "";
    port_path(u->index, path);
    ZEL_LOG("cli%d %s reopened", port_id(u), path);
    if (u->channel != nullptr && g_hooks.came_back != nullptr)
        g_hooks.came_back(u->channel);
}

// Opens the port's path afresh: it may now name another device than the one
// that went away. As at start-up, neither the open nor later reads and
// writes wait. Tried again a second later when it fails.
void reopen_port(uart* u) {
    char path[FIXED_PATH_MAX];
    int fd = -1;
    if (port_path(u->index, path) >= 0)
        fd = ::open(path, PORT_OPEN_FLAGS);
    if (fd >= 0) {
        port_back(u, fd);
        return;
    }
    timer_start(&u->watch_again);
}

// One check a second while parked. A quiet device is watched again. One that
// still reports an error or hang-up stays out while a read still gets input
// from it (it is served until the input runs out); without input it has
// gone, and its path is reopened. A closed port tries its path again.
void watch_again(uart* u) {
    if (u->fd < 0) {
        reopen_port(u);
        return;
    }
    pollfd p{u->fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 0);
    const bool failed = n < 0 || (p.revents & ~(POLLIN | POLLPRI)) != 0;
    if (failed) {
        const bool readable = n > 0 && (p.revents & (POLLIN | POLLPRI)) != 0;
        if (u->rx_len >= UART_RX_SIZE) {
            // No room to read: whether input waits is seen at the next check.
            timer_start(&u->watch_again);
            return;
        }
        if (!readable || read_rx(u) <= 0) {
            port_lost(u);
            reopen_port(u);
            return;
        }
    } else {
        u->hung_up = 0;
    }
    app_watch_fd_edges(u->fd, POLLIN, u, uart_callback);
    u->unwatched = 0;
}

void watch_again_cb(void* user) {
    watch_again(static_cast<uart*>(user));
}

// The card ended the held command: its data part is dropped from to_sim, so
// the write step goes on with whatever the server sent after it.
void end_command(uart* u) {
    timer_stop(&u->write_data);
    const int dropped = std::min(t0_end_command(u->t0), card_bytes_waiting(u->channel));
    for (int i = 0; i < dropped; ++i)
        card_byte_next(u->channel);
}

// Takes the next bytes for the card from the relay, as many as one piece
// holds: the count taken.
std::size_t take_for_card(cli* c, std::array<std::uint8_t, UART_CHUNK_MAX>& out) {
    const int n = std::min(card_bytes_waiting(c), UART_CHUNK_MAX);
    for (int i = 0; i < n; ++i)
        out[static_cast<std::size_t>(i)] = card_byte_next(c);
    return static_cast<std::size_t>(n);
}

} // namespace

void uart_set_hooks(const port_hooks& hooks) {
    g_hooks = hooks;
}

uart* uart_create(int index) {
    auto* u = static_cast<uart*>(std::calloc(1, sizeof(uart)));
    if (u == nullptr) {
        ZEL_SYSERR();
        return nullptr;
    }
    u->index = index;
    char path[FIXED_PATH_MAX];
    port_path(index, path);
    ZEL_LOG("open %s", path);
    u->fd = ::open(path, PORT_OPEN_FLAGS);
    if (u->fd < 0) {
        ZEL_LOG("open /dev/zelx: %m");
        std::free(u);
        return nullptr;
    }
    timer_setup(&u->pps_no_response, timing_ms(T_PPS_RESEND), u, pps_no_response_cb,
                "pps_no_response");
    timer_setup(&u->write_data, timing_ms(T_HELD_DATA), u, write_data_cb, "write_data");
    timer_setup(&u->data_readed, timing_ms(T_READ_QUIET), u, data_readed_cb, "data_readed");
    timer_setup(&u->handle_uart_write, timing_ms(T_WRITE_STEP), u, handle_uart_write_cb,
                "handle_uart_write");
    timer_setup(&u->watch_again, timing_ms(T_PORT_RECHECK), u, watch_again_cb, "watch_again");
    app_watch_fd_edges(u->fd, POLLIN, u, uart_callback);
    return u;
}

void uart_destroy(uart* u) {
    if (u == nullptr)
        return;
    for (timer* t : {&u->pps_no_response, &u->write_data, &u->handle_uart_write, &u->data_readed,
                     &u->watch_again})
        timer_teardown(t);
    if (u->fd >= 0) {
        app_unwatch_fd(u->fd, u, uart_callback);
        ::close(u->fd);
    }
    std::free(u);
}

namespace {

// Reads the port after a report of its events. restart: bytes read push the
// hand-over back (seen for the first time). once: the report will not come
// again while the state lasts (an edge), so a device reporting an error or
// hang-up is parked even while input still comes: it would not be looked at
// again otherwise; and bytes a full rx_buf leaves in the device are owed.
// Kept out of line: its two callers would each carry a copy.
[[gnu::noinline]] void serve_port(uart* u, int events, bool restart, bool once) {
    if ((events & POLLIN) != 0) {
        const bool full = u->rx_len >= UART_RX_SIZE;
        if (full && u->unwatched == 0) {
            if (once) {
                // Not reported again: read as a batch of their own after this one.
                u->rx_owed = 1;
                return;
            }
            // The rest waits in the device, which stays readable: out of the poll
            // set until data_readed has taken the batch, or the loop would turn
            // without sleeping.
            app_unwatch_fd(u->fd, u, uart_callback);
            u->rx_paused = 1;
            return;
        }
        const ssize_t n = read_rx(u, restart);
        if (n > 0) {
            if ((events & POLLERR) == 0)
                u->hung_up = 0;
            // A read that filled rx_buf may have left bytes in the device, which
            // a report that does not come again leaves unannounced.
            if (once && u->rx_len >= UART_RX_SIZE)
                u->rx_owed = 1;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Nothing there: another reader took what the report announced.
            return;
        } else {
            // End of file or a failed read on a readable device: it has hung up
            // and would be reported readable on every turn.
            if (!full && !(n < 0 && errno == EINTR)) {
                note_failure(u, n < 0 ? errno : EIO);
                park(u);
            }
            return;
        }
    }
    if ((events & POLLERR) != 0) {
        note_failure(u, EIO);
        // With input still coming the port is served; an error or hang-up
        // without input would be reported again at once, for ever.
        if ((events & POLLIN) == 0 || once)
            park(u);
    }
}

// Reads the bytes owed, when the quiet has ended: one read, which finds
// nothing should the device have been emptied meanwhile (another reader).
// A read that fills rx_buf leaves the rest owed again.
void take_owed(uart* u) {
    u->rx_owed = 0;
    if (u->unwatched != 0)
        return;
    serve_port(u, POLLIN, false, true);
}

} // namespace

void uart_callback(void* user, int events, int /*fd*/) {
    auto* u = static_cast<uart*>(user);
    const input_report kind = app_input_report();
    if (kind == input_report::edge && events == POLLIN) {
        note_input(u);
        return;
    }
    // Bytes edges announced are read now with the rest; their quiet runs on.
    const bool owed = u->rx_owed != 0;
    u->rx_owed = 0;
    serve_port(u, events, !owed, kind != input_report::level);
}

namespace {

void data_readed(uart* u) {
    // The batch ended when the quiet was due, however late the loop came to it.
    const std::int64_t ended_us = u->read_us + std::int64_t{u->data_readed.period_ms} * 1000;
    if (u->rx_owed != 0 && u->rx_len < UART_RX_SIZE)
        take_owed(u);
    if (u->rx_len == 0)
        return; // the device failed, or another reader took its bytes
    // Bytes a full rx_buf left in the device, which no edge announces again:
    // they are read as a batch of their own.
    const bool more = u->rx_owed != 0;
    process_uart_data(u, {u->rx_buf.data(), static_cast<std::size_t>(u->rx_len)}, ended_us);
    u->rx_buf.fill(0);
    u->rx_len = 0;
    if (u->rx_paused != 0) {
        u->rx_paused = 0;
        app_watch_fd_edges(u->fd, POLLIN, u, uart_callback);
    }
    if (more)
        note_input(u);
}

} // namespace

void process_uart_data(uart* u, std::span<const std::uint8_t> bytes, std::int64_t ended_us) {
    cli* c = u->channel;
    uart_trace(c != nullptr ? c->id : u->index, bytes, "uart read");
    if (c == nullptr)
        return;
    const t0_answer a = t0_read(u->t0, bytes);
    if (a.release)
        write_data(u);
    if (!a.relay)
        return;
    if (a.ends_command)
        end_command(u);
    const std::span<const std::uint8_t> relayed = bytes.subspan(a.skip, a.count);
    relay_from_card(c, relayed, ended_us);
    timer_stop(&u->pps_no_response); // the card has answered
    if (a.atr) {
        stats_note_atr(c->stats, relayed);
        if (g_hooks.card_answered != nullptr)
            g_hooks.card_answered(c);
    }
}

namespace {

// Ends a write step: the next comes a step later while anything is left to
// write. With nothing left the step stops here rather than waking once more
// only to find to_sim empty; uart_write_soon does what that last step did
// when the next bytes come.
void step_done(uart* u) {
    if (u->tx_left_len == 0 && u->t0.awaiting_ack == 0 &&
        (u->channel == nullptr || card_bytes_waiting(u->channel) == 0)) {
        u->drained_ms = timer_now_ms();
        return;
    }
    timer_start(&u->handle_uart_write);
}

void handle_uart_write(uart* u) {
    // What the device refused last time is this step's piece.
    if (u->tx_left_len != 0) {
        write_left(u);
        step_done(u);
        return;
    }
    // Nothing is written while a command's data is held back.
    if (u->t0.awaiting_ack != 0) {
        timer_start(&u->handle_uart_write);
        return;
    }
    cli* c = u->channel;
    if (c == nullptr)
        return;
    const int waiting = card_bytes_waiting(c);
    if (waiting == 0) {
        t0_forget_command(u->t0); // everything the server sent is written
        return;
    }
    std::array<std::uint8_t, UART_CHUNK_MAX> taken{};
    const std::size_t n = take_for_card(c, taken);
    const t0_piece piece = t0_cut(u->t0, c->pps_state, {taken.data(), n}, waiting);
    if (piece.holds)
        timer_start(&u->write_data);
    uart_trace(c->id, piece.span(), "handle uart write");
    write_card(u, piece.bytes.data(), piece.len);
    if (piece.pps_request) {
        timer_start(&u->pps_no_response);
        u->pps_retries = PPS_RESENDS;
    }
    step_done(u);
}

} // namespace

void uart_write_soon(uart* u, std::int64_t since_us) {
    // A step that found to_sim empty would have ended the command then (see
    // handle_uart_write): bytes coming a whole step or more after the last
    // write begin a new command.
    if (u->handle_uart_write.firing == nullptr &&
        since_us / 1000 - u->drained_ms >= u->handle_uart_write.period_ms)
        t0_forget_command(u->t0);
    timer_start_since(&u->handle_uart_write, 1, since_us);
}

void write_data(uart* u) {
    timer_stop(&u->write_data); // run on an acknowledgement too: the wait is over
    u->t0.awaiting_ack = 0;
    cli* c = u->channel;
    if (c == nullptr)
        return;
    std::array<std::uint8_t, UART_CHUNK_MAX> chunk{};
    const std::size_t n = take_for_card(c, chunk);
    if (n == 0)
        return;
    t0_data_sent(u->t0, static_cast<int>(n));
    const std::span<const std::uint8_t> piece{chunk.data(), n};
    uart_trace(c->id, piece, "write data");
    write_card(u, piece.data(), piece.size());
}

namespace {

void pps_no_response(uart* u) {
    if (u->pps_retries != 0)
        write_card(u, PPS_DEFAULT_REQUEST.data(), PPS_DEFAULT_REQUEST.size());
    --u->pps_retries;
    if (u->pps_retries > 0)
        timer_start(&u->pps_no_response);
}

} // namespace

void uart_trace(int id, std::span<const std::uint8_t> bytes, const char* label) {
    if (g_settings.debug_level == 0)
        return;
    std::printf("cli%d %s: ", id, label);
    for (auto b : bytes)
        std::printf("%02x ", b);
    std::puts("\n\n"); // one line of two line feeds: the trace ends with three
    // The exit hook closes standard output before the C library would flush it.
    std::fflush(stdout);
}

} // namespace zel
