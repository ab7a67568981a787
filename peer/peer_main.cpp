// zel_peer: the scheduling-server side of the channel protocol, for tests,
// demonstrations and benchmarks. "serve" prints every packet it receives;
// "run" follows a script of waits, sends and checks.
#include "peer/peer.h"
#include "peer/peer_script.h"
#include "peer/peer_status.h"
#include "peer/vpcd_bridge.h"
#include "runtime/version.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Set only by on_stop on SIGINT or SIGTERM. main hands its address to the peer as cfg.stop_flag,
// so the peer's stopped() can end every loop and wait. volatile sig_atomic_t makes the handler's
// write visible to the interrupted code.
volatile std::sig_atomic_t stop_requested = 0;
// Set by on_status on SIGUSR1. The serve loop clears it after each step and prints the table only
// when --status was given.
volatile std::sig_atomic_t status_requested = 0;

// The handler only stores a flag, which is all an asynchronous signal handler may safely do here.
// The loops act on the flag once the peer's wait returns.
void on_stop(int) {
    stop_requested = 1;
}

// Like on_stop, it only records the request; printing happens in the serve loop.
void on_status(int) {
    status_requested = 1;
}

// The flush keeps the table in order with the packet lines when stdout is a pipe or file and
// therefore fully buffered.
void print_status(const zel::peer& p) {
    std::fputs(zel::peer_status_table(p).c_str(), stdout);
    std::fflush(stdout);
}

// USAGE is a printf format with two %s: the first takes the default channel key and the last takes
// the script language help. Any literal percent sign added to this text would have to be written
// %%.
const char* const USAGE =
    "usage: zel_peer serve [OPTIONS]\n"
    "       zel_peer run SCRIPT|- [OPTIONS]\n"
    "       zel_peer --help | --version\n"
    "\n"
    "Plays the scheduling server for zel_sim channels: receives their UDP datagrams\n"
    "and TCP connections, checks each packet's signature with the channel key, keeps\n"
    "a table of the channels heard from, answers the single-port check (type 202)\n"
    "with 202, and drops SIM data whose seq a channel repeated within 2 seconds.\n"
    "\n"
    "  serve   print every received packet as one line on standard output until\n"
    "          SIGTERM or SIGINT.\n"
    "  run     execute the commands of SCRIPT (- reads standard input, a line at a\n"
    "          time, serving meanwhile), printing received packets as in serve.\n"
    "          Card commands in the script (atr, iccid, imsi, gsm, apdu) talk T=0 to\n"
    "          a channel's SIM card through SIM data and print one line each.\n"
    "\n"
    "Options:\n"
    "  --addr A                 address to listen on (default 127.0.0.1)\n"
    "  --udp-port P             UDP port (default 56011, 56211 with --cipher; 0: any)\n"
    "  --tcp-port P             TCP port (default 56012, 56212 with --cipher; 0: any)\n"
    "  --key K                  channel key that signs packets (default \"%s\")\n"
    "  --cipher C               RC4 link cipher key (default none)\n"
    "  --no-single-port-answer  leave the single-port check unanswered\n"
    "  --quiet                  (run) do not print received packets\n"
    "  --status                 (serve) print the status table of every channel heard\n"
    "                           from on SIGUSR1 and at exit: appliance ADDR:PORT, id,\n"
    "                           link, last packet, packets in and out (every packet),\n"
    "                           SIM data in and out (no duplicates, no repeats), bad\n"
    "                           signatures, duplicates suppressed\n"
    "  --pcsc ID[=PORT]         (serve) offer channel ID's card to the vpcd reader\n"
    "                           on PORT (default 35963; 35964 is vpcd's second\n"
    "                           reader) as its virtual card, so PC/SC programs see\n"
    "                           it in reader \"Virtual PCD 00 00\" (00 01); repeatable\n"
    "  --vpcd-host H            (serve) host vpcd runs on (default 127.0.0.1)\n"
    "  --pcsc-power keep|pass   (serve) what the reader's power off does: keep (the\n"
    "                           default) leaves the slot powered and online, and the\n"
    "                           next power on answers with the last ATR at once;\n"
    "                           pass switches the channel off (type 92 arg 1) and\n"
    "                           power on switches it on and resets it\n"
    "  --pcsc-timeout MS        (serve) time limit of one command (default 30000, for\n"
    "                           slow cards: the service relays no lone NULL byte)\n"
    "\n"
    "Output: first \"listening ADDR udp PORT tcp PORT\", then one line per packet:\n"
    "  TIME udp|tcp#N ADDR:PORT id=ID type=T seq=S len=L sig=ok|bad [arg=A] [data=HEX] "
    "[dup]\n"
    "TIME is the wall clock in seconds; data is the payload; dup marks SIM data\n"
    "repeated within 2 s. Lines starting with # note TCP connections opened and closed,\n"
    "and with --pcsc what each vpcd link does (\"# vpcd ID: ...\").\n"
    "\n"
    "PC/SC bridge (--pcsc): the peer connects to vpcd while the channel has a card\n"
    "(once it has relayed an answer-to-reset), every second until vpcd is there.\n"
    "vpcd's reset resets the channel (type 50) and its ATR request is answered\n"
    "with the new answer-to-reset. Power off and on: see --pcsc-power. Each APDU\n"
    "is one T=0 exchange through the service: class A0 commands with data answer\n"
    "9F xx, and the PC/SC program sends GET RESPONSE itself. A card that does not\n"
    "answer within --pcsc-timeout ends the link (the reader reports an error and\n"
    "the card comes back a second later). The card leaves the reader when the\n"
    "channel reports it switched off (type 11), when its TCP connection closes,\n"
    "when nothing came from the channel for 31 s (its keep-alive period, 30 s, and\n"
    "1 s), and when a reset brings no answer-to-reset within 5 s.\n"
    "\n"
    "%s"
    "\n"
    "Exit status: 0 on success, SIGTERM or SIGINT; 1 when a wait, expect, send or\n"
    "card command failed or the sockets cannot be opened; 2 for a bad command line or\n"
    "script line.\n";

// The key and the script help are passed as arguments, not as formats, so their text is printed as
// it is.
void usage(std::FILE* to) {
    std::fprintf(to, USAGE, zel::peer_default_key(), zel::PEER_SCRIPT_HELP);
}

// Accepts only a whole decimal number from 0 to 65535; 0 stands for any port, as the help says.
// "56011x" fails because end stops at 'x', and "" fails on the first test. On failure port is left
// unchanged.
bool port_arg(const char* text, int& port) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 0 || v > 65535) {
        return false;
    }
    port = static_cast<int>(v);
    return true;
}

// Runs one script line; returns the exit status to end with, or -1 to go on.
int script_line(zel::peer& p, const std::string& line, int line_no) {
    std::string message;
    // Maps the four script results onto exit codes: ok goes on, quit ends with 0, a failed check
    // ends with 1 and a bad line ends with 2.
    switch (zel::peer_script_command(p, line, stdout, message)) {
    case zel::script_status::ok:
        return -1;
    case zel::script_status::quit:
        return 0;
    case zel::script_status::failed:
        // Flushing stdout before writing to stderr makes the packet and card lines printed so far
        // appear before the error when both streams go to one terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "zel_peer: line %d: %s: FAILED: %s\n", line_no, line.c_str(),
                     message.c_str());
        return 1;
    case zel::script_status::bad:
        std::fflush(stdout);
        std::fprintf(stderr, "zel_peer: line %d: %s: %s\n", line_no, line.c_str(), message.c_str());
        return 2;
    }
    // Reached only for a value outside the enum, which is treated like a bad line.
    return 2;
}

// Reads the script one line at a time. Between two lines this loop does not step the peer itself,
// so packets are served only inside commands that wait, such as wait, expect, sleep and the card
// commands. A file that cannot be opened counts as a bad command line (2).
int run_file(zel::peer& p, const char* path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "zel_peer: cannot read %s: %s\n", path, std::strerror(errno));
        return 2;
    }
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        // The pre-increment gives 1-based line numbers for the error messages.
        int status = script_line(p, line, ++line_no);
        if (status >= 0) {
            return status;
        }
        // A stop signal taken during a command's wait ends the script with status 0 before the
        // next line runs.
        if (p.stopped()) {
            return 0;
        }
    }
    // Reaching the end of the file without quit is still success.
    return 0;
}

// Standard input is read as it comes while the peer keeps serving, so a test
// can feed commands one by one.
int run_stdin(zel::peer& p) {
    // Holds bytes read from stdin that are not yet run, possibly ending in a partial line.
    std::string buf;
    int line_no = 0;
    bool eof = false;
    for (;;) {
        std::size_t nl;
        // Runs every complete line in buf. After end of input it also runs a last line that has no
        // newline. For example, buf "sleep 10\nwait" runs "sleep 10" and keeps "wait" until more
        // bytes or end of input arrive.
        while ((nl = buf.find('\n')) != std::string::npos || (eof && !buf.empty())) {
            // When nl is npos, which happens only at end of input, the whole remainder is the line
            // and the whole buffer is erased.
            std::string line = nl == std::string::npos ? buf : buf.substr(0, nl);
            buf.erase(0, nl == std::string::npos ? buf.size() : nl + 1);
            int status = script_line(p, line, ++line_no);
            if (status >= 0) {
                return status;
            }
        }
        // At end of input the loop above has already emptied buf, so every line has run.
        if (eof || p.stopped()) {
            return 0;
        }
        // The peer serves packets for up to 1000 ms. A result of 1 is taken to mean standard input
        // can be read, so the read below does not block the serving.
        if (p.step_with(1000, STDIN_FILENO) == 1) {
            char chunk[1024];
            // A read may return part of a line or several lines; the buffer and the loop above
            // handle both.
            ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            // 0 (end of input) and a negative result (read error) both end the script after the
            // buffered lines.
            if (n <= 0) {
                eof = true;
            } else {
                buf.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    // --version is checked before anything else and exits with 0.
    if (zel::version_asked(argc, argv, "zel_peer"))
        return 0;
    // No mode at all: usage goes to stderr and the exit status is 2, as for any bad command line.
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "--help" || mode == "-h" || mode == "help") {
        usage(stdout);
        return 0;
    }
    if (mode != "serve" && mode != "run") {
        std::fprintf(stderr, "zel_peer: unknown mode '%s' (try --help)\n", mode.c_str());
        return 2;
    }
    int i = 2;
    const char* script = nullptr;
    // run takes SCRIPT as the word right after the mode, so the options start at argv[3]; serve
    // options start at argv[2].
    if (mode == "run") {
        if (argc < 3) {
            std::fprintf(stderr, "zel_peer: run needs a SCRIPT or - (try --help)\n");
            return 2;
        }
        script = argv[2];
        i = 3;
    }

    zel::peer_config cfg;
    bool quiet = false;
    bool status = false;
    std::vector<zel::vpcd_channel> pcsc;
    std::string vpcd_host = "127.0.0.1";
    zel::vpcd_options vpcd_opt;
    // An option that is missing its value, has a bad port value, or is serve-only but given with
    // run, matches no branch and reaches the "bad option" error. For example, "--udp-port 70000"
    // fails port_arg and is reported as bad option '--udp-port'.
    for (; i < argc; ++i) {
        const std::string o = argv[i];
        const bool has_value = i + 1 < argc;
        if (o == "--help") {
            usage(stdout);
            return 0;
        } else if (o == "--addr" && has_value) {
            cfg.addr = argv[++i];
        } else if (o == "--udp-port" && has_value && port_arg(argv[i + 1], cfg.udp_port)) {
            ++i;
        } else if (o == "--tcp-port" && has_value && port_arg(argv[i + 1], cfg.tcp_port)) {
            ++i;
        } else if (o == "--key" && has_value) {
            cfg.key = argv[++i];
        } else if (o == "--cipher" && has_value) {
            cfg.cipher = argv[++i];
        } else if (o == "--no-single-port-answer") {
            cfg.answer_single_port = false;
        } else if (o == "--quiet") {
            quiet = true;
        } else if (o == "--status" && mode == "serve") {
            status = true;
        } else if (o == "--pcsc" && has_value && mode == "serve") {
            // Each --pcsc adds one channel, so several cards can be offered to different vpcd
            // ports.
            zel::vpcd_channel c;
            if (!zel::vpcd_parse_channel(argv[i + 1], c)) {
                std::fprintf(stderr, "zel_peer: --pcsc wants ID or ID=PORT, not '%s'\n",
                             argv[i + 1]);
                return 2;
            }
            pcsc.push_back(c);
            ++i;
        } else if (o == "--vpcd-host" && has_value && mode == "serve") {
            vpcd_host = argv[++i];
        } else if (o == "--pcsc-power" && has_value && mode == "serve") {
            if (!zel::vpcd_parse_power(argv[i + 1], vpcd_opt.power)) {
                std::fprintf(stderr, "zel_peer: --pcsc-power wants keep or pass, not '%s'\n",
                             argv[i + 1]);
                return 2;
            }
            ++i;
        } else if (o == "--pcsc-timeout" && has_value && mode == "serve") {
            char* end = nullptr;
            const long ms = std::strtol(argv[i + 1], &end, 10);
            // The timeout must be a whole number of milliseconds from 100 to 3600000; an empty
            // value or trailing text is rejected like one out of range.
            if (*argv[i + 1] == '\0' || *end != '\0' || ms < 100 || ms > 3600000) {
                std::fprintf(stderr,
                             "zel_peer: --pcsc-timeout wants milliseconds 100 to 3600000, "
                             "not '%s'\n",
                             argv[i + 1]);
                return 2;
            }
            vpcd_opt.command_ms = static_cast<int>(ms);
            ++i;
        } else {
            std::fprintf(stderr, "zel_peer: bad option '%s' (try --help)\n", o.c_str());
            return 2;
        }
    }

    // The stop signals stay blocked except inside the peer's wait (ppoll), so one
    // that arrives between two waits is taken at the next wait, never lost.
    sigset_t stop_set, wait_mask;
    // stop_set holds the three signals handled below; SIGUSR1 is included so it too reaches the
    // program only inside the peer's wait.
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGUSR1);
    // The previous mask is saved into wait_mask. The three signals are then removed from it, so
    // they are deliverable during ppoll even when the inherited mask blocked them.
    sigprocmask(SIG_BLOCK, &stop_set, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGUSR1);
    // Zero-initialised, so sa_flags has no SA_RESTART, and the signals handled are blocked only as
    // the kernel does for a running handler.
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Without --status SIGUSR1 is only noted; it no longer ends the program.
    sa.sa_handler = on_status;
    sigaction(SIGUSR1, &sa, nullptr);
    // With SIGPIPE ignored, writing to a TCP connection the channel has closed, or to a closed
    // stdout pipe, returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // wait_mask and stop_requested live for the whole of main, so the pointers the peer keeps stay
    // valid while it runs.
    cfg.poll_sigmask = &wait_mask;
    cfg.stop_flag = &stop_requested;
    // Only run mode keeps the received packets, which its wait, expect, hint and print events
    // commands search.
    cfg.keep_events = mode == "run";

    zel::peer p(cfg);
    // A socket failure exits with 1, as the help states.
    if (p.open() < 0) {
        std::fprintf(stderr, "zel_peer: %s\n", p.error().c_str());
        return 1;
    }
    // The ports are taken from the peer, not from cfg, because a port of 0 is replaced by the port
    // the system chose; "--udp-port 0" can thus print "udp 40123".
    std::printf("listening %s udp %d tcp %d\n", cfg.addr.c_str(), p.udp_port(), p.tcp_port());
    std::fflush(stdout);
    // The bridge exists only with --pcsc. It is built after open because it works through the
    // opened peer.
    std::unique_ptr<zel::vpcd_bridge> bridge;
    if (!pcsc.empty()) {
        bridge = std::make_unique<zel::vpcd_bridge>(p, vpcd_host, pcsc, vpcd_opt);
    }
    auto print_note = [](const std::string& text) {
        std::printf("# %s\n", text.c_str());
        std::fflush(stdout);
    };
    // --quiet silences the connection and vpcd notes as well as the packet lines.
    if (!quiet) {
        p.on_note = print_note;
        if (bridge) {
            bridge->on_note = print_note;
        }
    }
    // bridge is captured by reference and declared before the callback, so it stays valid while
    // the peer runs. The bridge gets every packet even with --quiet.
    p.on_event = [quiet, &bridge](const zel::peer_event& e) {
        if (!quiet) {
            std::printf("%s\n", zel::peer_event_line(e).c_str());
            std::fflush(stdout);
        }
        if (bridge) {
            bridge->packet(e);
        }
    };

    if (mode == "serve") {
        // tick runs the bridge's timed work before each step. The step's time limit is the
        // bridge's next deadline, or one second without a bridge, so timers are not served late.
        while (!p.stopped()) {
            if (bridge) {
                bridge->tick();
            }
            p.step(bridge ? bridge->next_due_ms() : 1000);
            // SIGUSR1 is delivered only inside the step's wait, so it is noticed right after that
            // step. The flag is cleared even without --status, so a request made without the
            // option is dropped.
            if (status_requested != 0) {
                status_requested = 0;
                if (status) {
                    print_status(p);
                }
            }
        }
        // The final table is printed after a stop signal ends the loop.
        if (status) {
            print_status(p);
        }
        return 0;
    }
    // "-" selects standard input, read while serving; anything else is a file path.
    return std::strcmp(script, "-") == 0 ? run_stdin(p) : run_file(p, script);
}
