/*
 * Redirects the logger's descriptor to an unlinked temporary file for a log_capture's lifetime and
 * reads it back from there; temp_dir makes a fresh directory under /tmp and removes its whole tree
 * when destroyed.
 */
#include "support/capture.h"

#include "runtime/log.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <unistd.h>

namespace zel::test {

log_capture::log_capture() : old_fd_(log_get_fd()) {
    char name[] = "/tmp/zel_log_XXXXXX";
    // mkstemp fills in the XXXXXX, and the unlink right after leaves the file reachable only
    // through fd_, so nothing stays behind in /tmp.
    fd_ = ::mkstemp(name);
    ::unlink(name);
    log_set_fd(fd_);
}

log_capture::~log_capture() {
    log_set_fd(old_fd_);
    ::close(fd_);
}

std::string log_capture::text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

void log_capture::clear() {
    // The seek back to 0 matters: after truncation alone, the next write would land at the old
    // offset and leave a gap before it.
    if (::ftruncate(fd_, 0) == 0)
        ::lseek(fd_, 0, SEEK_SET);
}

int log_capture::count(const std::string& needle) const {
    std::istringstream in(text());
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos)
            ++n;
    return n;
}

temp_dir::temp_dir() {
    char name[] = "/tmp/zel_test_XXXXXX";
    const char* p = ::mkdtemp(name);
    path_ = p ? p : "";
}

temp_dir::~temp_dir() {
    std::error_code ec;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ec);
}

} // namespace zel::test
