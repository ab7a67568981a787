// What the simulator's tools share: their command-line words ("--name value"
// or "--name=value", "KEY=VALUE" settings) and their stop signals.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace zel {

struct tool_option {
    std::string name;          // the word, or its part before "=" for a long option
    std::string value;         // the part after "=", when there was one
    bool inline_value = false; // the value came with the word
};

inline tool_option split_option(const char* word) {
    tool_option o{word, {}, false};
    if (o.name.rfind("--", 0) == 0) {
        const std::size_t eq = o.name.find('=');
        if (eq != std::string::npos) {
            o.value = o.name.substr(eq + 1);
            o.name.resize(eq);
            o.inline_value = true;
        }
    }
    return o;
}

// "KEY=VALUE" split at the first "="; false without "=" or with an empty key.
inline bool split_setting(const std::string& text, std::pair<std::string, std::string>& out) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    out = {text.substr(0, eq), text.substr(eq + 1)};
    return true;
}

// Self-pipe of the stop signals: SIGTERM and SIGINT write a byte into it.
inline int g_tool_stop_pipe[2] = {-1, -1};

inline void tool_on_stop(int) {
    const int saved = errno;
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_tool_stop_pipe[1], &c, 1);
    errno = saved;
}

// Routes SIGTERM and SIGINT into the self-pipe and ignores SIGPIPE. A stop that
// comes while the tool is starting waits in the pipe until its loop runs.
// Returns the pipe's read end for the loop, or -1 after a message naming tool.
inline int tool_stop_signals(const char* tool) {
    if (::pipe2(g_tool_stop_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        std::fprintf(stderr, "%s: pipe: %s\n", tool, std::strerror(errno));
        return -1;
    }
    struct sigaction sa {};
    sa.sa_handler = tool_on_stop;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return g_tool_stop_pipe[0];
}

} // namespace zel
