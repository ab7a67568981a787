// Options: command-line forms and their errors, the rc files and their line
// rules, precedence between command line, rc files and environment. Each
// parse runs in a child process with its own HOME and appliance root, so
// the exact standard-error bytes and the exit status can be checked.
#include "runtime/app.h"
#include "runtime/app_opt.h"
#include "runtime/log.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using zel::test::temp_dir;
using text = std::optional<std::string>;

// The service's one option, plus a switch and an environment variable to
// cover the other kind and the environment step.
const zel::app_opt_spec TABLE[] = {
    {"server", 's', "ZEL_TEST_SERVER", zel::APP_OPT_STRING},
    {"verbose", 'v', nullptr, zel::APP_OPT_SWITCH},
    {nullptr, '\0', nullptr, 0},
};

// Binary mode keeps the child's standard error byte for byte; a missing file gives "".
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// The child's HOME: the test's home folder, removed, or a path of 5001 characters.
enum class home_kind { normal, unset, too_long };

// Something other than a regular file at an rc file's path.
enum class rc_special { none, user_fifo, user_folder, system_dev_zero, system_fifo_link };

// One parse's inputs; an unset text means that file is not written or that variable is removed in
// the child.
struct setup {
    setup(std::vector<std::string> a, text user = {}, text system = {}, text e = {},
          home_kind h = home_kind::normal, rc_special sp = rc_special::none)
        : args(std::move(a)), user_rc(std::move(user)), system_rc(std::move(system)),
          env(std::move(e)), home(h), special(sp) {}
    std::vector<std::string> args; // after the program name
    text user_rc;                  // $HOME/.zel_simrc
    text system_rc;                // $ZEL_SIM_ROOT/etc/zel_sim.conf
    text env;                      // ZEL_TEST_SERVER
    home_kind home;
    // With a special kind, the matching rc text must stay unset, or mkfifo, mkdir or symlink finds
    // the path already taken.
    rc_special special;
};

// What the child reported; the three texts stay empty when the child ended before writing its
// result file.
struct outcome {
    int status = -1; // exit status of the child
    std::string err; // everything written to standard error
    text server;
    text verbose;
    text positional;
};

// Writes an option's value for the parent: "-" for none, "=text" otherwise.
void put(std::FILE* f, const char* v) {
    if (v == nullptr)
        std::fputs("-\n", f);
    else
        std::fprintf(f, "=%s\n", v);
}

// A missing line or "-" gives nullopt and "=text" gives text, so "=" alone is a value that is
// present but empty.
text take(std::istream& in) {
    std::string line;
    if (!std::getline(in, line) || line.empty() || line[0] == '-')
        return std::nullopt;
    return line.substr(1);
}

// Parses in a child: the exit status, standard error and the recorded values.
outcome run(const setup& s) {
    temp_dir dir;
    const std::string home = dir.path() + "/home";
    const std::string root = dir.path() + "/root";
    EXPECT_EQ(::mkdir(home.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(root.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir((root + "/etc").c_str(), 0755), 0);
    if (s.user_rc)
        write_file(home + "/.zel_simrc", *s.user_rc);
    if (s.system_rc)
        write_file(root + "/etc/zel_sim.conf", *s.system_rc);
    const std::string user_path = home + "/.zel_simrc";
    const std::string system_path = root + "/etc/zel_sim.conf";
    switch (s.special) {
    case rc_special::none:
        break;
    case rc_special::user_fifo:
        EXPECT_EQ(::mkfifo(user_path.c_str(), 0600), 0);
        break;
    case rc_special::user_folder:
        EXPECT_EQ(::mkdir(user_path.c_str(), 0755), 0);
        break;
    case rc_special::system_dev_zero:
        EXPECT_EQ(::symlink("/dev/zero", system_path.c_str()), 0);
        break;
    case rc_special::system_fifo_link:
        EXPECT_EQ(::mkfifo((root + "/etc/fifo").c_str(), 0600), 0);
        EXPECT_EQ(::symlink((root + "/etc/fifo").c_str(), system_path.c_str()), 0);
        break;
    }
    const std::string err_path = dir.path() + "/stderr";
    const std::string result_path = dir.path() + "/result";

    std::vector<std::string> words{"zel_sim"};
    words.insert(words.end(), s.args.begin(), s.args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // Flushes stdio buffers so the child does not write the parent's pending output a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10); // a parse that hangs ends here and fails its case
        // Standard error goes to a file so its exact bytes can be compared.
        const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
        if (s.home == home_kind::unset)
            ::unsetenv("HOME");
        else if (s.home == home_kind::too_long)
            ::setenv("HOME", ("/" + std::string(5000, 'h')).c_str(), 1);
        else
            ::setenv("HOME", home.c_str(), 1);
        ::setenv("ZEL_SIM_ROOT", root.c_str(), 1);
        if (s.env)
            ::setenv("ZEL_TEST_SERVER", s.env->c_str(), 1);
        else
            ::unsetenv("ZEL_TEST_SERVER");
        // The forked child carries whatever options this process had recorded; they are cleared
        // before parsing.
        zel::app_opt_reset_for_tests();
        const int r = zel::app_parse(static_cast<int>(words.size()), argv.data(), TABLE, "zel_sim");
        // Three lines in order: server, verbose, then the positional words' record.
        std::FILE* f = std::fopen(result_path.c_str(), "w");
        put(f, zel::app_opt_get("server", 0));
        put(f, zel::app_opt_get("verbose", 0));
        put(f, zel::app_opt_get(nullptr, 0));
        std::fclose(f);
        ::_exit(r == 0 ? 0 : 1);
    }
    outcome o;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal, such as the alarm, gets 1000 plus its raw status, which never
    // equals an expected exit code.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
    o.err = read_file(err_path);
    std::istringstream result(read_file(result_path));
    o.server = take(result);
    o.verbose = take(result);
    o.positional = take(result);
    return o;
}

struct option_case {
    option_case(const char* w, setup g, int st, std::string e, text srv, text vrb = {})
        : what(w), given(std::move(g)), status(st), err(std::move(e)), server(std::move(srv)),
          verbose(std::move(vrb)) {}
    const char* what;
    setup given;
    int status;
    std::string err;
    text server;
    text verbose;
};

const std::string NO_ARG_WARNING = "Warning: no argument needed!\n";

// Server and verbose are compared only when status 0 is expected; the positional record is never
// compared.
void check(const std::vector<option_case>& cases) {
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.what);
        const outcome o = run(c.given);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
        if (c.status == 0) {
            EXPECT_EQ(o.server, c.server);
            EXPECT_EQ(o.verbose, c.verbose);
        }
    }
}

TEST(AppOpt, CommandLine) {
    const std::string long_missing = "option \"--server\" require an argument\n";
    const std::string short_missing = "option \"-s\" require an argument\n";
    // The cases fix these rules: -s takes the next word whatever it looks like, while --server
    // rejects a next word starting with "-" but accepts a lone "-"; -s must end its cluster and
    // takes no glued value; an unknown long name or letter silently ends command-line parsing, yet
    // rc files are still read; each stray word, and each word after "--", prints one warning.
    check({
        {"short form", {{"-s", "10.0.0.1"}}, 0, "", "10.0.0.1"},
        {"long form", {{"--server", "10.0.0.1"}}, 0, "", "10.0.0.1"},
        {"long form with =", {{"--server=10.0.0.1"}}, 0, "", "10.0.0.1"},
        {"empty value", {{"--server="}}, 0, "", ""},
        {"later = belong to the value", {{"--server=a=b"}}, 0, "", "a=b"},
        {"a lone - is a value", {{"--server", "-"}}, 0, "", "-"},
        {"last occurrence wins", {{"-s", "1.1.1.1", "-s", "2.2.2.2"}}, 0, "", "2.2.2.2"},
        {"short value taken as it is", {{"-s", "-x"}}, 0, "", "-x"},
        {"switch cluster", {{"-vs", "1.2.3.4"}}, 0, "", "1.2.3.4", ""},
        {"long switch", {{"--verbose"}}, 0, "", std::nullopt, ""},

        {"--server last", {{"--server"}}, 255, long_missing, {}},
        {"--server before an option", {{"--server", "-x"}}, 255, long_missing, {}},
        {"-s last", {{"-s"}}, 255, short_missing, {}},
        {"-s with a glued value", {{"-s10.0.0.1"}}, 255, short_missing, {}},
        {"-s not last in its cluster", {{"-sv", "1.2.3.4"}}, 255, short_missing, {}},

        {"abbreviation stops parsing; rc files still read",
         {{"--serv=1.2.3.4", "-s", "9.9.9.9"}, "server=5.5.5.5\n"},
         0,
         "",
         "5.5.5.5"},
        {"longer name is unknown too", {{"--serverx=1", "-s", "9.9.9.9"}}, 0, "", {}},
        {"unknown letter stops parsing", {{"-v", "-x", "-s", "9.9.9.9"}}, 0, "", {}, ""},
        {"unknown letter after known ones", {{"-vx", "-s", "9.9.9.9"}}, 0, "", {}, ""},

        {"stray word", {{"foo", "-s", "1.2.3.4"}}, 0, NO_ARG_WARNING, "1.2.3.4"},
        {"lone dash is a word", {{"-"}}, 0, NO_ARG_WARNING, {}},
        {"-- makes the next word positional",
         {{"--", "-s", "1.2.3.4"}},
         0,
         NO_ARG_WARNING + NO_ARG_WARNING,
         {}},
        {"-- at the end", {{"--"}}, 0, "", {}},
    });
}

TEST(AppOpt, RcFilesAndEnvironment) {
    const std::string long_line = "server=" + std::string(1100, 'x') + "\nport=1\n";
    // The cases fix the order command line, user rc, system rc, environment, each source filling
    // only what earlier ones left unset, and the first line in a file winning; blanks around the
    // key are dropped and trailing blanks and "\r" cut from the value, but a blank after "="
    // stays; unknown keys, empty keys and a string key without "=" are reported by their line in
    // their own file.
    check({
        {"user file over system file",
         {{}, "server=1.2.3.4\n", "server=5.6.7.8\n"},
         0,
         "",
         "1.2.3.4"},
        {"system file alone", {{}, {}, "server=5.6.7.8\n"}, 0, "", "5.6.7.8"},
        {"command line over both",
         {{"-s", "9.9.9.9"}, "server=1.2.3.4\n", "server=5.6.7.8\n"},
         0,
         "",
         "9.9.9.9"},
        {"first line of a file wins", {{}, "server=1\nserver=2\n"}, 0, "", "1"},
        {"environment last", {{}, {}, {}, std::string("7.7.7.7")}, 0, "", "7.7.7.7"},
        {"environment below the rc files",
         {{}, {}, "server=5.6.7.8\n", std::string("7.7.7.7")},
         0,
         "",
         "5.6.7.8"},
        {"blanks around =", {{}, "  server = 1.2.3.4  \r\n"}, 0, "", " 1.2.3.4"},
        {"comments, blank lines, unknown keys",
         {{}, "# comment\n  \t \n\n   # indented comment\nport=5\nserver=1.2.3.4\n"},
         0,
         "invalid line 5\n",
         "1.2.3.4"},
        {"key without = takes no value; the next file still counts",
         {{}, "server\n", "server=5.6.7.8\n"},
         0,
         "invalid line 1\n",
         "5.6.7.8"},
        {"switch without =", {{}, "verbose\n"}, 0, "", {}, ""},
        {"empty key", {{}, "=5\n"}, 0, "invalid line 1\n", {}},
        {"long lines are read in pieces",
         {{}, long_line},
         0,
         "invalid line 2\ninvalid line 3\n",
         std::string(1022 - 7, 'x')},
        {"lines are counted per file",
         {{}, "a=1\n", "\nb=2\n"},
         0,
         "invalid line 1\ninvalid line 2\n",
         {}},
        {"HOME unset",
         {{}, "server=1.2.3.4\n", "server=5.6.7.8\n", {}, home_kind::unset},
         0,
         "",
         "5.6.7.8"},
        {"HOME too long for a path",
         {{}, "server=1.2.3.4\n", "server=5.6.7.8\n", {}, home_kind::too_long},
         0,
         "",
         "5.6.7.8"},
    });
}

// Only regular files are read: a FIFO (no writer ever comes), a device that
// never ends and a folder are skipped without a word, and the other file
// still counts.
TEST(AppOpt, RcFilesThatAreNoRegularFilesAreSkipped) {
    check({
        {"per-user file a FIFO",
         {{}, {}, "server=5.6.7.8\n", {}, home_kind::normal, rc_special::user_fifo},
         0,
         "",
         "5.6.7.8"},
        {"per-user file a folder",
         {{}, {}, "server=5.6.7.8\n", {}, home_kind::normal, rc_special::user_folder},
         0,
         "",
         "5.6.7.8"},
        {"system file a link to /dev/zero",
         {{}, "server=1.2.3.4\n", {}, {}, home_kind::normal, rc_special::system_dev_zero},
         0,
         "",
         "1.2.3.4"},
        {"system file a link to a FIFO",
         {{}, {}, {}, std::string("7.7.7.7"), home_kind::normal, rc_special::system_fifo_link},
         0,
         "",
         "7.7.7.7"},
    });
}

TEST(AppOpt, RecordsAndLookups) {
    // This test parses in the test process itself, so records left by earlier tests are cleared
    // first.
    zel::app_opt_reset_for_tests();
    char a0[] = "zel_sim", a1[] = "-s", a2[] = "10.0.0.1", a3[] = "-v", a4[] = "word";
    char* argv[] = {a0, a1, a2, a3, a4, nullptr};
    ::setenv("ZEL_SIM_ROOT", "/nonexistent-zel-root", 1);
    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home != nullptr ? old_home : "";
    ::setenv("HOME", "/nonexistent-zel-home", 1);
    ::unsetenv("ZEL_TEST_SERVER");
    // The positional word's warning goes to standard error; silence it here.
    const int saved = ::dup(2);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    EXPECT_EQ(zel::app_parse(5, argv, TABLE, "zel_sim"), 0);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(null_fd);
    ::unsetenv("ZEL_SIM_ROOT");
    // HOME is put back as it was, or removed again if it was unset.
    if (old_home != nullptr)
        ::setenv("HOME", saved_home.c_str(), 1);
    else
        ::unsetenv("HOME");

    EXPECT_STREQ(zel::app_opt_get("server", 0), "10.0.0.1");
    // With APP_OPT_INDEXED the last argument picks a value by position; server was given once, so
    // index 1 has none.
    EXPECT_STREQ(zel::app_opt_get("server", zel::APP_OPT_INDEXED, 0), "10.0.0.1");
    EXPECT_EQ(zel::app_opt_get("server", zel::APP_OPT_INDEXED, 1), nullptr);
    // A switch that was given, and the positional record, read as "" rather than null.
    EXPECT_STREQ(zel::app_opt_get("verbose", 0), "");
    EXPECT_STREQ(zel::app_opt_get(nullptr, 0), ""); // the positional words' record
    // A lookup needs the full name; "serve" finds nothing.
    EXPECT_EQ(zel::app_opt_get("serve", 0), nullptr);

    // Newest first, one record per name.
    std::vector<std::string> names;
    for (const zel::app_opt* o = zel::app_opt_list(); o != nullptr; o = o->next)
        names.push_back(o->name ? o->name : "(positional)");
    EXPECT_EQ(names, (std::vector<std::string>{"(positional)", "verbose", "server"}));

    zel::app_opt_reset_for_tests();
    EXPECT_EQ(zel::app_opt_list(), nullptr);
    EXPECT_EQ(zel::app_opt_get("server", 0), nullptr);
}

// app_init installs handlers and an exit hook for the whole process, so it runs in a child and the
// parent reads the child's log through a pipe.
TEST(AppOpt, InitInstallsTheHandlersLast) {
    // In a child: the exit hook closes every descriptor.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(p[1], 2);
        // The child's standard error and its log both go into the pipe.
        zel::log_set_fd(2);
        ::setenv("ZEL_SIM_ROOT", "/nonexistent-zel-root", 1);
        ::unsetenv("HOME");
        zel::app_opt_reset_for_tests();
        char a0[] = "zel_sim", a1[] = "--server=1.2.3.4";
        char* argv[] = {a0, a1, nullptr};
        if (zel::app_init(2, argv, TABLE, "zel_sim") != 0 ||
            std::strcmp(zel::app_opt_get("server", 0), "1.2.3.4") != 0)
            ::_exit(1);
        ::raise(SIGPIPE); // logged by the loop, not fatal
        zel::app_run_once(0);
        // std::exit rather than _exit, so the exit hook runs and logs "exiting ...".
        std::exit(0);
    }
    ::close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    // Reads to end of file, which comes only once no write end stays open; the parent closed its
    // own above.
    while ((n = ::read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    // Two log lines are expected: the SIGPIPE reported from sigio_handler() during the loop turn,
    // and the exit message from app_atexit().
    EXPECT_NE(out.find("  sigio_handler(): app.cpp: "), std::string::npos) << out;
    EXPECT_NE(out.find(": SIGPIPE!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  app_atexit(): app.cpp: "), std::string::npos) << out;
    EXPECT_NE(out.find(": exiting ...\n"), std::string::npos) << out;
}

} // namespace
