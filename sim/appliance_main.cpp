// zel_appliance: the simulated appliance the service runs on outside the
// real hardware.
#include "runtime/version.h"
#include "sim/appliance.h"
#include "sim/tool_args.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Printed on standard output by --help, which exits with status 0; usage_error points here with
// "(see --help)".
constexpr const char* USAGE =
    "Usage: zel_appliance [--root DIR] [--slots N] [--empty LIST] [--mute LIST]\n"
    "                     [--set KEY=VALUE ...] [--pcsc-slot N=READER ...]\n"
    "                     [--control PATH] [--trace]\n"
    "       zel_appliance [--root DIR] [--control PATH] --send COMMAND\n"
    "\n"
    "Simulates the appliance under DIR for the service run with ZEL_SIM_ROOT=DIR:\n"
    "  DIR/dev/zel1..N       pseudo-terminals in raw mode, each with a simulated GSM\n"
    "                        SIM card (T=0) behind it\n"
    "  DIR/dev/gpio          the GPIO driver (SOCK_SEQPACKET, 12-byte requests)\n"
    "  DIR/tmp/.syscfg-server  the configuration store (file DIR/etc/syscfg.conf),\n"
    "                        holding the line map PWD<k>=k, RST<k>=32+k, LED<k>=64+k\n"
    "                        and KEY_U,KEY_D,KEY_L,KEY_R,KEY_1..KEY_4,KEY_ENTER=201..209\n"
    "  DIR/etc/ipin          the command pipe (FIFO)\n"
    "  DIR/etc/hosts         written when missing (localhost, zel-server)\n"
    "  DIR/sbin/reboot       records each run in DIR/var/reboot.log\n"
    "  DIR/run/appliance.ctl the control socket (see below)\n"
    "Prints \"ready\" on standard output once all of it serves, and runs until\n"
    "SIGTERM, SIGINT or the control command \"stop\"; then removes its sockets and\n"
    "slot links.\n"
    "\n"
    "  --root DIR        simulated appliance root; default $ZEL_SIM_ROOT. Spell it\n"
    "                    exactly as the service's ZEL_SIM_ROOT.\n"
    "  --slots N         number of slots, 1 to 128 (default 4)\n"
    "  --empty LIST      slots without a card, e.g. 2,5-7 (the port exists, nothing\n"
    "                    ever answers)\n"
    "  --mute LIST       slots whose card follows power and reset but never answers\n"
    "  --set KEY=VALUE   store KEY=VALUE after the line map (may be repeated)\n"
    "  --pcsc-slot N=READER  slot N's card is the card in PC/SC reader READER (its\n"
    "                    name, or its index in the reader list, from 0); the\n"
    "                    slot's power and reset lines power and reset it\n"
    "                    (SCardReconnect unpower/reset), its ATR goes out on the\n"
    "                    slot's terminal and it speaks T=0 there; no card or no\n"
    "                    reader: the slot never answers (may be repeated)\n"
    "  --control PATH    control socket; default DIR/run/appliance.ctl\n"
    "  --trace           print line writes and card bytes on standard error\n"
    "  --send COMMAND    send one command to a running simulator, print the\n"
    "                    answer; exit status 0 when it ends with \"ok\"\n"
    "  --help            show this text\n"
    "  --version         print the version and exit\n"
    "\n"
    "Control commands (one a line on the stream socket; each answer ends with a\n"
    "line \"ok\", or is one line \"error: ...\"):\n"
    "  press KEY, release KEY   KEY: U D L R 1 2 3 4 ENTER\n"
    "  lines        each GPIO write: MS 0xLINE VALUE WHAT (MS since start)\n"
    "  received N   the bytes slot N received, in hex\n"
    "  state N      slot=N card=empty|mute|unpowered|reset|active power=P reset=R\n"
    "               led=L received=BYTES (power 0 = on, reset 1 = released)\n"
    "  info N       ICCID, IMSI, Ki and ATR of the card in slot N\n"
    "  auth N RAND  SRES and Kc of that card for a RAND of 32 hex digits\n"
    "  delay N MS   the card in slot N answers each command MS ms later (0: at once)\n"
    "  clear        forget the line writes and received bytes\n"
    "  stop         stop the simulator\n"
    "\n"
    "Lines: power 0 = on, reset 0 = asserted, key 0 = pressed; unknown lines read 1.\n"
    "Card of slot N: ATR 3B 99 18 00 11 88 22 33 44 55 66 77 NN; Ki byte i =\n"
    "16*i+N; SRES and Kc are bytes 0-3 and 4-11 of MD5(Ki || RAND). EF 6F30 under\n"
    "DF GSM (120 bytes, FF at start) takes UPDATE BINARY.\n";

// Prefixes the tool name and returns 1, so main can exit with return usage_error(...).
int usage_error(const std::string& what) {
    std::fprintf(stderr, "zel_appliance: %s (see --help)\n", what.c_str());
    return 1;
}

// "2,5-7" -> 2 5 6 7. Returns false on anything else.
bool parse_list(const std::string& text, std::vector<int>& out) {
    // i is the start of the current item and moves past its comma after each round.
    std::size_t i = 0;
    while (i < text.size()) {
        // The last item has no comma after it, so it ends at the end of the text.
        std::size_t end = text.find(',', i);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(i, end - i);
        int a = 0;
        int b = 0;
        char dash = 0;
        char extra = 0;
        // Example: "7" yields 1, "5-7" yields 3, "5-7x" yields 4 and is refused, and "5+7" is
        // refused because its separator is not a dash. An empty item, as in "2,,3", yields no
        // conversion and is refused too.
        const int got = std::sscanf(item.c_str(), "%d%c%d%c", &a, &dash, &b, &extra);
        if (got == 1)
            b = a;
        else if (got != 3 || dash != '-')
            return false;
        // sscanf skips blanks and accepts a sign, so the character test rejects " 3" and "+3";
        // "-3" passes it but fails a < 1. "7-5" fails b < a and anything above 128 fails the range
        // check.
        if (item.find_first_not_of("0123456789-") != std::string::npos || a < 1 || b < a ||
            b > zel::APPLIANCE_MAX_SLOTS)
            return false;
        // out is appended to, never replaced: "2,2-3" adds 2 2 3, and a second --empty adds to the
        // first.
        for (int n = a; n <= b; ++n)
            out.push_back(n);
        i = end + 1;
    }
    // Fails only when nothing has been collected, counting slots from earlier lists.
    return !out.empty();
}

// Client mode: one command, the whole answer printed.
int send_command(const std::string& path, const std::string& command) {
    // The zeroed address supplies the terminating zero, so the path must be shorter than sun_path.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return usage_error("control socket path too long: " + path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket failure and a connect failure share one message; errno holds the cause of whichever
    // failed.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        std::fprintf(stderr, "zel_appliance: cannot connect to %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const std::string line = command + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would kill the
    // tool; a short send also counts as failure.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "zel_appliance: send: %s\n", std::strerror(errno));
        return 1;
    }
    ::shutdown(fd, SHUT_WR);
    // After the write side is shut, the answer is read until end of file, so every line the
    // simulator sends is printed.
    std::string answer;
    char buf[4096];
    // A read of 0 means the simulator closed the connection and ends the loop; EINTR retries.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "zel_appliance: read: %s\n", std::strerror(errno));
            return 1;
        }
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::fputs(answer.c_str(), stdout);
    // Success needs the last line to be exactly "ok": the whole answer is "ok\n", or it ends with
    // a newline followed by "ok\n". An answer such as "slot=1 ...\nok\n" gives status 0, and
    // "error: ..." gives 1.
    const bool ok = answer == "ok\n" || (answer.size() >= 4 && answer.ends_with("\nok\n"));
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (zel::version_asked(argc, argv, "zel_appliance"))
        return 0;
    zel::appliance_config config;
    bool have_root = false;
    bool have_send = false;
    std::string send;

    // split_option separates a name from an inline value; every option except --help, -h and
    // --trace takes a value, either inline or from the next argument.
    for (int i = 1; i < argc; ++i) {
        zel::tool_option opt = zel::split_option(argv[i]);
        const std::string& arg = opt.name;
        std::string& value = opt.value;
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--trace") {
            config.trace = true;
            continue;
        }
        if (arg != "--root" && arg != "--slots" && arg != "--empty" && arg != "--mute" &&
            arg != "--set" && arg != "--control" && arg != "--send" && arg != "--pcsc-slot")
            return usage_error("unknown option " + std::string(argv[i]));
        // The next argument is taken whatever it looks like, so "--root --slots" makes "--slots"
        // the root.
        if (!opt.inline_value) {
            if (i + 1 >= argc)
                return usage_error("missing value for " + arg);
            value = argv[++i];
        }
        if (arg == "--root") {
            config.root = value;
            have_root = true;
        } else if (arg == "--slots") {
            char* end = nullptr;
            // end must reach the terminating zero, so "4x" is refused; the range matches
            // APPLIANCE_MAX_SLOTS.
            const long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n < 1 || n > zel::APPLIANCE_MAX_SLOTS)
                return usage_error("--slots wants a number 1 to 128, not " + value);
            config.slots = static_cast<int>(n);
        } else if (arg == "--empty" || arg == "--mute") {
            // The same parser fills config.empty or config.mute, depending on the option.
            if (!parse_list(value, arg == "--empty" ? config.empty : config.mute))
                return usage_error(arg + " wants slot numbers like 2,5-7, not " + value);
        } else if (arg == "--set") {
            std::pair<std::string, std::string> kv;
            if (!zel::split_setting(value, kv))
                return usage_error("--set wants KEY=VALUE, not " + value);
            config.settings.push_back(kv);
        } else if (arg == "--pcsc-slot") {
            std::pair<std::string, std::string> kv;
            char* end = nullptr;
            // end stays nullptr when split_setting fails, and the first test below catches that.
            // Otherwise N must be all digits: "3=Reader 0" gives slot 3 and reader "Reader 0",
            // while "3=" is refused for its empty reader.
            const long n =
                zel::split_setting(value, kv) ? std::strtol(kv.first.c_str(), &end, 10) : 0;
            if (end == nullptr || *end != '\0' || n < 1 || n > zel::APPLIANCE_MAX_SLOTS ||
                kv.second.empty())
                return usage_error("--pcsc-slot wants N=READER, not " + value);
            config.pcsc_slots.emplace_back(static_cast<int>(n), kv.second);
        } else if (arg == "--control") {
            config.control = value;
        } else {
            // --send is the only option that reaches this branch.
            send = value;
            have_send = true;
        }
    }
    // An explicit --root, even an empty one, skips the environment; without it ZEL_SIM_ROOT must
    // be set and non-empty.
    if (!have_root) {
        const char* env = std::getenv("ZEL_SIM_ROOT");
        if (env == nullptr || *env == '\0')
            return usage_error("no root: give --root DIR or set ZEL_SIM_ROOT");
        config.root = env;
    }
    // Client mode never lays out the root, and options such as --slots are parsed but ignored. The
    // default path joins the root with APPLIANCE_CONTROL: root /tmp/a gives
    // /tmp/a/run/appliance.ctl.
    if (have_send)
        return send_command(
            config.control.empty() ? config.root + zel::APPLIANCE_CONTROL : config.control, send);

    // A stop that comes while the root is being laid out waits in the pipe.
    const int stop_fd = zel::tool_stop_signals("zel_appliance");
    // A negative result ends the tool with status 1 before anything is laid out.
    if (stop_fd < 0)
        return 1;

    zel::appliance appl;
    // open reports its reason through error().
    if (appl.open(config) < 0) {
        std::fprintf(stderr, "zel_appliance: %s\n", appl.error().c_str());
        return 1;
    }
    // "ready" is printed only once open has succeeded. The flush matters when standard output is a
    // pipe, where the line would otherwise stay in the buffer while run blocks.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    // run returns once stop is asked for or stop_fd becomes readable; close then runs in either
    // case, removing the sockets and slot links before the exit status is chosen.
    const int r = appl.run(stop_fd);
    if (r < 0)
        std::fprintf(stderr, "zel_appliance: %s\n", appl.error().c_str());
    appl.close();
    return r < 0 ? 1 : 0;
}
