/*
 * Runs a project program as a child process for a test, behind the emulator command in
 * ZEL_TEST_EMULATOR when one is set, with standard input from /dev/null and standard output and
 * error going to files in the work dir. running() is the only place that reaps the child and
 * caches its decoded status; wait(), stop() and the destructor all go through it. Output is read
 * back by rereading the whole file, so wait_output() can poll while the child still runs.
 */
#include "support/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zel::test {
namespace {

// A null text gives no words, so with no emulator the program path becomes argv[0]; "emu -x" gives
// {"emu", "-x"} with the program path after them.
std::vector<std::string> split_words(const char* text) {
    std::vector<std::string> words;
    std::istringstream in(text != nullptr ? text : "");
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// An exit code is kept as it is, a signal becomes 128 plus its number (SIGKILL, 9, gives 137),
// anything else -1.
int decode(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

std::string program_path(const std::string& name) {
    const char* dir = std::getenv("ZEL_BIN_DIR");
    return std::string(dir != nullptr ? dir : "build/bin") + "/" + name;
}

// A child that was never reaped is killed here.
process::~process() {
    if (pid_ > 0 && status_ < 0)
        stop(SIGKILL, 2000);
}

bool process::start(const std::string& name, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env, const std::string& work_dir) {
    std::vector<std::string> argv = split_words(std::getenv("ZEL_TEST_EMULATOR"));
    argv.push_back(program_path(name));
    argv.insert(argv.end(), args.begin(), args.end());
    // The test process's PID in the names keeps test programs that share a work dir apart; a
    // second start of the same name in one process truncates the earlier files.
    out_path_ = work_dir + "/" + name + "." + std::to_string(::getpid()) + ".out";
    err_path_ = work_dir + "/" + name + "." + std::to_string(::getpid()) + ".err";

    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 leaves close-on-exec off the new 0, 1 and 2, so only the original descriptors close at
    // exec.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // The test's settings replace inherited ones of the same name.
        for (const auto& e : extra_env)
            ::putenv(const_cast<char*>(e.c_str()));
        ::execvp(cargv[0], cargv.data());
        // Reached only when exec fails.
        _exit(127);
    }
    ::close(out);
    ::close(err);
    ::close(in);
    // Drops the previous child's status so running() polls the new PID.
    status_ = -1;
    return pid_ > 0;
}

bool process::running() {
    if (pid_ <= 0 || status_ >= 0)
        return false;
    int st = 0;
    // WNOHANG keeps this a poll; once reaped, the status is cached and later calls return false at
    // once.
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = decode(st);
        return false;
    }
    return true;
}

int process::wait(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        if (std::chrono::steady_clock::now() > end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

// The signal goes only to a live child; after timeout_ms it is killed outright and -1 is returned.
int process::stop(int sig, int timeout_ms) {
    if (pid_ <= 0)
        return -1;
    if (running())
        ::kill(pid_, sig);
    const int st = wait(timeout_ms);
    if (st < 0) {
        ::kill(pid_, SIGKILL);
        wait(2000);
        return -1;
    }
    return st;
}

std::string process::out() const {
    return slurp(out_path_);
}
std::string process::err() const {
    return slurp(err_path_);
}

bool process::wait_output(const std::string& text, int timeout_ms, bool in_err) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The file is read before the deadline is checked, so even a zero timeout looks once.
    for (;;) {
        const std::string s = in_err ? err() : out();
        if (s.find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace zel::test
