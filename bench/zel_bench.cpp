// zel_bench: the real service on the simulated appliance with 128 cards,
// against an in-process scheduling-server peer, and the figures it costs.
// Prints one figure a line (lines starting with # explain how each was
// taken). A figure that misses its target is printed like any other: this
// program fails only when it cannot run at all.
//
//   idle_cpu_percent         service CPU time per wall time with every card
//                            present and nothing to relay (keep-alives and the
//                            key-pad scan only), in percent of one core
//   idle_own_percent         the same less what the key scan's GPIO traffic alone
//                            costs (idle_gpio_probe_percent, a probe process)
//   wakeups_per_exchange     times the service slept and woke per card exchange
//   relay_cpu_us_per_packet  service CPU time per relayed SIM-data packet under
//                            a steady load on every channel
//   floor_cpu_us_per_packet  the same for zel_bench_floor, a loop that only
//                            receives the same datagrams and sends one back each
//   relay_floor_ratio        the two above divided
//   added_delay_median_ms,   what a card exchange takes at the server beyond the
//   added_delay_p99_ms       designed waits (30 ms write step, 30 ms read quiet,
//                            100 ms send quiet) and the card's own answer time
//   peak_rss_kib             the service's peak resident memory (VmHWM) after the load
//
// --slots beyond 128 (up to 512) runs one appliance and one service per 128
// slots, to show how the cost per packet moves with the number of channels.
//
// CPU times come from /proc/PID/schedstat (nanoseconds on the CPU), or from
// utime + stime in /proc/PID/stat where the kernel has no schedstat.
#include "bench_support.h"
#include "peer/peer.h"
#include "runtime/version.h"
#include "service/timings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace zel::bench;
// Slots of one simulated appliance and its service; more slots are served by
// further pairs.
constexpr int zel_slots_per_service = 128;

constexpr const char* USAGE =
    "Usage: zel_bench [--idle S] [--load S] [--warmup S] [--period MS] [--slots N]\n"
    "                 [--gpio S] [--gpio-single] [--bin DIR] [--keep]\n"
    "\n"
    "Runs zel_sim on a simulated appliance (zel_appliance) with N slots, all with a\n"
    "card (default 128), against an in-process scheduling-server peer, and prints\n"
    "one figure a line. Beyond 128 slots (at most 512) every 128 slots get an\n"
    "appliance and a service of their own (id bases 0 to 3), and the figures are\n"
    "their sums per packet (idle: per service):\n"
    "  idle_cpu_percent         service CPU per wall time, nothing to relay (S s, default 30)\n"
    "  idle_gpio_probe_percent  what the key scan's GPIO traffic alone costs against the\n"
    "                           simulated driver (nine reads every 20 ms, made by a probe\n"
    "                           process for S s, default 10; 0 leaves it out): all nine\n"
    "                           requests sent, the CPU given up once, then the nine\n"
    "                           replies taken, as the service does; --gpio-single: one\n"
    "                           request and its reply at a time (services before that)\n"
    "  idle_own_percent         idle_cpu_percent minus idle_gpio_probe_percent: the\n"
    "                           service's own share, the key scan's GPIO traffic apart\n"
    "  wakeups_per_exchange     the service's voluntary context switches per exchange\n"
    "                           answered, with the floor's for comparison (the\n"
    "                           involuntary ones are shown beside them)\n"
    "  relay_cpu_us_per_packet  service CPU per relayed SIM-data packet: every channel\n"
    "                           gets a STATUS command (A0 F2 00 00 16, 25-byte answer)\n"
    "                           every MS ms (default 500), measured over S s (default 30)\n"
    "                           after a warm-up (default 3 s)\n"
    "  floor_cpu_us_per_packet  the same traffic through zel_bench_floor, a minimal\n"
    "                           receive-and-send loop\n"
    "  relay_floor_ratio        relay / floor\n"
    "  added_delay_median_ms    exchange time at the server minus 160 ms of designed\n"
    "  added_delay_p99_ms       waits minus the card's own answer time\n"
    "  peak_rss_kib             VmHWM of the service after the load\n"
    "A relayed packet is one SIM-data packet carried in either direction (the\n"
    "command to the card, the answer to the server); their 20 ms UDP repeats are\n"
    "part of the cost, not of the count. Programs are taken from DIR (default: the\n"
    "directory of this program). --keep leaves the appliance root in /tmp.\n"
    "Exit status 0 whatever the figures; 1 when the benchmark cannot run.\n";

// STATUS of the current directory; the simulated card answers F2, 22 bytes
// of description and 90 00.
constexpr std::uint8_t STATUS_CMD[] = {0xA0, 0xF2, 0x00, 0x00, 0x16};
constexpr std::size_t STATUS_ANSWER_LEN = 25;
// The service's designed waits on the way of one exchange: the write step
// after a server packet, the read quiet after the card's last byte, the send
// quiet after the last queued byte.
constexpr std::int64_t DESIGNED_WAIT_US =
    std::int64_t{zel::timing_ms(zel::T_WRITE_STEP) + zel::timing_ms(zel::T_READ_QUIET) +
                 zel::timing_ms(zel::T_NET_WRITE)} *
    1000;
constexpr int START_TIMEOUT_MS = 60000;

struct options {
    int slots = 128;
    int idle_s = 30;
    int load_s = 30;
    int warmup_s = 3;
    int period_ms = 500;
    int gpio_s = 10;
    bool gpio_single = false;
    std::string bin;
    bool keep = false;
};

// ---- The card's own answer time, measured without the service ----------

// Sets one line of the simulated GPIO driver; 0 or -1.
int gpio_write(int fd, std::uint32_t line, std::uint8_t value) {
    std::uint8_t req[12] = {1, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        req[4 + i] = static_cast<std::uint8_t>(line >> (8 * i));
    req[8] = value;
    if (::send(fd, req, sizeof req, 0) != static_cast<ssize_t>(sizeof req))
        return -1;
    pollfd p{fd, POLLIN, 0};
    std::uint8_t reply[12];
    if (::poll(&p, 1, 2000) != 1 || ::recv(fd, reply, sizeof reply, 0) != 12)
        return -1;
    return reply[0] == 0 && reply[1] == 0 && reply[2] == 0 && reply[3] == 0 ? 0 : -1;
}

// Reads want bytes from the port; the time the last of them was read, or -1
// on timeout.
std::int64_t read_bytes(int fd, std::size_t want, int timeout_ms) {
    std::size_t got = 0;
    const std::int64_t end = now_us() + timeout_ms * 1000LL;
    std::uint8_t buf[256];
    while (got < want) {
        const std::int64_t left = end - now_us();
        if (left <= 0)
            return -1;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left / 1000) + 1) <= 0)
            continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    return now_us();
}

// Before the service starts, the benchmark itself plays the service for the
// last slot: powers the card, releases its reset, and times STATUS exchanges
// from the write of the command to the read of the answer's last byte. The
// median is the card's own share of every exchange the service relays.
// Microseconds, or -1 (why says why).
double card_answer_us(const std::string& root, int slot, int rounds, std::string& why) {
    const std::uint32_t group = std::uint32_t{0x10000000} << ((slot - 1) / 32);
    const std::uint32_t k = static_cast<std::uint32_t>((slot - 1) % 32 + 1);
    const std::uint32_t power_line = group + k;
    const std::uint32_t reset_line = group + 32 + k;

    const int gpio = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/dev/gpio", root.c_str());
    if (gpio < 0 || ::connect(gpio, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        why = "cannot reach the GPIO driver";
        if (gpio >= 0)
            ::close(gpio);
        return -1;
    }
    const std::string dev = root + "/dev/zel" + std::to_string(slot);
    const int port = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    std::vector<double> samples;
    if (port < 0) {
        why = "cannot open " + dev;
    } else if (gpio_write(gpio, power_line, 0) != 0 || gpio_write(gpio, reset_line, 1) != 0) {
        why = "GPIO writes failed";
    } else if (read_bytes(port, 13, 2000) < 0) {
        why = "no answer-to-reset";
    } else {
        for (int i = 0; i < rounds && g_stop == 0; ++i) {
            const std::int64_t t0 = now_us();
            if (::write(port, STATUS_CMD, sizeof STATUS_CMD) != sizeof STATUS_CMD)
                break;
            const std::int64_t t1 = read_bytes(port, STATUS_ANSWER_LEN, 1000);
            if (t1 < 0)
                break;
            samples.push_back(static_cast<double>(t1 - t0));
            ::usleep(3000);
        }
        if (samples.size() < static_cast<std::size_t>(rounds))
            why = "STATUS exchanges failed";
    }
    // The slot as the service expects to find it: reset asserted, power off.
    if (port >= 0) {
        gpio_write(gpio, reset_line, 0);
        gpio_write(gpio, power_line, 1);
        ::close(port);
    }
    ::close(gpio);
    if (samples.size() < static_cast<std::size_t>(rounds))
        return -1;
    return percentile(samples, 50);
}

// The key scan's traffic without the service: a probe process reads the nine
// key lines from the simulated GPIO driver every 20 ms for seconds s, as the
// service does: the nine requests, the CPU given up once, the nine replies
// (single: one request and its reply at a time). Its CPU time per wall time,
// in percent, or -1.
double gpio_probe_percent(const std::string& root, int seconds, bool single) {
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s/dev/gpio", root.c_str());
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ::_exit(1);
        timespec next{};
        ::clock_gettime(CLOCK_MONOTONIC, &next);
        for (;;) {
            for (std::uint8_t line = 201; line <= 209; ++line) {
                std::uint8_t req[12] = {0, 0, 0, 0, line, 0, 0, 0, 0xFF};
                std::uint8_t reply[12];
                if (::send(fd, req, sizeof req, 0) != 12 ||
                    (single && ::recv(fd, reply, sizeof reply, 0) != 12))
                    ::_exit(1);
            }
            if (!single) {
                ::sched_yield();
                for (int i = 0; i < 9; ++i) {
                    std::uint8_t reply[12];
                    if (::recv(fd, reply, sizeof reply, 0) != 12)
                        ::_exit(1);
                }
            }
            next.tv_nsec += 20000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }
    ::usleep(200000);
    const std::int64_t cpu0 = cpu_ns(pid);
    const std::int64_t t0 = now_us();
    for (int i = 0; i < seconds * 10 && g_stop == 0; ++i)
        ::usleep(100000);
    const std::int64_t cpu = cpu_ns(pid) - cpu0;
    const std::int64_t wall = now_us() - t0;
    int st = 0;
    const bool alive = ::waitpid(pid, &st, WNOHANG) == 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!alive || cpu0 < 0)
        return -1;
    return 100.0 * static_cast<double>(cpu) / (static_cast<double>(wall) * 1000.0);
}

// ---- Steady load ----------------------------------------------------------

struct load_result {
    std::int64_t cpu_ns = 0;
    std::int64_t wall_us = 0;
    long commands = 0;   // SIM-data packets sent to the channels (first copies)
    long answers = 0;    // exchanges answered (first answer packet)
    long unanswered = 0; // commands with no answer when the next was due
    long odd = 0;        // answers that were not the whole 25-byte STATUS answer
    long send_failures = 0;
    long wakeups = 0;   // voluntary context switches: the times the process slept and woke
    long preempted = 0; // involuntary context switches
    std::vector<double> rtt_us;
};

// Every channel gets STATUS every period_ms, the channels spread evenly over
// the period; after warmup_s, measured for load_s: pid's CPU time, commands
// sent and answers received in that window, and the round trip of each
// exchange answered in it.
// Channel ids of the benchmark: service k (0 to 3) has id base k, so its
// slots 1..128 are ids 1000 k + 1..128. Index of an id in 0..slots-1, or -1.
int chan_index(std::int32_t id, int slots) {
    const int slot = id % 1000;
    const int i = (id / 1000) * zel_slots_per_service + slot - 1;
    return id > 0 && slot >= 1 && slot <= zel_slots_per_service && i < slots ? i : -1;
}

std::int32_t chan_id(int index) {
    return (index / zel_slots_per_service) * 1000 + index % zel_slots_per_service + 1;
}

std::int64_t cpu_ns(const std::vector<pid_t>& pids) {
    std::int64_t sum = 0;
    for (pid_t pid : pids)
        sum += zel::bench::cpu_ns(pid);
    return sum;
}

long wakeups(const std::vector<pid_t>& pids, const char* field = "voluntary_ctxt_switches:") {
    long sum = 0;
    for (pid_t pid : pids)
        sum += status_kib(pid, field);
    return sum;
}

long preemptions(const std::vector<pid_t>& pids) {
    return wakeups(pids, "nonvoluntary_ctxt_switches:");
}

load_result run_load(zel::peer& p, const std::vector<pid_t>& pid, int channels, const options& o) {
    struct chan {
        std::int64_t due = 0;
        std::int64_t sent = 0;
        bool awaiting = false;
    };
    std::vector<chan> ch(static_cast<std::size_t>(channels));
    load_result r;
    bool in_window = false;
    const std::int64_t period = o.period_ms * 1000LL;
    const std::int64_t start = now_us();
    const std::int64_t w0 = start + o.warmup_s * 1000000LL;
    const std::int64_t w1 = w0 + o.load_s * 1000000LL;
    std::int64_t cpu0 = 0;
    long sw0 = 0;
    long pre0 = 0;
    std::int64_t t0 = 0;
    for (std::size_t i = 0; i < ch.size(); ++i)
        ch[i].due = start + period * static_cast<std::int64_t>(i) / channels;

    p.on_event = [&](const zel::peer_event& e) {
        const int i = chan_index(e.id, channels);
        if (e.type != static_cast<std::uint8_t>(zel::msg_type::MSG_SIM_DATA) || i < 0)
            return;
        chan& c = ch[static_cast<std::size_t>(i)];
        if (!c.awaiting)
            return; // the 20 ms repeat of an answer
        c.awaiting = false;
        if (!in_window)
            return;
        const std::int64_t now = now_us();
        ++r.answers;
        r.rtt_us.push_back(static_cast<double>(now - c.sent));
        if (e.payload.size() != STATUS_ANSWER_LEN || e.payload.front() != 0xF2)
            ++r.odd;
    };

    while (g_stop == 0) {
        std::int64_t now = now_us();
        if (!in_window && now >= w0) {
            cpu0 = cpu_ns(pid);
            sw0 = wakeups(pid);
            pre0 = preemptions(pid);
            t0 = now_us();
            in_window = true;
        }
        if (in_window && now >= w1) {
            r.cpu_ns = cpu_ns(pid) - cpu0;
            r.wakeups = wakeups(pid) - sw0;
            r.preempted = preemptions(pid) - pre0;
            r.wall_us = now_us() - t0;
            break;
        }
        std::int64_t next = in_window ? w1 : w0;
        for (std::size_t i = 0; i < ch.size(); ++i) {
            chan& c = ch[i];
            if (c.due <= now) {
                if (c.awaiting && in_window)
                    ++r.unanswered;
                if (p.send_sim_data(chan_id(static_cast<int>(i)), STATUS_CMD, true) < 0) {
                    ++r.send_failures;
                } else {
                    c.sent = now_us();
                    c.awaiting = true;
                    if (in_window)
                        ++r.commands;
                }
                c.due += period;
            }
            next = std::min(next, c.due);
        }
        now = now_us();
        p.step(next > now ? static_cast<int>((next - now + 999) / 1000) : 0);
    }
    p.on_event = nullptr;
    // Let the answers still on their way arrive before anything else is measured.
    p.run_for(400);
    return r;
}

void print_load_notes(const char* who, const load_result& r) {
    const double answers = r.answers > 0 ? static_cast<double>(r.answers) : NAN;
    figure("# %s: %ld commands and %ld answers in %.1f s, CPU %.3f s, %.1f wake-ups and %.1f "
           "involuntary switches per exchange; %ld unanswered, %ld odd answers, %ld failed sends",
           who, r.commands, r.answers, static_cast<double>(r.wall_us) / 1e6,
           static_cast<double>(r.cpu_ns) / 1e9, static_cast<double>(r.wakeups) / answers,
           static_cast<double>(r.preempted) / answers, r.unanswered, r.odd, r.send_failures);
}

double us_per_packet(const load_result& r) {
    const long packets = r.commands + r.answers;
    return packets > 0 ? static_cast<double>(r.cpu_ns) / 1000.0 / static_cast<double>(packets)
                       : NAN;
}

bool parse_options(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--help") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else if (a == "--gpio-single") {
            o.gpio_single = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--bin" && more) {
            o.bin = zel::bench::bin_dir(argv[++i]);
        } else if (more && (a == "--idle" || a == "--load" || a == "--warmup" || a == "--period" ||
                            a == "--slots" || a == "--gpio")) {
            const int v = std::atoi(argv[++i]);
            int& field = a == "--idle"     ? o.idle_s
                         : a == "--load"   ? o.load_s
                         : a == "--warmup" ? o.warmup_s
                         : a == "--period" ? o.period_ms
                         : a == "--gpio"   ? o.gpio_s
                                           : o.slots;
            field = v;
        } else {
            std::fprintf(stderr, "zel_bench: bad argument %s (see --help)\n", a.c_str());
            return false;
        }
    }
    if (o.slots < 1 || o.slots > 4 * zel_slots_per_service || o.idle_s < 1 || o.load_s < 1 ||
        o.warmup_s < 0 || o.period_ms < 250 || o.gpio_s < 0) {
        std::fputs("zel_bench: slots 1..512, periods of at least 250 ms, times of at least 1 s\n",
                   stderr);
        return false;
    }
    return true;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "zel_bench: %s\n", why.c_str());
    return 1;
}

int count_lines(const std::string& path) {
    const std::string s = slurp(path);
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// One simulated appliance with its service and, later, its floor program.
struct instance {
    std::string root;
    int lc_port = -1;
    int slots = 0;
    int id_base = 0;
    child appl;
    child sim;
};

int bench(const options& o, const std::string& root) {
    const std::string appliance_bin = o.bin + "/zel_appliance";
    const std::string sim_bin = o.bin + "/zel_sim";
    const std::string floor_bin = o.bin + "/zel_bench_floor";
    for (const auto& p : {appliance_bin, sim_bin, floor_bin})
        if (::access(p.c_str(), X_OK) != 0)
            return fail("missing program " + p);

    const int services = (o.slots + zel_slots_per_service - 1) / zel_slots_per_service;
    figure("# zel_bench: %d slots (%d service%s), load average %s", o.slots, services,
           services > 1 ? "s, each with its own simulated appliance" : "",
           slurp("/proc/loadavg").substr(0, 14).c_str());

    zel::peer_config cfg;
    cfg.udp_port = 0;
    cfg.tcp_port = 0;
    cfg.keep_events = false;
    cfg.stop_flag = &g_stop;
    zel::peer p(cfg);
    if (p.open() != 0)
        return fail("peer: " + p.error());

    std::vector<std::unique_ptr<instance>> inst;
    for (int k = 0; k < services; ++k) {
        auto in = std::make_unique<instance>();
        in->root = services > 1 ? root + "/" + std::to_string(k) : root;
        in->slots = std::min(zel_slots_per_service, o.slots - k * zel_slots_per_service);
        in->id_base = k;
        in->lc_port = free_udp_port();
        if (in->lc_port < 0)
            return fail("no free UDP port");
        std::filesystem::create_directories(in->root);
        std::vector<std::string> appl_args = {
            "--root",  in->root,
            "--slots", std::to_string(in->slots),
            "--set",   "ZEL_SVR=127.0.0.1:" + std::to_string(p.udp_port()),
            "--set",   "LC_PORT=" + std::to_string(in->lc_port)};
        if (k > 0) // the first service keeps the default id base 0: ids 1..128
            appl_args.insert(appl_args.end(), {"--set", "ZEL_ID=" + std::to_string(k)});
        if (!in->appl.start(appliance_bin, appl_args, {}, in->root, "appliance") ||
            !in->appl.wait_output("ready", 10000))
            return fail("the simulated appliance did not start: " + in->appl.err());
        inst.push_back(std::move(in));
    }
    instance& first = *inst.front();

    std::string why;
    const double card_us = card_answer_us(first.root, first.slots, 40, why);
    if (card_us < 0)
        figure("# card answer time could not be measured (%s); 25 ms assumed", why.c_str());
    const double card_share_us = card_us < 0 ? 25000.0 : card_us;
    figure("# card's own STATUS answer time (median of 40, measured without the service): %.2f ms",
           card_share_us / 1000.0);
    const double gpio_percent =
        o.gpio_s > 0 ? gpio_probe_percent(first.root, o.gpio_s, o.gpio_single) : -2;

    // Start-up: every card answered (its answer-to-reset came as SIM data) and
    // every channel sent its keep-alive.
    std::vector<char> keepalive(static_cast<std::size_t>(o.slots), 0);
    std::vector<char> atr(static_cast<std::size_t>(o.slots), 0);
    int fallbacks = 0;
    p.on_event = [&](const zel::peer_event& e) {
        const int i = chan_index(e.id, o.slots);
        if (i < 0 || !e.sig_ok)
            return;
        if (e.from_port != inst[static_cast<std::size_t>(i / zel_slots_per_service)]->lc_port)
            ++fallbacks;
        if (e.type == static_cast<std::uint8_t>(zel::msg_type::MSG_KEEPALIVE))
            keepalive[static_cast<std::size_t>(i)] = 1;
        if (e.type == static_cast<std::uint8_t>(zel::msg_type::MSG_SIM_DATA))
            atr[static_cast<std::size_t>(i)] = 1;
    };
    const std::int64_t started = now_us();
    std::vector<pid_t> sim_pids;
    for (auto& in : inst) {
        if (!in->sim.start(sim_bin, {}, {"ZEL_SIM_ROOT=" + in->root}, in->root, "zel_sim"))
            return fail("cannot start zel_sim");
        sim_pids.push_back(in->sim.pid());
    }
    const auto all_up = [&] {
        return std::count(keepalive.begin(), keepalive.end(), 1) == o.slots &&
               std::count(atr.begin(), atr.end(), 1) == o.slots;
    };
    const auto all_running = [&] {
        return std::all_of(inst.begin(), inst.end(), [](auto& in) { return in->sim.running(); });
    };
    while (!all_up() && g_stop == 0 && now_us() - started < START_TIMEOUT_MS * 1000LL &&
           all_running())
        p.step(50);
    if (!all_up())
        return fail("not every channel came up within 60 s (" +
                    std::to_string(std::count(keepalive.begin(), keepalive.end(), 1)) +
                    " keep-alives, " + std::to_string(std::count(atr.begin(), atr.end(), 1)) +
                    " answers-to-reset)\n" + first.sim.err().substr(0, 2000));
    figure("# all %d channels up %.1f s after start%s", o.slots,
           static_cast<double>(now_us() - started) / 1e6,
           fallbacks != 0 ? " (some fell back to one link per channel)" : "");
    p.on_event = nullptr;
    p.run_for(1000);

    // Idle: keep-alives (every 30 s) and the key-pad scan (every 20 ms) only.
    const std::int64_t idle_cpu0 = cpu_ns(sim_pids);
    const long idle_sw0 = wakeups(sim_pids);
    const long idle_pre0 = preemptions(sim_pids);
    const std::int64_t idle_t0 = now_us();
    p.run_for(o.idle_s * 1000);
    const std::int64_t idle_cpu = cpu_ns(sim_pids) - idle_cpu0;
    const std::int64_t idle_wall = now_us() - idle_t0;
    const long idle_sw = wakeups(sim_pids) - idle_sw0;
    const long idle_pre = preemptions(sim_pids) - idle_pre0;
    if (g_stop != 0)
        return fail("interrupted");
    // Per service: with several services, their mean.
    const double idle_percent = 100.0 * static_cast<double>(idle_cpu) /
                                (static_cast<double>(idle_wall) * 1000.0) / services;
    figure("idle_cpu_percent %.3f (target < 0.5; %d cards present, %.1f s, %.1f wake-ups and "
           "%.1f involuntary switches a second%s)",
           idle_percent, first.slots, static_cast<double>(idle_wall) / 1e6,
           static_cast<double>(idle_sw) * 1e6 / static_cast<double>(idle_wall) / services,
           static_cast<double>(idle_pre) * 1e6 / static_cast<double>(idle_wall) / services,
           services > 1 ? "; per service" : "");
    if (gpio_percent >= 0) {
        figure("idle_gpio_probe_percent %.3f (the key scan's nine GPIO reads every 20 ms against "
               "the simulated driver, alone, %s, %d s)",
               gpio_percent, o.gpio_single ? "one at a time" : "batched", o.gpio_s);
        // What the service costs beyond the key scan's GPIO traffic: its keep-alives, its
        // loop and its timers. The two figures come from different windows of a shared
        // machine, so a small difference is within their noise.
        figure("idle_own_percent %.3f (target <= 0.15; idle_cpu_percent minus "
               "idle_gpio_probe_percent)",
               idle_percent - gpio_percent);
    } else if (gpio_percent == -1) {
        figure("# the GPIO probe could not run");
    }

    // Steady load through the service.
    std::vector<int> log_lines;
    for (auto& in : inst)
        log_lines.push_back(count_lines(in->sim.err_path()));
    const load_result relay = run_load(p, sim_pids, o.slots, o);
    if (g_stop != 0)
        return fail("interrupted");
    long peak_rss = 0;
    int new_log_lines = 0;
    for (std::size_t k = 0; k < inst.size(); ++k) {
        peak_rss = std::max(peak_rss, status_kib(inst[k]->sim.pid(), "VmHWM:"));
        new_log_lines += count_lines(inst[k]->sim.err_path()) - log_lines[k];
    }
    int sim_status = 0;
    for (auto& in : inst) {
        const int st = in->sim.stop(SIGTERM, 5000);
        if (st != 0)
            sim_status = st;
    }

    // The same load through the floor: one floor program per service.
    std::vector<std::unique_ptr<child>> floors;
    std::vector<pid_t> floor_pids;
    for (auto& in : inst) {
        auto fl = std::make_unique<child>();
        if (!fl->start(floor_bin,
                       {"--peer", std::to_string(p.udp_port()), "--channels",
                        std::to_string(in->slots), "--id-base", std::to_string(in->id_base),
                        "--key", cfg.key},
                       {}, in->root, "floor") ||
            !fl->wait_output("ready", 5000))
            return fail("the floor program did not start: " + fl->err());
        floor_pids.push_back(fl->pid());
        floors.push_back(std::move(fl));
        // Take this floor's greetings before the next one sends its own: several
        // floors' keep-alives at once overflow the peer's receive buffer.
        p.run_for(100);
    }
    p.run_for(300);
    const load_result floor = run_load(p, floor_pids, o.slots, o);
    for (auto& fl : floors)
        fl->stop(SIGTERM, 2000);
    if (g_stop != 0)
        return fail("interrupted");

    const double relay_us = us_per_packet(relay);
    const double floor_us = us_per_packet(floor);
    figure("# load: every channel one STATUS every %d ms (UDP, sent twice 20 ms apart as the "
           "server does); a packet is a command or an answer, repeats not counted",
           o.period_ms);
    print_load_notes("service", relay);
    print_load_notes("floor", floor);
    if (new_log_lines != 0)
        figure("# the service wrote %d log lines during the load", new_log_lines);
    const auto per_exchange = [](const load_result& r) {
        return r.answers > 0 ? static_cast<double>(r.wakeups) / static_cast<double>(r.answers)
                             : NAN;
    };
    // The idle loop's wake-ups go on under the load: mostly the key scan's nine GPIO round
    // trips to the simulated driver every 20 ms, each a sleep and a wake-up of its own.
    const double idle_per_exchange =
        relay.answers > 0
            ? static_cast<double>(idle_sw) / static_cast<double>(idle_wall) *
                  static_cast<double>(relay.wall_us) / static_cast<double>(relay.answers)
            : NAN;
    figure("wakeups_per_exchange %.2f (target <= 4; includes the idle share, %.2f; the floor's "
           "%.2f; voluntary context switches of the services per exchange answered)",
           per_exchange(relay), idle_per_exchange, per_exchange(floor));
    figure("relay_cpu_us_per_packet %.2f (includes the idle share, %.2f)", relay_us,
           relay.commands + relay.answers > 0
               ? static_cast<double>(idle_cpu) / static_cast<double>(idle_wall) *
                     static_cast<double>(relay.wall_us) / 1000.0 /
                     static_cast<double>(relay.commands + relay.answers)
               : NAN);
    figure("floor_cpu_us_per_packet %.2f", floor_us);
    figure("relay_floor_ratio %.2f (target < 3)", relay_us / floor_us);

    std::vector<double> added;
    added.reserve(relay.rtt_us.size());
    for (double rtt : relay.rtt_us)
        added.push_back((rtt - static_cast<double>(DESIGNED_WAIT_US) - card_share_us) / 1000.0);
    figure("# added delay: round trip at the server minus 160 ms minus the card's %.2f ms, "
           "%zu exchanges; lowest %.2f ms, highest %.2f ms",
           card_share_us / 1000.0, added.size(),
           added.empty() ? NAN : *std::min_element(added.begin(), added.end()),
           added.empty() ? NAN : *std::max_element(added.begin(), added.end()));
    figure("added_delay_median_ms %.2f (target < 1)", percentile(added, 50));
    figure("added_delay_p99_ms %.2f (target < 5)", percentile(added, 99));
    figure("peak_rss_kib %ld (target < 4096, x86-64; %d channels%s, after the load)", peak_rss,
           first.slots, services > 1 ? " in the largest service" : "");
    if (sim_status != 0)
        figure("# zel_sim ended with status %d on SIGTERM", sim_status);
    for (auto& in : inst)
        in->appl.stop(SIGTERM, 3000);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (zel::version_asked(argc, argv, "zel_bench"))
        return 0;
    options o;
    if (!parse_options(argc, argv, o))
        return 1;
    if (o.bin.empty())
        o.bin = self_dir();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/zel_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        return fail(std::string("mkdtemp: ") + std::strerror(errno));
    const std::string root = tmpl;
    const int rc = bench(o, root);
    if (o.keep) {
        std::fprintf(stderr, "zel_bench: root kept in %s\n", root.c_str());
    } else {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return rc;
}
