// The simulated appliance's configuration store: a local datagram socket at
// <root>/tmp/.syscfg-server that answers "?key" with ">value" (or "!" when the
// key has no value) and "key=value" with "!OK" (or "!" when it cannot be
// stored), keeping its keys in a key=value text file that is rewritten
// atomically on every change.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace zel {

// Default key file under a root: <root>/etc/syscfg.conf.
std::string cfgstore_default_file(const std::string& root);

class cfgstore {
  public:
    cfgstore() = default;
    ~cfgstore();
    cfgstore(const cfgstore&) = delete;
    cfgstore& operator=(const cfgstore&) = delete;

    // Loads the key file (a missing file is an empty store) and binds the socket
    // under root ("" or "/": the appliance's own path), creating the socket's
    // folder and removing a stale socket file. Returns 0, or -1 with the reason
    // in error().
    int open(const std::string& root, const std::string& file);
    // Stops serving: closes the socket and removes its file.
    void close();

    // Stores a key and rewrites the file. -1 (nothing changed) when the key is
    // empty, either text holds a newline or NUL, or the file cannot be written.
    int set(std::string_view key, std::string_view value);
    // The key's value, or nullptr.
    const std::string* get(std::string_view key) const;
    // The reply to one request datagram.
    std::string answer(std::string_view request);

    // Waits up to timeout_ms (-1: no limit) for one request and answers it at
    // the sender's address. 1: answered, 0: nothing came, -1: socket error.
    int serve_once(int timeout_ms);

    int fd() const { return fd_; }
    const std::string& socket_path() const { return socket_path_; }
    const std::string& file_path() const { return file_; }
    const std::string& error() const { return error_; }

  private:
    int load();
    int save();
    int fail(std::string msg);

    int fd_ = -1;
    std::string socket_path_;
    std::string file_;
    std::string error_;
    std::map<std::string, std::string, std::less<>> keys_;
};

} // namespace zel
