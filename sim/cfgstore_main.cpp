// zel_cfgstore: the simulated appliance's configuration store program.
#include "runtime/version.h"
#include "sim/cfgstore.h"
#include "sim/tool_args.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr const char* USAGE =
    "Usage: zel_cfgstore [--root DIR] [--file PATH] [--set KEY=VALUE ...]\n"
    "\n"
    "Serves the appliance's configuration store on the local datagram socket\n"
    "DIR/tmp/.syscfg-server until SIGTERM or SIGINT, then removes the socket.\n"
    "Requests: \"?KEY\" is answered \">VALUE\", or \"!\" when KEY has no value;\n"
    "\"KEY=VALUE\" is answered \"!OK\", or \"!\" when it cannot be stored.\n"
    "\n"
    "  --root DIR        simulated appliance root; default $ZEL_SIM_ROOT. Spell it\n"
    "                    as the clients' ZEL_SIM_ROOT: replies come from this path.\n"
    "                    \"/\" serves the appliance's own /tmp/.syscfg-server.\n"
    "  --file PATH       key file, one KEY=VALUE a line, rewritten on every change;\n"
    "                    default DIR/etc/syscfg.conf\n"
    "  --set KEY=VALUE   store KEY=VALUE before serving (may be repeated)\n"
    "  --help            show this text\n"
    "  --version         print the version and exit\n";

// Prints the problem with arg appended and returns 1, the exit status for bad usage.
int usage_error(const char* what, const char* arg) {
    std::fprintf(stderr, "zel_cfgstore: %s%s (see --help)\n", what, arg);
    return 1;
}

} // namespace

// Steps run in this order: options, root, stop signals, open, the --set values, then the serving
// loop.
int main(int argc, char** argv) {
    if (zel::version_asked(argc, argv, "zel_cfgstore"))
        return 0;
    std::string root;
    bool have_root = false;
    std::string file;
    std::vector<std::pair<std::string, std::string>> sets;

    // Help stops at once, before later arguments are checked. A repeated --root or --file keeps
    // the last value, and every --set is kept in order.
    for (int i = 1; i < argc; ++i) {
        zel::tool_option opt = zel::split_option(argv[i]);
        const std::string& arg = opt.name;
        std::string& value = opt.value;
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg != "--root" && arg != "--file" && arg != "--set")
            return usage_error("unknown option ", argv[i]);
        // When the option did not carry its value, the next argument is taken as the value,
        // whatever it looks like.
        if (!opt.inline_value) {
            if (i + 1 >= argc)
                return usage_error("missing value for ", arg.c_str());
            value = argv[++i];
        }
        if (arg == "--root") {
            root = value;
            have_root = true;
        } else if (arg == "--file") {
            file = value;
        } else {
            std::pair<std::string, std::string> kv;
            if (!zel::split_setting(value, kv))
                return usage_error("--set wants KEY=VALUE, not ", value.c_str());
            sets.push_back(kv);
        }
    }
    // ZEL_SIM_ROOT counts only when no --root was given. An empty variable is treated as unset,
    // but an explicit empty --root is accepted.
    if (!have_root) {
        const char* env = std::getenv("ZEL_SIM_ROOT");
        if (env == nullptr || *env == '\0')
            return usage_error("no root: give --root DIR or set ZEL_SIM_ROOT", "");
        root = env;
    }
    // An empty --file also falls back to the default under the root.
    if (file.empty())
        file = zel::cfgstore_default_file(root);

    // A stop request that comes while the store is starting is kept in the
    // pipe and honoured once serving begins, so the socket file is removed.
    const int stop_fd = zel::tool_stop_signals("zel_cfgstore");
    if (stop_fd < 0)
        return 1;

    zel::cfgstore store;
    if (store.open(root, file) < 0) {
        std::fprintf(stderr, "zel_cfgstore: %s\n", store.error().c_str());
        return 1;
    }
    // Values are stored after the key file was loaded, so they override it, and each one rewrites
    // the file; for a repeated key the last one wins. An empty error() means set refused the text
    // itself, since that refusal records no reason.
    for (const auto& [key, value] : sets) {
        if (store.set(key, value) < 0) {
            std::fprintf(stderr, "zel_cfgstore: cannot store %s: %s\n", key.c_str(),
                         store.error().empty() ? "key or value not storable"
                                               : store.error().c_str());
            return 1;
        }
    }

    // The stop pipe comes first: when a stop and a request are pending together, the loop ends
    // without answering. serve_once gets timeout 0 because poll has already seen the socket
    // readable.
    for (;;) {
        pollfd p[2] = {{stop_fd, POLLIN, 0}, {store.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "zel_cfgstore: poll: %s\n", std::strerror(errno));
            return 1;
        }
        // Any event on the pipe, hangup or error included, ends the loop.
        if (p[0].revents != 0)
            break;
        // Returning 1 here still runs the store's destructor, which removes the socket file.
        if (p[1].revents != 0 && store.serve_once(0) < 0) {
            std::fprintf(stderr, "zel_cfgstore: receive: %s\n", std::strerror(errno));
            return 1;
        }
    }
    // Removes the socket file, so clients find no stale socket after a stop.
    store.close();
    return 0;
}
