/*
 * Keeps string keys in memory, mirrors them to a key=value text file and answers requests that
 * arrive on a bound local datagram socket. open must come first: it resets the store, loads the
 * file, prepares the socket folder, clears a stale socket file and binds. After that, serve_once
 * reads one datagram and answer turns it into a get or a set. Every successful set goes through
 * save, which replaces the file whole. The map, the file path and the socket descriptor are shared
 * by all these calls, and close, also run by the destructor, unbinds and removes the socket file.
 */
#include "sim/cfgstore.h"

#include "runtime/fixed_path.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zel {
namespace {

// Longest request taken; the client sends at most 511 bytes.
constexpr std::size_t REQUEST_MAX = 4096;

// A newline in either text would split one record of the key file into two lines, and NUL is
// refused with it.
bool storable(std::string_view text) {
    return text.find('\n') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

// Gives the directory part of a path: "conf" gives ".", "/conf" gives "/", and "/etc/syscfg.conf"
// gives "/etc".
std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Loops because write may take only part of the text; an interrupted call is retried, and a return
// of 0 counts as failure so the loop cannot spin.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads errno as it stands now, so callers take it right after the failing call, before another
// call can change it.
std::string errtext() {
    return std::strerror(errno);
}

// True when a store is bound and reading at path.
bool someone_serves(const sockaddr_un& addr) {
    // A datagram connect to a socket path succeeds only while some socket is bound there, so a
    // failed connect marks a file left by a store that is gone.
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    return live;
}

} // namespace

std::string cfgstore_default_file(const std::string& root) {
    // Root "/" and root "" both give /etc/syscfg.conf; any other root is put in front, so "/tmp/r"
    // gives "/tmp/r/etc/syscfg.conf".
    return (root == "/" ? std::string() : root) + "/etc/syscfg.conf";
}

cfgstore::~cfgstore() {
    close();
}

// Keeps the reason for error() and returns -1, so each failing path ends in one return.
int cfgstore::fail(std::string msg) {
    error_ = std::move(msg);
    return -1;
}

// Closing first releases a socket bound by an earlier open, and the keys are cleared so load
// starts from an empty map.
int cfgstore::open(const std::string& root, const std::string& file) {
    close();
    error_.clear();
    keys_.clear();
    file_ = file;
    socket_path_ = (root == "/" ? std::string() : root) + PATH_SYSCFG_SERVER;

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so a path as long as the array is
    // refused; the zeroed tail left after memcpy serves as the terminator.
    if (socket_path_.size() >= sizeof addr.sun_path)
        return fail("root " + root + " is too long: the socket path " + socket_path_ + " has " +
                    std::to_string(socket_path_.size()) + " characters, at most " +
                    std::to_string(sizeof addr.sun_path - 1) + " fit in a local socket address");
    std::memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());

    // The file is loaded before anything is bound, so a key file that cannot be read leaves no
    // socket behind.
    if (load() < 0)
        return -1;

    // Each create_directories call resets ec, so only a failure for the socket's folder stops open
    // here.
    std::error_code ec;
    std::filesystem::create_directories(dir_of(file_), ec);
    const std::string sock_dir = dir_of(socket_path_);
    std::filesystem::create_directories(sock_dir, ec);
    if (ec)
        return fail("cannot create " + sock_dir + ": " + ec.message());

    struct stat st {};
    // lstat does not follow links, so a link at the socket path counts as not a socket.
    if (::lstat(socket_path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return fail(socket_path_ + " exists and is not a socket");
        if (someone_serves(addr))
            return fail("another store is already serving " + socket_path_);
        // A leftover socket file would make bind fail with the address in use; it is removed only
        // after the probe found no store reading there.
        if (::unlink(socket_path_.c_str()) < 0)
            return fail("cannot remove the stale socket " + socket_path_ + ": " + errtext());
    }

    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return fail("socket(): " + errtext());
    // The reason is taken before close can change errno, and fd_ goes back to -1 so that close()
    // will not unlink a file this store never bound.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        const std::string why = errtext();
        ::close(fd_);
        fd_ = -1;
        return fail("cannot bind " + socket_path_ + ": " + why);
    }
    return 0;
}

// Unlinks only while a socket is open, so a store whose open failed never removes the socket file
// of another store.
void cfgstore::close() {
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(socket_path_.c_str());
}

const std::string* cfgstore::get(std::string_view key) const {
    const auto it = keys_.find(key);
    return it == keys_.end() ? nullptr : &it->second;
}

// The new value goes into memory first because save writes from the map. An unchanged value
// returns 0 without rewriting the file.
int cfgstore::set(std::string_view key, std::string_view value) {
    if (key.empty() || !storable(key) || !storable(value))
        return -1;
    const auto it = keys_.find(key);
    const bool existed = it != keys_.end();
    std::string old;
    if (existed) {
        if (it->second == value)
            return 0;
        old = it->second;
    }
    keys_.insert_or_assign(std::string(key), std::string(value));
    if (save() == 0)
        return 0;
    // The file still holds the old state; keep memory in step with it.
    if (existed)
        keys_.insert_or_assign(std::string(key), std::move(old));
    else
        keys_.erase(keys_.find(key));
    return -1;
}

std::string cfgstore::answer(std::string_view request) {
    // "?name" looks up name. "?" alone looks up the empty key, which neither set nor load ever
    // stores, so it gets "!".
    if (!request.empty() && request.front() == '?') {
        const std::string* value = get(request.substr(1));
        return value ? ">" + *value : "!";
    }
    const std::size_t eq = request.find('=');
    if (eq == std::string_view::npos)
        return "!";
    // The key ends at the first '=': "a=b=c" stores "b=c" under "a", while "=x" has an empty key
    // that set refuses, so it gets "!".
    return set(request.substr(0, eq), request.substr(eq + 1)) == 0 ? "!OK" : "!";
}

int cfgstore::serve_once(int timeout_ms) {
    if (fd_ < 0)
        return -1;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    // A timeout gives 0, and so does a poll interrupted by a signal; any other poll failure gives
    // -1.
    if (r <= 0)
        return r < 0 && errno != EINTR ? -1 : 0;

    std::array<char, REQUEST_MAX> buf;
    sockaddr_un from{};
    socklen_t from_len = sizeof from;
    // With MSG_TRUNC, a datagram longer than the buffer reports its full length, and the size
    // check below answers it "!" instead of a cut request. MSG_DONTWAIT makes a queue found empty
    // return 0 instead of blocking.
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    const std::string reply =
        static_cast<std::size_t>(n) > buf.size()
            ? std::string("!")
            : answer(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    // An unnamed sender cannot be answered. A requester that stopped reading
    // must not hold up the store: the reply is then dropped.
    if (from_len > sizeof(sa_family_t))
        ::sendto(fd_, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&from), from_len);
    // 1 is returned whether or not the reply could be sent.
    return 1;
}

// Only a missing file counts as an empty store; any other stat failure is left for the open
// attempt below to report.
int cfgstore::load() {
    struct stat st {};
    if (::stat(file_.c_str(), &st) < 0 && errno == ENOENT)
        return 0;
    std::ifstream in(file_);
    if (!in)
        return fail("cannot read " + file_);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        // Lines without '=' or with an empty key are skipped. A key repeated later in the file
        // overrides the earlier value.
        if (eq == std::string::npos || eq == 0)
            continue;
        keys_.insert_or_assign(line.substr(0, eq), line.substr(eq + 1));
    }
    return 0;
}

// Writes every key into a temporary file beside the key file, flushes it to
// storage and renames it over the key file, so a crash leaves either the old
// or the new file, never half of one.
int cfgstore::save() {
    // The map is ordered, so the file lists the keys sorted, one key=value line each.
    std::string text;
    for (const auto& [k, v] : keys_)
        text += k + "=" + v + "\n";
    std::string tmp = file_ + ".XXXXXX";
    // mkostemp replaces the six X with a unique name and creates the file readable by its owner
    // only, hence the fchmod to 0644.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("cannot create a temporary file beside " + file_ + ": " + errtext());
    const bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    const std::string why = errtext();
    if (::close(fd) < 0 || !ok) {
        ::unlink(tmp.c_str());
        return fail("cannot write " + tmp + ": " + why);
    }
    if (::rename(tmp.c_str(), file_.c_str()) < 0) {
        const std::string rwhy = errtext();
        ::unlink(tmp.c_str());
        return fail("cannot rename " + tmp + " to " + file_ + ": " + rwhy);
    }
    // Syncing the directory makes the rename itself last across a crash; a directory that cannot
    // be opened is not reported.
    const int dir = ::open(dir_of(file_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

} // namespace zel
