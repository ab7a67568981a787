// The simulated configuration store: replies byte for byte, the key file and
// its atomic rewrite, restart, the socket file; and the zel_cfgstore program.
#include "runtime/syscfg.h"
#include "sim/cfgstore.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Builds a filesystem-path address; the zero-initialised struct supplies the terminating NUL after
// the copied bytes.
sockaddr_un unix_addr(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    return a;
}

// Returns the whole file as a string; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat does not follow links, so only a socket at the path itself counts.
bool is_socket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Entries come in directory order, unsorted; the one caller expects exactly one name, so order
// does not matter there.
std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

// A requester on an abstract address, as the service's client is.
class requester {
  public:
    // sun_path[0] stays zero, which makes the address abstract, and the pid in the name keeps
    // concurrent test processes apart. The socket must be bound, because otherwise the store would
    // have no address to send its reply to.
    requester() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "zel-cfgstore-test-%d",
                      static_cast<int>(::getpid()));
        // Binding with the full struct size makes the name cover the whole buffer, trailing zeros
        // included.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    }
    ~requester() { ::close(fd_); }

    // Sends one request, lets the store serve it, and returns the reply
    // ("<none>" when none came).
    std::string ask(zel::cfgstore& store, const std::string& request) {
        // The store is served on this thread. The request must therefore be queued before
        // serve_once, which should handle exactly it (1). The reply is then awaited for up to 1000
        // ms of poll.
        const sockaddr_un to = unix_addr(store.socket_path());
        EXPECT_EQ(::sendto(fd_, request.data(), request.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(request.size()));
        EXPECT_EQ(store.serve_once(1000), 1);
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1)
            return "<none>";
        char buf[8192];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
    }

  private:
    int fd_;
};

// Each test gets a fresh temporary root. conf() and sock() are the paths the store is expected to
// derive from that root.
class Cfgstore : public ::testing::Test {
  protected:
    const std::string& root() const { return dir_.path(); }
    std::string conf() const { return root() + "/etc/syscfg.conf"; }
    std::string sock() const { return root() + "/tmp/.syscfg-server"; }

  private:
    zel::test::temp_dir dir_;
};

// Replies are "!" for a refusal, "!OK" for an accepted set, and ">" plus the value for a query.
// Only the first '=' splits a key from its value. Newline or NUL bytes, an empty key, a missing
// '=', a bare "?" and a 5000-byte value are all refused. The refused "k" is then not found.
TEST_F(Cfgstore, AnswersAndRewritesTheFile) {
    zel::cfgstore store;
    ASSERT_EQ(store.open(root(), conf()), 0) << store.error();
    EXPECT_EQ(store.socket_path(), sock());
    EXPECT_TRUE(is_socket(sock()));
    requester client;
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"?missing", "!"},
        {"a=1", "!OK"},
        {"?a", ">1"},
        {"url=http://h/?x=y", "!OK"},
        {"?url", ">http://h/?x=y"},
        {"e=", "!OK"},
        {"?e", ">"},
        {"a=2", "!OK"},
        {"?a", ">2"},
        {"bad\nkey=1", "!"},
        {"k=two\nlines", "!"},
        {std::string("k=nul\0x", 7), "!"},
        {"=v", "!"},
        {"noequals", "!"},
        {"", "!"},
        {"?", "!"},
        {"k=" + std::string(5000, 'x'), "!"},
        {"?k", "!"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client.ask(store, c.request), c.reply) << "request " << c.request;

    // Rejected keys never reach the file. The rewrite keeps the last value per key and writes one
    // "key=value" line per key, in key order (a, e, url).
    EXPECT_EQ(read_file(conf()), "a=2\ne=\nurl=http://h/?x=y\n");
    // Each rewrite went through a temporary file that was renamed into place.
    EXPECT_EQ(dir_entries(root() + "/etc"), std::vector<std::string>{"syscfg.conf"});
    // close removes the socket file as well as closing it.
    store.close();
    EXPECT_FALSE(std::filesystem::exists(sock()));
}

// The inner scope ends the first store before a second one opens on the same root and must read
// back values containing '=' and an empty value.
TEST_F(Cfgstore, KeysSurviveARestart) {
    {
        zel::cfgstore store;
        ASSERT_EQ(store.open(root(), conf()), 0) << store.error();
        EXPECT_EQ(store.set("ZEL_SVR", "10.0.0.1"), 0);
        EXPECT_EQ(store.set("ZEL_KEY", "k=e=y"), 0);
        EXPECT_EQ(store.set("EMPTY", ""), 0);
    }
    zel::cfgstore store;
    ASSERT_EQ(store.open(root(), conf()), 0) << store.error();
    requester client;
    EXPECT_EQ(client.ask(store, "?ZEL_SVR"), ">10.0.0.1");
    EXPECT_EQ(client.ask(store, "?ZEL_KEY"), ">k=e=y");
    EXPECT_EQ(client.ask(store, "?EMPTY"), ">");
}

// Lines without a key ("=orphan") or without '=' are skipped, as are blank lines. A value keeps
// any later '=' ("a=b"), and a repeated key keeps its last value ("c").
TEST_F(Cfgstore, LoadsAHandWrittenFile) {
    std::filesystem::create_directories(root() + "/etc");
    std::ofstream(conf()) << "# comment without equals\nLC_PORT=30000\n\n=orphan\nX=a=b\nX=c\n";
    zel::cfgstore store;
    ASSERT_EQ(store.open(root(), conf()), 0) << store.error();
    ASSERT_NE(store.get("LC_PORT"), nullptr);
    EXPECT_EQ(*store.get("LC_PORT"), "30000");
    ASSERT_NE(store.get("X"), nullptr);
    EXPECT_EQ(*store.get("X"), "c");
    EXPECT_EQ(store.get(""), nullptr);
    EXPECT_EQ(store.get("# comment without equals"), nullptr);
}

// The dead socket is closed but never unlinked, which leaves a socket file that nothing listens
// on.
TEST_F(Cfgstore, SocketFileHandling) {
    // A socket file left by a store that died is replaced.
    std::filesystem::create_directories(root() + "/tmp");
    {
        const int dead = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        const sockaddr_un a = unix_addr(sock());
        ASSERT_EQ(::bind(dead, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ::close(dead);
    }
    zel::cfgstore first;
    ASSERT_EQ(first.open(root(), conf()), 0) << first.error();

    // A live store is not taken over.
    zel::cfgstore second;
    EXPECT_EQ(second.open(root(), conf()), -1);
    EXPECT_NE(second.error().find("already serving"), std::string::npos) << second.error();
    EXPECT_TRUE(is_socket(sock()));
    first.close();

    // Something that is not a socket is left alone.
    std::ofstream(sock()) << "keep";
    EXPECT_EQ(second.open(root(), conf()), -1);
    EXPECT_NE(second.error().find("not a socket"), std::string::npos) << second.error();
    EXPECT_EQ(read_file(sock()), "keep");

    // 108 characters of socket path do not fit (107 and the NUL do).
    const std::string tail = "/tmp/.syscfg-server";
    zel::cfgstore store;
    // 89 characters of root plus the 19-character tail make 108, one more than sun_path holds with
    // its NUL.
    EXPECT_EQ(store.open(std::string(108 - tail.size(), 'r'), conf()), -1);
    EXPECT_NE(store.error().find("too long"), std::string::npos) << store.error();
}

// Runs build/bin/zel_cfgstore (through the emulator in a cross build) with
// standard error going to a file.
pid_t spawn_cfgstore(const std::vector<std::string>& args, const std::string& err_file) {
    // Words from ZEL_TEST_EMULATOR, split on whitespace, prefix the program. posix_spawnp looks a
    // bare emulator name up in PATH.
    std::vector<std::string> words;
    if (const char* emu = std::getenv("ZEL_TEST_EMULATOR")) {
        std::istringstream in(emu);
        for (std::string w; in >> w;)
            words.push_back(w);
    }
    // ZEL_BIN_DIR must be set, since a null getenv here cannot build a string; CfgstoreProgram's
    // SetUp skips the test when it is unset.
    words.push_back(std::string(std::getenv("ZEL_BIN_DIR")) + "/zel_cfgstore");
    words.insert(words.end(), args.begin(), args.end());
    // The argv pointers point into words, which outlives the spawn call.
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, the file is opened on descriptor 2, so the program's stderr lands in err_file.
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << argv[0];
    return rc == 0 ? pid : -1;
}

// Returns the exit code, or -1 (and a failure) when the child ended by a signal.
int wait_exit(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CfgstoreProgram : public Cfgstore {
  protected:
    void SetUp() override {
        if (std::getenv("ZEL_BIN_DIR") == nullptr)
            GTEST_SKIP() << "ZEL_BIN_DIR is not set (run through ctest)";
    }
    // Unsetting ZEL_SIM_ROOT and resetting the syscfg client keep a later test from reaching this
    // test's stopped store.
    void TearDown() override {
        zel::syscfg_reset_for_tests();
        ::unsetenv("ZEL_SIM_ROOT");
    }
};

TEST_F(CfgstoreProgram, ServesUntilSigterm) {
    const std::string file = root() + "/conf/keys.txt";
    // "--set" is given in both its spaced and its '=' form, and one value contains '='.
    const pid_t pid = spawn_cfgstore(
        {"--root", root(), "--file", file, "--set", "PRE=x=y", "--set=PWD1=1"}, root() + "/err");
    ASSERT_GT(pid, 0);
    // The 20 s allowance covers a slow start under an emulator. On timeout the child is killed and
    // reaped so that it does not outlive the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!is_socket(sock()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!is_socket(sock())) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << "no socket; stderr: " << read_file(root() + "/err");
    }

    ::setenv("ZEL_SIM_ROOT", root().c_str(), 1);
    // The reset must follow setenv so that the syscfg client picks up the new root. syscfg_getf
    // formats "S%d_P" with 1 into the key "S1_P".
    zel::syscfg_reset_for_tests();
    EXPECT_STREQ(zel::syscfg_get("PRE"), "x=y");
    EXPECT_EQ(zel::syscfg_set("S1_P", "1"), 0);
    EXPECT_STREQ(zel::syscfg_getf("S%d_P", 1), "1");
    EXPECT_EQ(zel::syscfg_get("NONE"), nullptr);

    // SIGTERM should end the program with status 0, remove its socket and leave the file with all
    // three keys in order.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_FALSE(std::filesystem::exists(sock()));
    EXPECT_EQ(read_file(file), "PRE=x=y\nPWD1=1\nS1_P=1\n");
    EXPECT_EQ(read_file(root() + "/err"), "");
}

TEST_F(CfgstoreProgram, RefusesARootTooLongForASocket) {
    // The root alone is already longer than sun_path, so the program must exit 1 and report "too
    // long" on stderr.
    const std::string root_long = root() + "/" + std::string(110, 'r');
    const pid_t pid = spawn_cfgstore({"--root", root_long}, root() + "/err");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 1);
    EXPECT_NE(read_file(root() + "/err").find("too long"), std::string::npos)
        << read_file(root() + "/err");
}

} // namespace
