// zel_soak: the real service on the simulated appliance with 128 cards under
// the benchmark's steady load for a number of minutes, against an in-process
// scheduling-server peer. Every 30 s it prints the service's resident memory,
// its descriptors and the exchanges left unanswered so far; at the end their
// growth. Figures only: it fails only when it cannot run.
#include "bench_support.h"
#include "peer/peer.h"
#include "runtime/version.h"

#include <dirent.h>
#include <filesystem>

namespace {

using namespace zel::bench;

constexpr const char* USAGE =
    "Usage: zel_soak [MINUTES] [--slots N] [--period MS] [--every S] [--bin DIR] [--keep]\n"
    "\n"
    "Runs zel_sim on a simulated appliance (zel_appliance) with N slots, all with a\n"
    "card (default 128), against an in-process scheduling-server peer, for MINUTES\n"
    "(default 10) under the benchmark's load: every channel gets a STATUS command\n"
    "(A0 F2 00 00 16, 25-byte answer) every MS ms (default 500), sent twice 20 ms\n"
    "apart as the server does. Every S s (default 30) it prints one line:\n"
    "  soak T s: rss_kib R fds F exchanges E unanswered U cpu_percent C log_lines L\n"
    "with the service's VmRSS, its open descriptors, the exchanges made and those\n"
    "left unanswered (no answer when the next command was due) since the load\n"
    "began, its CPU share in the last interval and the log lines it wrote. At the\n"
    "end, one figure a line:\n"
    "  soak_rss_growth_kib, soak_fd_growth   last sample minus the first one taken\n"
    "                                        after the first interval (start-up and\n"
    "                                        first-use allocations left out), and\n"
    "                                        minus the sample at the start of the load\n"
    "  soak_unanswered                       unanswered exchanges of all made\n"
    "  soak_peak_rss_kib                     VmHWM at the end\n"
    "Programs are taken from DIR (default: the directory of this program). --keep\n"
    "leaves the appliance root in /tmp. Exit status 0 whatever the figures; 1 when\n"
    "the soak cannot run.\n";

// Bounds the wait in all_up for every channel to come up; the failure message there states 60 s as
// fixed text, so the two must be changed together.
constexpr int START_TIMEOUT_MS = 60000;
constexpr std::uint8_t STATUS_CMD[] = {0xA0, 0xF2, 0x00, 0x00, 0x16};

// Defaults match those given in USAGE; parse_options rejects values outside its ranges after all
// arguments are read.
struct options {
    double minutes = 10;
    int slots = 128;
    int period_ms = 500;
    int every_s = 30;
    std::string bin;
    bool keep = false;
};

// One reading of zel_sim: t_s is seconds since the load began, and fds is -1 when the descriptor
// directory could not be read.
struct sample {
    double t_s = 0;
    long rss_kib = 0;
    int fds = 0;
};

// Counts the entries of /proc/PID/fd, skipping the dot entries, so the result is the number of
// open descriptors; -1 when the directory cannot be opened, for instance once the process is gone.
int count_fds(pid_t pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n;
}

// Reads the whole file on every call and counts newline characters, so a last line without a
// newline is not counted.
int count_lines(const std::string& path) {
    const std::string s = slurp(path);
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

int fail(const std::string& why) {
    std::fprintf(stderr, "zel_soak: %s\n", why.c_str());
    return 1;
}

// A flag that takes a value is matched only when another argument follows; otherwise it falls
// through to the bad-argument branch. atoi gives 0 for non-numeric text, which the range check
// then rejects for all three numeric flags.
bool parse_options(int argc, char** argv, options& o) {
    bool have_minutes = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        // --help prints the usage and exits with 0 wherever it appears, even after arguments
        // already read.
        if (a == "--help") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--bin" && more) {
            o.bin = zel::bench::bin_dir(argv[++i]);
        } else if (more && (a == "--slots" || a == "--period" || a == "--every")) {
            const int v = std::atoi(argv[++i]);
            (a == "--slots" ? o.slots : a == "--period" ? o.period_ms : o.every_s) = v;
        } else if (!have_minutes && !a.empty() && a[0] != '-') {
            char* end = nullptr;
            o.minutes = std::strtod(a.c_str(), &end);
            // Text with trailing characters, such as "5x", leaves end on the 'x'; minutes becomes
            // -1, which the range check below rejects.
            if (end == a.c_str() || *end != '\0')
                o.minutes = -1;
            have_minutes = true;
        } else {
            std::fprintf(stderr, "zel_soak: bad argument %s (see --help)\n", a.c_str());
            return false;
        }
    }
    if (o.minutes <= 0 || o.slots < 1 || o.slots > 128 || o.period_ms < 250 || o.every_s < 1) {
        std::fputs("zel_soak: minutes above 0, slots 1..128, a period of at least 250 ms, "
                   "samples at least 1 s apart\n",
                   stderr);
        return false;
    }
    return true;
}

// Waits until every channel's card answered (its answer-to-reset came as SIM
// data) and every channel sent its keep-alive.
bool all_up(zel::peer& p, child& sim, int slots, std::string& why) {
    // Both vectors have one extra element so a channel id indexes them directly; element 0 stays
    // unused and is skipped by the counts.
    std::vector<char> keepalive(static_cast<std::size_t>(slots) + 1, 0);
    std::vector<char> atr(static_cast<std::size_t>(slots) + 1, 0);
    // The handler captures these local vectors by reference, which is why it is cleared before
    // all_up returns.
    p.on_event = [&](const zel::peer_event& e) {
        if (e.id < 1 || e.id > slots || !e.sig_ok)
            return;
        if (e.type == static_cast<std::uint8_t>(zel::msg_type::MSG_KEEPALIVE))
            keepalive[static_cast<std::size_t>(e.id)] = 1;
        if (e.type == static_cast<std::uint8_t>(zel::msg_type::MSG_SIM_DATA))
            atr[static_cast<std::size_t>(e.id)] = 1;
    };
    const auto up = [&] {
        return std::count(keepalive.begin() + 1, keepalive.end(), 1) == slots &&
               std::count(atr.begin() + 1, atr.end(), 1) == slots;
    };
    const std::int64_t started = now_us();
    // Polls in 50 ms steps until everything is up, a stop is requested, the timeout passes or
    // zel_sim exits. up() is checked again afterwards because any of these can end the loop.
    while (!up() && g_stop == 0 && now_us() - started < START_TIMEOUT_MS * 1000LL && sim.running())
        p.step(50);
    p.on_event = nullptr;
    if (up())
        return true;
    why = "not every channel came up within 60 s (" +
          std::to_string(std::count(keepalive.begin() + 1, keepalive.end(), 1)) + " keep-alives, " +
          std::to_string(std::count(atr.begin() + 1, atr.end(), 1)) + " answers-to-reset)\n" +
          sim.err().substr(0, 2000);
    return false;
}

// Starts the appliance and then zel_sim against the in-process peer. It waits for every channel,
// then drives the staggered STATUS load, sampling on a fixed grid. It drains late answers, prints
// the growth figures and stops both children, zel_sim first.
int soak(const options& o, const std::string& root) {
    const std::string appliance_bin = o.bin + "/zel_appliance";
    const std::string sim_bin = o.bin + "/zel_sim";
    for (const auto& prog : {appliance_bin, sim_bin})
        if (::access(prog.c_str(), X_OK) != 0)
            return fail("missing program " + prog);

    zel::peer_config cfg;
    // Port 0 lets the peer pick its ports; the UDP port it actually got is then passed to the
    // appliance through ZEL_SVR.
    cfg.udp_port = 0;
    cfg.tcp_port = 0;
    cfg.keep_events = false;
    cfg.stop_flag = &g_stop;
    zel::peer p(cfg);
    if (p.open() != 0)
        return fail("peer: " + p.error());
    const int lc_port = free_udp_port();
    if (lc_port < 0)
        return fail("no free UDP port");

    child appl;
    // The appliance must print "ready" within 10 s before zel_sim is started, so zel_sim finds the
    // appliance root populated.
    if (!appl.start(appliance_bin,
                    {"--root", root, "--slots", std::to_string(o.slots), "--set",
                     "ZEL_SVR=127.0.0.1:" + std::to_string(p.udp_port()), "--set",
                     "LC_PORT=" + std::to_string(lc_port)},
                    {}, root, "appliance") ||
        !appl.wait_output("ready", 10000))
        return fail("the simulated appliance did not start: " + appl.err());
    child sim;
    if (!sim.start(sim_bin, {}, {"ZEL_SIM_ROOT=" + root}, root, "zel_sim"))
        return fail("cannot start zel_sim");
    std::string why;
    if (!all_up(p, sim, o.slots, why))
        return fail(why);
    p.run_for(1000);
    figure("# zel_soak: %d channels, one STATUS each every %d ms, %.1f minutes, a sample every "
           "%d s; load average %s",
           o.slots, o.period_ms, o.minutes, o.every_s,
           slurp("/proc/loadavg").substr(0, 14).c_str());

    // due is the absolute time in microseconds of the channel's next command. awaiting is set when
    // a command is sent and cleared by any SIM data from that channel.
    struct chan {
        std::int64_t due = 0;
        bool awaiting = false;
    };
    std::vector<chan> ch(static_cast<std::size_t>(o.slots));
    long exchanges = 0;
    long unanswered = 0;
    long failed_sends = 0;
    p.on_event = [&](const zel::peer_event& e) {
        if (e.type != static_cast<std::uint8_t>(zel::msg_type::MSG_SIM_DATA) || e.id < 1 ||
            e.id > o.slots)
            return;
        ch[static_cast<std::size_t>(e.id - 1)].awaiting = false; // repeats find it cleared
    };

    const std::int64_t period = o.period_ms * 1000LL;
    const std::int64_t start = now_us();
    const std::int64_t end = start + static_cast<std::int64_t>(o.minutes * 60e6);
    // Spreads the first commands evenly over one period; with 128 slots and 500 ms, channel i
    // starts i*3906 µs in, and channel 127 starts 496093 µs in. Multiplying before dividing keeps
    // the fraction.
    for (std::size_t i = 0; i < ch.size(); ++i)
        ch[i].due = start + period * static_cast<std::int64_t>(i) / o.slots;
    // Lines already in zel_sim's error log are taken as the base, so log_lines counts only lines
    // written since the load began.
    const int log_base = count_lines(sim.err_path());
    std::vector<sample> samples;
    // The first sample is taken right at the start of the load; it becomes "first" in the closing
    // figures.
    std::int64_t next_sample = start;
    std::int64_t cpu_prev = cpu_ns(sim.pid());
    std::int64_t t_prev = start;
    const auto take_sample = [&](std::int64_t now) {
        const std::int64_t cpu = cpu_ns(sim.pid());
        const sample s{static_cast<double>(now - start) / 1e6, status_kib(sim.pid(), "VmRSS:"),
                       count_fds(sim.pid())};
        // CPU nanoseconds over wall microseconds times 1000 gives the share of one core; 150 ms of
        // CPU in 30 s gives 0.5. It is 0 when no time has passed.
        const double cpu_percent = now > t_prev ? 100.0 * static_cast<double>(cpu - cpu_prev) /
                                                      (static_cast<double>(now - t_prev) * 1000.0)
                                                : 0.0;
        figure("soak %.0f s: rss_kib %ld fds %d exchanges %ld unanswered %ld cpu_percent %.2f "
               "log_lines %d",
               s.t_s, s.rss_kib, s.fds, exchanges, unanswered, cpu_percent,
               count_lines(sim.err_path()) - log_base);
        samples.push_back(s);
        cpu_prev = cpu;
        t_prev = now;
    };

    while (g_stop == 0 && sim.running()) {
        std::int64_t now = now_us();
        if (now >= end)
            break; // the last sample follows, once the answers under way are in
        if (now >= next_sample) {
            take_sample(now);
            // next_sample advances from its own previous value, not from now, so samples stay on a
            // fixed grid even when a pass runs late.
            next_sample += o.every_s * 1000000LL;
        }
        std::int64_t next = std::min(end, next_sample);
        for (std::size_t i = 0; i < ch.size(); ++i) {
            chan& c = ch[i];
            if (c.due <= now) {
                // A channel still awaiting when its next command is due counts its previous
                // exchange as unanswered; the new send then sets awaiting again.
                if (c.awaiting)
                    ++unanswered;
                // A failed send is counted apart and is not an exchange.
                if (p.send_sim_data(static_cast<std::int32_t>(i + 1), STATUS_CMD, true) < 0) {
                    ++failed_sends;
                } else {
                    c.awaiting = true;
                    ++exchanges;
                }
                // due advances from its old value, which keeps the stagger. After a late pass a
                // channel fires on each following pass until it has caught up, since next can then
                // be at or before now.
                c.due += period;
            }
            next = std::min(next, c.due);
        }
        now = now_us();
        // Rounds the wait up to whole milliseconds so the peer does not wake before the deadline:
        // 1500 µs left gives 2 ms.
        p.step(next > now ? static_cast<int>((next - now + 999) / 1000) : 0);
    }
    if (!sim.running())
        return fail("zel_sim ended during the soak:\n" + sim.err().substr(0, 2000));
    if (g_stop != 0)
        figure("# interrupted: the figures cover the time run");
    // The answers still on their way; what is then still awaited went unanswered.
    p.run_for(400);
    p.on_event = nullptr;
    for (const chan& c : ch)
        if (c.awaiting)
            ++unanswered;
    // This sample always exists, so samples is never empty below.
    take_sample(now_us());

    const sample& first = samples.front();
    // A settled sample is used only when there are more than two samples; otherwise the growth is
    // measured from the sample at the start of the load.
    const sample& settled = samples.size() > 2 ? samples[1] : samples.front();
    const sample& last = samples.back();
    figure("soak_rss_growth_kib %ld (%ld at %.0f s -> %ld at %.0f s; %+ld since the load began)",
           last.rss_kib - settled.rss_kib, settled.rss_kib, settled.t_s, last.rss_kib, last.t_s,
           last.rss_kib - first.rss_kib);
    figure("soak_fd_growth %d (%d at %.0f s -> %d at %.0f s; %+d since the load began)",
           last.fds - settled.fds, settled.fds, settled.t_s, last.fds, last.t_s,
           last.fds - first.fds);
    figure("soak_unanswered %ld (of %ld exchanges; %ld sends failed)", unanswered, exchanges,
           failed_sends);
    // VmHWM is read while zel_sim still runs, before it is stopped.
    figure("soak_peak_rss_kib %ld", status_kib(sim.pid(), "VmHWM:"));
    // A nonzero end status is only reported; the exit status stays 0.
    const int status = sim.stop(SIGTERM, 5000);
    if (status != 0)
        figure("# zel_sim ended with status %d on SIGTERM", status);
    appl.stop(SIGTERM, 3000);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (zel::version_asked(argc, argv, "zel_soak"))
        return 0;
    options o;
    if (!parse_options(argc, argv, o))
        return 1;
    if (o.bin.empty())
        o.bin = self_dir();
    // SIGINT and SIGTERM go to on_signal instead of ending the program, so the loops that watch
    // g_stop can finish, print what they have and remove the root.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // mkdtemp replaces the XXXXXX in place, which needs a writable array rather than a string
    // literal.
    char tmpl[] = "/tmp/zel_soak.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        return fail(std::string("mkdtemp: ") + std::strerror(errno));
    const std::string root = tmpl;
    const int rc = soak(o, root);
    if (o.keep) {
        std::fprintf(stderr, "zel_soak: root kept in %s\n", root.c_str());
    } else {
        std::error_code ec;
        // The error_code overload does not throw; a root that cannot be removed is left without a
        // message.
        std::filesystem::remove_all(root, ec);
    }
    return rc;
}
