// What the benchmark programs share: starting the build's programs with
// their output in files and ending them by PID, reading a process's CPU time
// and /proc/PID/status, a free port, percentiles, and printing figures.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zel::bench {

// Set by SIGINT and SIGTERM (on_signal): every wait ends early.
inline volatile std::sig_atomic_t g_stop = 0;
inline void on_signal(int) {
    g_stop = 1;
}

inline std::int64_t now_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void figure(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void figure(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A program of the build, started with its output in files and ended by PID.
class child {
  public:
    ~child() { stop(SIGKILL, 1000); }

    bool start(const std::string& prog, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& dir,
               const std::string& name) {
        out_ = dir + "/" + name + ".out";
        err_ = dir + "/" + name + ".err";
        std::vector<std::string> all{prog};
        all.insert(all.end(), args.begin(), args.end());
        const pid_t pid = ::fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            // Nothing outlives the benchmark, even when it is killed.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (const auto& e : env)
                ::putenv(const_cast<char*>(e.c_str()));
            const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(dir.c_str()) != 0)
                ::_exit(127);
            std::vector<char*> argv;
            for (auto& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(prog.c_str(), argv.data());
            ::_exit(127);
        }
        pid_ = pid;
        return true;
    }

    pid_t pid() const { return pid_; }

    bool running() {
        if (pid_ <= 0)
            return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Sends sig and waits up to timeout_ms; the exit status, or -1 when it had
    // to be killed.
    int stop(int sig, int timeout_ms) {
        if (!running())
            return status_;
        ::kill(pid_, sig);
        ::kill(pid_, SIGCONT); // a stopped program must run to act on sig
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (!running())
                return status_;
            ::usleep(10000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }

    bool wait_output(const std::string& text, int timeout_ms) {
        for (int waited = 0; waited < timeout_ms && g_stop == 0; waited += 20) {
            if (slurp(out_).find(text) != std::string::npos)
                return true;
            if (!running())
                return false;
            ::usleep(20000);
        }
        return false;
    }

    std::string err() const { return slurp(err_); }
    const std::string& err_path() const { return err_; }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_;
    std::string err_;
};

// Nanoseconds the process has spent on a CPU.
inline std::int64_t cpu_ns(pid_t pid) {
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    if (sched >> ns && ns >= 0)
        return ns;
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(paren + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // Fields 3..13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i)
        rest >> field;
    rest >> utime >> stime;
    return (utime + stime) * (1000000000LL / ::sysconf(_SC_CLK_TCK));
}

// A number field of /proc/PID/status (VmHWM in KiB, context switches, ...).
inline long status_kib(pid_t pid, const char* key) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return -1;
}

// The folder this program was started from (the build's bin folder).
inline std::string self_dir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    return std::filesystem::path(buf).parent_path().string();
}

// The directory of --bin as an absolute path: the programs it names are
// started from their own working directories.
inline std::string bin_dir(const char* arg) {
    return std::filesystem::absolute(arg).lexically_normal().string();
}

// A UDP port nobody holds at the moment.
inline int free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    // Nearest rank.
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::min(v.size(), std::max<std::size_t>(rank, 1)) - 1];
}

} // namespace zel::bench
