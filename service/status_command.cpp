// zel_sim --status: the status file read and shown in the output asked for,
// once or every second.
#include "service/status_command.h"

#include "runtime/fixed_path.h"
#include "service/status_metrics.h"
#include "service/status_page.h"
#include "service/status_view.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace zel {
namespace {

// The outputs: the option that asks for one (none for the table), the media
// type a CGI program announces, whether --watch may repeat it.
struct status_output {
    const char* option;
    const char* content_type;
    bool watchable;
    void (*print)(std::FILE* out, const status_doc& doc, status_view_time t);
};

constexpr status_output OUTPUTS[] = {
    {nullptr, "text/plain; charset=utf-8", true, status_print_table},
    {"--json", "application/json", true, status_print_json},
    {"--html", "text/html; charset=utf-8", false, status_print_html},
    {"--prom", "text/plain; version=0.0.4; charset=utf-8", false, status_print_prom},
};

// Under a web server the answer starts with its header: the media type and
// a blank line, or for a missing file status 503 and the reason as text.
bool cgi() {
    return std::getenv("GATEWAY_INTERFACE") != nullptr;
}

// Shows the file once: 0, or 1 when it cannot be read (the reason on err).
int show(std::FILE* out, std::FILE* err, const char* path, const status_output& o,
         status_doc& doc) {
    const char* why = nullptr;
    if (status_read(path, doc, &why) != 0) {
        if (cgi()) {
            err = out;
            std::fputs("Status: 503 Service Unavailable\n"
                       "Content-Type: text/plain; charset=utf-8\n\n",
                       out);
        }
        std::fprintf(err, "zel_sim --status: cannot read %s: %s\n", path, why);
        return 1;
    }
    if (cgi())
        std::fprintf(out, "Content-Type: %s\n\n", o.content_type);
    o.print(out, doc, status_view_now(doc));
    return 0;
}

// A bad word: what is wrong, the word, more on it; exit status 255.
int usage_error(const char* what, const char* word, const char* more) {
    std::fprintf(stderr, "zel_sim --status: %s \"%s\"%s\n", what, word, more);
    return 255;
}

} // namespace

int status_command(int argc, char** argv) {
    const status_output* output = &OUTPUTS[0];
    bool watch = false;
    for (int i = 1; i < argc; ++i) {
        const status_output* asked = nullptr;
        for (const status_output& o : OUTPUTS)
            if (o.option != nullptr && std::strcmp(argv[i], o.option) == 0)
                asked = &o;
        if (std::strcmp(argv[i], "--watch") == 0)
            watch = true;
        else if (asked == nullptr)
            return usage_error("unknown option", argv[i], " (--json, --html, --prom, --watch)");
        else if (output != &OUTPUTS[0] && output != asked)
            return usage_error("a second output", argv[i], ": one of --json, --html, --prom");
        else
            output = asked;
    }
    if (watch && !output->watchable)
        return usage_error("--watch with", output->option, ": only the table and --json repeat");
    char path[FIXED_PATH_MAX];
    if (fixed_path(PATH_STATUS, path, sizeof path) < 0) {
        std::fprintf(stderr, "zel_sim --status: ZEL_SIM_ROOT is too long\n");
        return 1;
    }
    auto* doc = static_cast<status_doc*>(std::calloc(1, sizeof(status_doc)));
    if (doc == nullptr) {
        std::perror("zel_sim --status");
        return 1;
    }
    int rc = 0;
    for (;;) {
        // Like watch(1): the screen is cleared before each showing on a terminal.
        if (watch && ::isatty(STDOUT_FILENO) != 0)
            std::fputs("\033[H\033[2J", stdout);
        rc = show(stdout, watch ? stdout : stderr, path, *output, *doc);
        std::fflush(stdout);
        if (!watch)
            break;
        if (output == &OUTPUTS[0])
            std::fputs("\n", stdout);
        ::sleep(1);
    }
    std::free(doc);
    return rc;
}

} // namespace zel
