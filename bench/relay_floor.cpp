// zel_bench_floor: the cheapest possible relay of the benchmark's traffic, the
// floor the service's cost per packet is compared with. One UDP socket, one
// poll loop: every datagram received is answered with one datagram of the
// size the service sends for the benchmark's command (a SIM-data packet with
// the card's 25-byte STATUS answer), sealed once at start-up. No timers, no
// card, no signature work per packet.
//
// Usage: zel_bench_floor --peer PORT [--channels N] [--id-base B] [--key KEY]
// Greets the peer at 127.0.0.1:PORT with one signed keep-alive per channel id
// 1000 B + 1..N (so the peer sends each channel's traffic here), prints "ready", then
// serves until SIGTERM or SIGINT.
#include "proto/cli_packet.h"
#include "runtime/version.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// What the simulated card answers to STATUS (A0 F2 00 00 16): the INS byte,
// the 22 bytes of the directory's description and 90 00.
constexpr std::size_t ANSWER_LEN = 25;

volatile std::sig_atomic_t g_stop = 0;

void on_stop(int) {
    g_stop = 1;
}

std::int32_t id_of(const std::uint8_t* p) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[4]) | static_cast<std::uint32_t>(p[5]) << 8 |
        static_cast<std::uint32_t>(p[6]) << 16 | static_cast<std::uint32_t>(p[7]) << 24);
}

} // namespace

int main(int argc, char** argv) {
    if (zel::version_asked(argc, argv, "zel_bench_floor"))
        return 0;
    int peer_port = 0;
    int channels = 128;
    int id_base = 0;
    const char* key = ZEL_DEFAULT_CHANNEL_KEY;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (std::strcmp(argv[i], "--peer") == 0 && more) {
            peer_port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--channels") == 0 && more) {
            channels = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--id-base") == 0 && more) {
            id_base = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--key") == 0 && more) {
            key = argv[++i];
        } else {
            const bool help = std::strcmp(argv[i], "--help") == 0;
            std::fputs(
                "Usage: zel_bench_floor --peer PORT [--channels N] [--id-base B] [--key KEY]\n",
                help ? stdout : stderr);
            return help ? 0 : 1;
        }
    }
    if (peer_port <= 0 || channels < 1 || channels > 128 || id_base < 0 || id_base > 9) {
        std::fputs("zel_bench_floor: --peer PORT is required; 1 to 128 channels, id base 0 to 9\n",
                   stderr);
        return 1;
    }
    std::signal(SIGTERM, on_stop);
    std::signal(SIGINT, on_stop);

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("zel_bench_floor: bind");
        return 1;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(static_cast<std::uint16_t>(peer_port));

    // One sealed answer per channel id, made before the loop starts.
    std::array<std::uint8_t, ANSWER_LEN> answer{0xF2};
    answer[ANSWER_LEN - 2] = 0x90;
    std::vector<zel::sealed_packet> sealed(static_cast<std::size_t>(channels) + 1);
    for (int id = 1; id <= channels; ++id) {
        zel::seal_args a{};
        a.id = id + 1000 * id_base;
        a.key = key;
        a.type = zel::msg_type::MSG_KEEPALIVE;
        a.seq = static_cast<std::uint32_t>(a.id);
        zel::sealed_packet hello{};
        zel::seal_packet(hello, a);
        ::sendto(fd, hello.bytes.data(), static_cast<std::size_t>(hello.len), 0,
                 reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        a.type = zel::msg_type::MSG_SIM_DATA;
        a.seq = 1;
        a.payload = answer;
        zel::seal_packet(sealed[static_cast<std::size_t>(id)], a);
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);

    // The loop being measured: wait, receive one datagram, send one back.
    std::array<std::uint8_t, 512> buf;
    while (g_stop == 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < zel::HEADER_LEN)
            continue;
        const std::int32_t id = id_of(buf.data()) - 1000 * id_base;
        if (id < 1 || id > channels)
            continue;
        const zel::sealed_packet& out = sealed[static_cast<std::size_t>(id)];
        ::sendto(fd, out.bytes.data(), static_cast<std::size_t>(out.len), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&from), from_len);
    }
    ::close(fd);
    return 0;
}
