#include "runtime/pid_file.h"

#include "runtime/fixed_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace {

int g_fd = -1;
char g_path[FIXED_PATH_MAX];

// A holder may remove its file between our open and our lock: the lock then
// sits on a file no path names, and we open the path again. A few rounds are
// enough for any real race.
constexpr int TAKE_ROUNDS = 5;

// The whole file, however long it grows.
flock whole_file(short type) {
    flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

// The process holding a lock on the file: its id, 0 when the kernel cannot
// tell it (another pid namespace), -1 when nobody holds one now.
long lock_holder(int fd) {
    flock fl = whole_file(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK)
        return -1;
    return static_cast<long>(fl.l_pid);
}

// The number written in the file, or 0.
long pid_in_file(int fd) {
    char buf[24] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return 0;
    const long pid = std::strtol(buf, nullptr, 10);
    return pid > 0 ? pid : 0;
}

// Whether path still names the file open at fd.
bool names_file(const char* path, int fd) {
    struct stat at_path {};
    struct stat open_file {};
    return ::stat(path, &at_path) == 0 && ::fstat(fd, &open_file) == 0 &&
           at_path.st_dev == open_file.st_dev && at_path.st_ino == open_file.st_ino;
}

// Opens the file without following a link and without waiting on a FIFO;
// only a regular file will do.
int open_regular(const char* path) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Replaces the file's text with this process's id. A failure leaves the lock
// held all the same: the lock, not the text, keeps a second service out.
void write_pid(int fd) {
    char buf[24];
    const int n = std::snprintf(buf, sizeof buf, "%ld\n", static_cast<long>(::getpid()));
    if (::ftruncate(fd, 0) != 0)
        return;
    [[maybe_unused]] const ssize_t w = ::pwrite(fd, buf, static_cast<std::size_t>(n), 0);
}

} // namespace

int pid_file_take(const char* path, long* holder) {
    if (std::snprintf(g_path, sizeof g_path, "%s", path) >= static_cast<int>(sizeof g_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int round = 0; round < TAKE_ROUNDS; ++round) {
        const int fd = open_regular(path);
        if (fd < 0)
            return -1;
        flock fl = whole_file(F_WRLCK);
        if (::fcntl(fd, F_SETLK, &fl) != 0) {
            const int err = errno;
            long pid = -1;
            if (err == EACCES || err == EAGAIN)
                pid = lock_holder(fd);
            if (pid == 0)
                pid = pid_in_file(fd);
            ::close(fd);
            if (err != EACCES && err != EAGAIN) {
                errno = err;
                return -1;
            }
            if (pid < 0)
                continue; // the holder let go meanwhile
            *holder = pid;
            return 1;
        }
        if (!names_file(path, fd)) {
            ::close(fd); // removed or replaced while we locked it
            continue;
        }
        write_pid(fd);
        g_fd = fd;
        return 0;
    }
    errno = EAGAIN;
    return -1;
}

void pid_file_drop() {
    if (g_fd >= 0 && names_file(g_path, g_fd))
        ::unlink(g_path);
}

void pid_file_reset_for_tests() {
    if (g_fd >= 0)
        ::close(g_fd);
    g_fd = -1;
}

} // namespace zel
