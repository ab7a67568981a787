// zel_vpcd_card: a virtual card for a vpcd reader, answering from the
// project's card model (sim/card.h) of slot N, for the tests of the
// simulator's PC/SC reader slots. It connects to vpcd on HOST:PORT (again
// every 100 ms while vpcd is not there or after vpcd closed the connection)
// and answers vpcd's requests: the ATR of the card of slot N, and each command
// APDU as one T=0 exchange with the card model, run on a clock of its own.
//
//   zel_vpcd_card --port PORT [--host HOST] [--slot N] [--mute | --apdu]
//
// --mute: the card answers the ATR request but never a command, as a card
// that hangs.
// --apdu: the card answers at APDU level, as a card in T=1 (or behind a reader
// that collects the response itself) does: a command that sends data and
// leaves a response waiting (9F xx or 61 xx) is answered with that response
// and its status word at once (SELECT returns the file's description, RUN GSM
// ALGORITHM its SRES and Kc, each with 90 00). It also takes the class 00 for
// the model's class A0, and an ISO SELECT (00 A4 with any P1 P2) as the GSM
// SELECT of that file id.
// Runs until SIGTERM or SIGINT.
#include "peer/vpcd.h"
#include "proto/t0_ins.h"
#include "runtime/version.h"
#include "sim/card.h"
#include "sim/tool_args.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool is_sw1(std::uint8_t b) {
    return b != 0x60 && ((b & 0xF0) == 0x60 || (b & 0xF0) == 0x90);
}

// One command APDU as a T=0 exchange with the card model; empty when the card
// does not finish its answer.
std::vector<std::uint8_t> exchange(zel::sim_card& card, std::int64_t& now,
                                   std::span<const std::uint8_t> apdu) {
    if (apdu.size() < 4) {
        return {0x67, 0x00};
    }
    std::vector<std::uint8_t> header(apdu.begin(), apdu.begin() + 4);
    header.push_back(apdu.size() > 4 ? apdu[4] : 0);
    std::vector<std::uint8_t> data;
    int le = 0;
    if (apdu.size() > 5) {
        const std::size_t lc = apdu[4];
        data.assign(apdu.begin() + 5,
                    apdu.begin() + 5 + static_cast<std::ptrdiff_t>(std::min(lc, apdu.size() - 5)));
    } else if (apdu.size() == 5 && zel::t0_direction(apdu[0], apdu[1]) == zel::t0_dir::from_card) {
        le = apdu[4] == 0 ? 256 : apdu[4];
    }
    const std::uint8_t ins = header[1];
    for (const std::uint8_t b : header) {
        card.receive(b, now);
    }
    std::vector<std::uint8_t> got;
    std::size_t i = 0;
    std::vector<std::uint8_t> resp;
    enum { procedure, data_in, sw2 } state = procedure;
    std::uint8_t sw1 = 0;
    bool data_sent = false;
    for (int rounds = 0; rounds < 100000; ++rounds) {
        if (i == got.size()) {
            const std::int64_t due = card.next_output_ms();
            if (due < 0) {
                return {};
            }
            now = std::max(now, due);
            card.take_output(now, got);
            continue;
        }
        const std::uint8_t b = got[i++];
        switch (state) {
        case procedure:
            if (b == 0x60) {
                continue;
            }
            if (is_sw1(b)) {
                sw1 = b;
                state = sw2;
            } else if (b == ins && !data.empty() && !data_sent) {
                for (const std::uint8_t d : data) {
                    card.receive(d, now);
                }
                data_sent = true;
            } else if (b == ins && le > 0) {
                state = data_in;
            } else {
                return {};
            }
            continue;
        case data_in:
            resp.push_back(b);
            if (static_cast<int>(resp.size()) == le) {
                state = procedure;
            }
            continue;
        case sw2:
            resp.push_back(sw1);
            resp.push_back(b);
            return resp;
        }
    }
    return {};
}

// One command APDU answered at APDU level (--apdu): the T=0 exchange, and
// the GET RESPONSE that a T=1 card does not need.
std::vector<std::uint8_t> apdu_exchange(zel::sim_card& card, std::int64_t& now,
                                        std::span<const std::uint8_t> apdu) {
    std::vector<std::uint8_t> cmd(apdu.begin(), apdu.end());
    if (cmd.size() >= 4 && cmd[0] == 0x00) {
        cmd[0] = zel::CARD_CLA_GSM;
        if (cmd[1] == zel::INS_SELECT) {
            cmd[2] = 0;
            cmd[3] = 0;
        }
    }
    std::vector<std::uint8_t> resp = exchange(card, now, cmd);
    if (cmd.size() > 5 && resp.size() == 2 && (resp[0] == 0x9F || resp[0] == 0x61)) {
        const std::uint8_t get_response[] = {zel::CARD_CLA_GSM, zel::INS_GET_RESPONSE, 0, 0,
                                             resp[1]};
        resp = exchange(card, now, get_response);
    }
    return resp;
}

int connect_to(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (zel::version_asked(argc, argv, "zel_vpcd_card"))
        return 0;
    std::string host = "127.0.0.1";
    int port = 0;
    int slot = 1;
    bool mute = false;
    bool apdu_level = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--host" && i + 1 < argc) {
            host = argv[++i];
        } else if (a == "--slot" && i + 1 < argc) {
            slot = std::atoi(argv[++i]);
        } else if (a == "--mute") {
            mute = true;
        } else if (a == "--apdu") {
            apdu_level = true;
        } else {
            std::fprintf(stderr, "usage: zel_vpcd_card --port PORT [--host HOST] [--slot N] "
                                 "[--mute | --apdu]\n");
            return 2;
        }
    }
    if (port < 1 || port > 65535 || slot < 1 || slot > 255) {
        std::fprintf(stderr, "zel_vpcd_card: bad port or slot\n");
        return 2;
    }
    const int stop_fd = zel::tool_stop_signals("zel_vpcd_card");
    if (stop_fd < 0) {
        return 1;
    }
    zel::sim_card card(slot);
    std::int64_t now = 0;
    int fd = -1;
    std::vector<std::uint8_t> in;
    for (;;) {
        if (fd < 0) {
            fd = connect_to(host, port);
            if (fd >= 0) {
                std::printf("connected\n");
                std::fflush(stdout);
                in.clear();
            }
        }
        pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, fd >= 0 ? 2 : 1, fd >= 0 ? -1 : 100) < 0 && errno != EINTR) {
            return 1;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if (fd < 0 || fds[1].revents == 0) {
            continue;
        }
        std::uint8_t buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            fd = -1;
            continue;
        }
        in.insert(in.end(), buf, buf + n);
        std::vector<zel::vpcd_message> msgs;
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(zel::vpcd_parse(in, msgs)));
        for (const auto& m : msgs) {
            std::vector<std::uint8_t> answer;
            bool answers = false;
            switch (m.kind) {
            case zel::vpcd_kind::power_off:
                card.set_power(false, now);
                break;
            case zel::vpcd_kind::power_on:
            case zel::vpcd_kind::reset:
                card.set_power(true, now);
                card.set_reset(false, now);
                card.set_reset(true, now);
                now += 100;
                {
                    std::vector<std::uint8_t> atr; // the card's ATR on its way: not for vpcd
                    card.take_output(now, atr);
                }
                break;
            case zel::vpcd_kind::atr:
                answer = zel::card_atr(slot);
                answers = true;
                break;
            case zel::vpcd_kind::apdu:
                if (mute) {
                    break;
                }
                answer = apdu_level ? apdu_exchange(card, now, m.bytes)
                                    : exchange(card, now, m.bytes);
                answers = true;
                break;
            case zel::vpcd_kind::unknown:
            case zel::vpcd_kind::empty:
                break;
            }
            if (answers && !send_all(fd, zel::vpcd_frame(answer))) {
                ::close(fd);
                fd = -1;
                break;
            }
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return 0;
}
