// The options: the command line, the per-user rc file, the system rc file and
// the environment (app_parse). Input: the command-line words one a line up to
// a zero byte, the per-user rc file up to a zero byte, then the system file.
//
// Properties: the options recorded are exactly those a plain reading of the
// four sources gives (the command line wins, then the per-user file, then the
// system file, then the environment; the first line of a key wins in the
// files), each at most once. Command lines that end the program with status
// 255 are left out (the model says which).
#include "fuzz_support.h"
#include "runtime/app_opt.h"

#include <fcntl.h>
#include <map>
#include <optional>

using namespace zel;

namespace {

constexpr app_opt_spec TABLE[] = {
    {"server", 's', nullptr, APP_OPT_STRING},
    {"verbose", 'v', nullptr, APP_OPT_SWITCH},
    {"port", 'p', "ZEL_FUZZ_PORT", APP_OPT_STRING},
    {nullptr, '\0', nullptr, 0},
};
constexpr const char* APP = "zel_fuzz";
constexpr const char* ENV_PORT = "7";

// The model's records: name ("" for the positional words) to text.
using records = std::map<std::string, std::string>;

const app_opt_spec* by_name(const std::string& name) {
    for (const app_opt_spec* r = TABLE; r->name != nullptr; ++r)
        if (name == r->name)
            return r;
    return nullptr;
}

const app_opt_spec* by_letter(char c) {
    for (const app_opt_spec* r = TABLE; r->name != nullptr; ++r)
        if (r->short_name == c)
            return r;
    return nullptr;
}

// The command line's records, or nothing when it would end the program.
std::optional<records> command_line(const std::vector<std::string>& argv) {
    records out;
    const std::size_t argc = argv.size();
    for (std::size_t i = 1; i < argc; ++i) {
        const std::string& w = argv[i];
        if (w.size() < 2 || w[0] != '-') {
            out[""] = "";
            continue;
        }
        if (w == "--") {
            if (i + 1 < argc) {
                ++i;
                out[""] = "";
            }
            continue;
        }
        if (w[1] == '-') {
            const std::string name = w.substr(2);
            const std::size_t eq = name.find('=');
            const app_opt_spec* row = by_name(name.substr(0, eq));
            if (row == nullptr)
                return out;
            std::string value;
            if (row->kind == APP_OPT_STRING) {
                if (eq != std::string::npos) {
                    value = name.substr(eq + 1);
                } else {
                    if (i + 1 >= argc || (argv[i + 1].size() > 1 && argv[i + 1][0] == '-'))
                        return std::nullopt;
                    value = argv[++i];
                }
            }
            out[row->name] = value;
            continue;
        }
        for (std::size_t k = 1; k < w.size(); ++k) {
            const app_opt_spec* row = by_letter(w[k]);
            if (row == nullptr)
                return out;
            std::string value;
            if (row->kind == APP_OPT_STRING) {
                if (k + 1 < w.size() || i + 1 >= argc)
                    return std::nullopt;
                value = argv[++i];
            }
            out[row->name] = value;
        }
    }
    return out;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Adds what an rc file sets and nothing set before it.
void rc_file(const std::string& file, records& out) {
    std::size_t at = 0;
    while (at < file.size()) {
        // One fgets call into a 1023-byte buffer.
        std::size_t end = at;
        while (end < file.size() && end - at < 1022 && file[end] != '\n')
            ++end;
        if (end < file.size() && end - at < 1022 && file[end] == '\n')
            ++end;
        std::string line = file.substr(at, end - at);
        at = end;
        line = line.substr(0, line.find('\0'));
        std::size_t b = 0;
        while (b < line.size() && blank(line[b]))
            ++b;
        std::size_t e = line.size();
        while (e > b && blank(line[e - 1]))
            --e;
        line = line.substr(b, e - b);
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t eq = line.find('=');
        std::string key = line.substr(0, eq);
        while (!key.empty() && blank(key.back()))
            key.pop_back();
        const app_opt_spec* row = by_name(key);
        if (row == nullptr || (eq == std::string::npos && row->kind == APP_OPT_STRING))
            continue;
        if (out.count(row->name) == 0)
            out[row->name] = row->kind == APP_OPT_STRING ? line.substr(eq + 1) : "";
    }
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return out;
}

int g_null = -1;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& root = fuzz::sim_root();
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("ZEL_FUZZ_PORT", ENV_PORT, 1);
    g_null = ::open("/dev/null", O_WRONLY);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reader in(data, size);
    std::vector<std::string> argv = {"zel_fuzz"};
    const std::string words = in.text_until(0);
    if (!words.empty())
        for (const auto& w : split_lines(words))
            argv.push_back(w);
    const std::string user_rc = in.text_until(0);
    const auto system_rc = in.rest();

    std::optional<records> want = command_line(argv);
    if (!want)
        return -1; // the program would end here: not worth keeping
    rc_file(user_rc, *want);
    rc_file(fuzz::as_text(system_rc), *want);
    if (want->count("port") == 0)
        (*want)["port"] = ENV_PORT;

    const std::string& root = fuzz::sim_root();
    fuzz::write_file(root + "/home/.zel_fuzzrc",
                     {reinterpret_cast<const std::uint8_t*>(user_rc.data()), user_rc.size()});
    fuzz::write_file(root + "/etc/zel_fuzz.conf", system_rc);

    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    // The parser's warnings go to standard error: keep them out of the fuzzer's report.
    const int saved = ::dup(2);
    ::dup2(g_null, 2);
    app_parse(static_cast<int>(argv.size()), args.data(), TABLE, APP);
    ::dup2(saved, 2);
    ::close(saved);

    records got;
    for (const app_opt* o = app_opt_list(); o != nullptr; o = o->next) {
        const std::string name = o->name != nullptr ? o->name : "";
        FUZZ_CHECK(got.count(name) == 0, "option \"%s\" recorded twice", name.c_str());
        FUZZ_CHECK(o->text != nullptr);
        got[name] = o->text;
        const char* read = app_opt_get(o->name, 0);
        FUZZ_CHECK(read == o->text);
        FUZZ_CHECK(app_opt_get(o->name, APP_OPT_INDEXED, 1) == nullptr);
    }
    if (got != *want) {
        for (const auto& [k, v] : got)
            std::fprintf(stderr, "recorded %s=\"%s\"\n", k.c_str(), v.c_str());
        for (const auto& [k, v] : *want)
            std::fprintf(stderr, "expected %s=\"%s\"\n", k.c_str(), v.c_str());
        FUZZ_CHECK(false, "the options recorded differ from the model");
    }
    app_opt_reset_for_tests();
    return 0;
}
