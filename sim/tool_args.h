// Command-line words of the simulator's tools: "--name value" or "--name=value",
// and "KEY=VALUE" settings.
#pragma once

#include <string>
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

} // namespace zel
