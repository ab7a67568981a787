#include "service/main.h"

#include "runtime/app.h"
#include "runtime/app_opt.h"
#include "runtime/fixed_path.h"
#include "runtime/log.h"
#include "runtime/pid_file.h"
#include "runtime/syscfg.h"
#include "runtime/version.h"
#include "service/auto_reboot.h"
#include "service/callback.h"
#include "service/cli.h"
#include "service/cli_channel.h"
#include "service/cli_net_dev.h"
#include "service/gpio.h"
#include "service/settings.h"
#include "service/service_hooks.h"
#include "service/simkey.h"
#include "service/status.h"
#include "service/status_command.h"
#include "service/uart.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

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
    "       zel_sim --status [--json | --html | --prom] [--watch]\n"
    "       zel_sim --help | -h | --version\n"
    "\n"
    "The SIM-bank channel service: relays each slot's SIM card to the scheduling\n"
    "server over UDP or TCP. Runs in the foreground, logs to standard error and\n"
    "stops on SIGTERM or SIGQUIT. Settings come from the configuration store\n"
    "(ZEL_SVR, LC_PORT, ZEL_ID, ZEL_KEY, ZEL_RC4_KEY, ...); the server option may\n"
    "also be given in $HOME/.zel_simrc or /etc/zel_sim.conf as server=HOST[:PORT].\n"
    "With ZEL_SIM_ROOT set, every fixed path is taken under that directory.\n"
    "\n"
    "--status shows every slot's state and counters from the status file the\n"
    "running service keeps (/var/run/zel_sim.status): a table, JSON with --json,\n"
    "an HTML page with --html, Prometheus metrics with --prom; --watch shows\n"
    "the table or JSON again every second. Under a web server (CGI) it writes\n"
    "the CGI header first.\n"
    "One service runs at a time: a second one started while the first runs\n"
    "exits with status 1 (\"zel_sim is already running (pid N)\").\n"
    "See zel_sim(8).\n";

// Exit status of a second service started while one runs.
constexpr int EXIT_ALREADY_RUNNING = 1;

// Ends the service from its own decision (not a crash): the status file a
// last time (when it was ever written), the pid file removed while still held.
[[noreturn]] void service_exit(int status) {
    status_final();
    pid_file_drop();
    std::exit(status);
}

// A link's port change found no local port to bind ("listen sock failed!"
// is logged): the service ends, with status 0, and is started again.
[[noreturn]] void link_cannot_bind() {
    service_exit(0);
}

// Takes the pid file, so a second service on the same appliance stops here,
// before it opens a device, binds a port or writes the status file: it says
// which process runs and ends, without the exit hook's line. A pid file that
// cannot be taken at all (read-only /var/run, something other than a file at
// its path) is logged and start-up goes on: the channels matter more.
void take_pid_file() {
    char path[FIXED_PATH_MAX];
    if (fixed_path(PATH_PID, path, sizeof path) < 0)
        return; // cannot happen: fixed_root_check() left room for every path
    long holder = 0;
    int rc = pid_file_take(path, &holder);
    if (rc < 0 && errno == ENOENT) {
        // /var/run may be missing under a fresh root.
        char dir[FIXED_PATH_MAX];
        if (fixed_path(PATH_VAR_DIR, dir, sizeof dir) >= 0)
            ::mkdir(dir, 0755);
        if (fixed_path(PATH_RUN_DIR, dir, sizeof dir) >= 0)
            ::mkdir(dir, 0755);
        rc = pid_file_take(path, &holder);
    }
    if (rc == 1) {
        std::fprintf(stderr, "%s is already running (pid %ld)\n", APP_NAME, holder);
        std::_Exit(EXIT_ALREADY_RUNNING);
    }
    if (rc < 0)
        ZEL_LOG("pid file %s cannot be taken: %m; a second service would not be stopped",
                path);
}

// Reads the settings, makes the shared link and the channels of the slots
// whose SIM port opens, starts the link and the key pad. 0 when the shared
// link was made, -1 otherwise.
int create_channels() {
    if (settings_read_service() != 0)
        return -1;
    net_dev* shared = net_dev_create(g_settings.server, g_settings.tcp, 1, nullptr);
    if (shared == nullptr) {
        ZEL_LOG("net dev create fail!");
        return -1;
    }
    for (int n = 1; n <= MAX_CHANNELS; ++n) {
        uart* port = uart_create(n);
        if (port != nullptr)
            cli_create(port, n, g_settings.id_base, g_settings.channel_key, shared);
    }
    net_dev_start(shared);
    dev_create();
    return 0;
}

// Stops the service: closes the TCP links, writes the last status file and
// exits with status 0. Runs from the loop, or from start-up's waits for the
// configuration store (with the channels made so far). Its log line names
// the signal the operators' tools look for ("SIGKILL handler"), though it
// runs for SIGTERM and SIGQUIT.
[[noreturn]] void handle_kill(int /*signo*/) {
    ZEL_LOG("SIGKILL handler");
    close_tcp_links();
    service_exit(0);
}

} // namespace

int zel_main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        std::exit(0);
    }
    if (version_asked(argc, argv, APP_NAME))
        std::exit(0);
    // Reads the status file and nothing else; the option parser never sees it.
    if (argc > 1 && std::strcmp(argv[1], "--status") == 0)
        return status_command(argc - 1, argv + 1);
    if (fixed_root_check() != 0)
        std::exit(255);
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    // The handlers only note the signal; the loop then runs handle_kill, and
    // so does start-up while it waits for the configuration store.
    app_signal(SIGQUIT, handle_kill);
    app_signal(SIGTERM, handle_kill);
    status_note_start();

    app_init(argc, argv, OPTIONS, APP_NAME);
    take_pid_file();
    service_hooks_install(link_cannot_bind);
    channel_table_clear();
    // gpio_init, ipin_callback_init and status_init log their own failures;
    // the service runs on without a GPIO driver, a command pipe or a status
    // file.
    (void)gpio_init();
    if (create_channels() != 0) {
        ZEL_LOG_AS("main", "create channels failed!");
        service_exit(255);
    }
    (void)ipin_callback_init();
    auto_reboot_init();
    (void)status_init();
    // From here on nothing waits for the configuration store.
    syscfg_loop_started();
    app_run();
}

} // namespace zel
