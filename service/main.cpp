#include "service/main.h"

#include "runtime/app.h"
#include "runtime/app_opt.h"
#include "runtime/fixed_path.h"
#include "runtime/log.h"
#include "runtime/syscfg.h"
#include "service/auto_reboot.h"
#include "service/callback.h"
#include "service/cli.h"
#include "service/cli_channel.h"
#include "service/cli_net_dev.h"
#include "service/gpio.h"
#include "service/service_hooks.h"
#include "service/simkey.h"
#include "service/status.h"
#include "service/status_view.h"
#include "service/uart.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef ZEL_DEFAULT_CHANNEL_KEY
#error "ZEL_DEFAULT_CHANNEL_KEY comes from the build"
#endif

namespace zel {
namespace {

constexpr const char* APP_NAME = "zel_sim";

// The one option: the scheduling server, as host or host:port.
constexpr app_opt_spec OPTIONS[] = {
    {"server", 's', nullptr, APP_OPT_STRING},
    {nullptr, '\0', nullptr, 0},
};

constexpr const char* USAGE =
    "Usage: zel_sim [-s HOST[:PORT] | --server HOST[:PORT]]\n"
    "       zel_sim --status [--json] [--watch]\n"
    "\n"
    "The SIM-bank channel service: relays each slot's SIM card to the scheduling\n"
    "server over UDP or TCP. Runs in the foreground, logs to standard error and\n"
    "stops on SIGTERM or SIGQUIT. Settings come from the configuration store\n"
    "(ZEL_SVR, LC_PORT, ZEL_ID, ZEL_KEY, ZEL_RC4_KEY, ...); the server option may\n"
    "also be given in $HOME/.zel_simrc or /etc/zel_sim.conf as server=HOST[:PORT].\n"
    "With ZEL_SIM_ROOT set, every fixed path is taken under that directory.\n"
    "\n"
    "--status shows every slot's state and counters from the status file the\n"
    "running service keeps (/var/run/zel_sim.status): a table, or JSON with\n"
    "--json; --watch shows it again every second.\n"
    "See zel_sim(8).\n";

// The settings' copies, kept for the life of the process.
char* g_server_text = nullptr;
char* g_channel_key = nullptr;

// A key counts as set only with a value that is not empty.
const char* setting(const char* key) {
    const char* v = syscfg_get(key);
    return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

bool setting_is(const char* key, const char* text) {
    const char* v = setting(key);
    return v != nullptr && std::strcmp(v, text) == 0;
}

// A link's port change found no local port to bind ("listen sock failed!"
// is logged): the service ends, with status 0, and is started again.
[[noreturn]] void link_cannot_bind() {
    std::exit(0);
}

} // namespace

int create_channels() {
    // Where the server is: the option (even when empty), ZEL_SVR, or this machine.
    const char* opt = app_opt_get("server", 0);
    const char* svr = opt != nullptr ? opt : setting("ZEL_SVR");
    char* server = g_server_text = ::strdup(svr != nullptr ? svr : "127.0.0.1");

    if (const char* v = setting("LC_PORT")) {
        // Every local port is the base + an index (up to 128), or a step of 200
        // from there that goes back to it above 60000: a base above 65535 - 128
        // would wrap some of them to other ports.
        const unsigned long base = std::strtoul(v, nullptr, 0);
        if (base <= PORT_MAX - MAX_CHANNELS) {
            g_settings.base_local_port = static_cast<int>(base);
        } else {
            g_settings.base_local_port = service_settings{}.base_local_port;
            ZEL_LOG("LC_PORT %s leaves no room for every local port, using %d", v,
                    g_settings.base_local_port);
        }
    }

    const bool svr_mode = setting_is("ZEL_MODE", "svr");
    const char* id_key = svr_mode ? "SCHE_ZEL_ID" : "ZEL_ID";
    const char* key_key = svr_mode ? "SCHE_ZEL_KEY" : "ZEL_KEY";
    unsigned id_base = 0;
    if (const char* v = setting(id_key))
        id_base = static_cast<unsigned>(std::strtoul(v, nullptr, 0));
    const char* k = setting(key_key);
    // A key cut to fit would sign with a key the server does not hold.
    if (k != nullptr && std::strlen(k) > static_cast<std::size_t>(SIGNATURE_KEY_MAX)) {
        ZEL_LOG("%s is %zu characters long, more than the %d a key may have", key_key,
                std::strlen(k), SIGNATURE_KEY_MAX);
        return -1;
    }
    char* key = g_channel_key = ::strdup(k != nullptr ? k : ZEL_DEFAULT_CHANNEL_KEY);

    int tcp = 0;
    if (setting_is("ZEL_MODE", "cli")) {
        const char* v = setting("ZEL_NET_TYPE");
        tcp = (v != nullptr && std::atoi(v) == 1) ? 1 : 0;
    }
    if (server == nullptr || key == nullptr)
        return -1;
    if (const char* v = setting("ZEL_RC4_KEY"))
        g_settings.cipher_key = ::strdup(v);
    if (const char* v = setting("ZEL_DEV_CH_EN"))
        g_settings.dev_ch_en = static_cast<std::uint8_t>(std::atoi(v) & 0xff);
    // Packets from the server must carry a valid signature unless this says "0"
    // (for a server that does not sign).
    g_settings.sig_check = !setting_is("ZEL_SIG_CHECK", "0");

    net_dev* shared = net_dev_create(server, tcp, 1, nullptr);
    if (shared == nullptr) {
        ZEL_LOG("net dev create fail!");
        return -1;
    }
    for (int n = 1; n <= MAX_CHANNELS; ++n) {
        uart* port = uart_create(n);
        if (port != nullptr)
            cli_create(port, n, id_base, key, shared);
    }
    net_dev_start(shared);
    dev_create();
    return 0;
}

void handle_kill(int /*signo*/) {
    ZEL_LOG("SIGKILL handler");
    close_tcp_links();
    status_final();
    std::exit(0);
}

int zel_main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        std::exit(0);
    }
    // Reads the status file and nothing else; the option parser never sees it.
    if (argc > 1 && std::strcmp(argv[1], "--status") == 0)
        return status_command(argc - 1, argv + 1);
    if (fixed_root_check() != 0)
        std::exit(255);
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    // The handlers only note the signal; the loop then runs handle_kill.
    app_signal(SIGQUIT, handle_kill);
    app_signal(SIGTERM, handle_kill);

    app_init(argc, argv, OPTIONS, APP_NAME);
    service_hooks_install(link_cannot_bind);
    channel_table_clear();
    gpio_init();
    if (create_channels() != 0) {
        ZEL_LOG_AS("main", "create channels failed!");
        std::exit(255);
    }
    ipin_callback_init();
    auto_reboot_init();
    status_init();
    // From here on a silent configuration store must not hold up the loop.
    syscfg_loop_started();
    app_run();
}

} // namespace zel
