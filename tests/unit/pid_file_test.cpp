// The pid file: taken and written, refused while another process holds it
// (that process named), taken again once it has ended, left alone when it is
// anything but a regular file, and removed by its holder only.
#include "runtime/pid_file.h"

#include "support/capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zel {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class PidFile : public ::testing::Test {
  protected:
    void TearDown() override { pid_file_reset_for_tests(); }

    test::temp_dir dir_;
    const std::string path_ = dir_.path() + "/zel_sim.pid";
};

// A child that takes the file and holds it until the pipe closes.
class holder_child {
  public:
    explicit holder_child(const std::string& path) {
        int ready[2];
        ::pipe(ready);
        ::pipe(release_);
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release_[1]);
            long other = 0;
            const char taken = pid_file_take(path.c_str(), &other) == 0 ? 'y' : 'n';
            [[maybe_unused]] ssize_t w = ::write(ready[1], &taken, 1);
            char c;
            [[maybe_unused]] ssize_t r = ::read(release_[0], &c, 1); // until released
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release_[0]);
        char taken = 'n';
        [[maybe_unused]] ssize_t r = ::read(ready[0], &taken, 1);
        ::close(ready[0]);
        taken_ = taken == 'y';
    }
    ~holder_child() { end(); }
    void end() {
        if (pid_ <= 0)
            return;
        ::close(release_[1]);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    bool taken() const { return taken_; }

  private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool taken_ = false;
};

TEST_F(PidFile, TakenWrittenAndDropped) {
    const mode_t old_mask = ::umask(022);
    long holder = -1;
    ASSERT_EQ(pid_file_take(path_.c_str(), &holder), 0);
    ::umask(old_mask);
    EXPECT_EQ(holder, -1); // untouched
    EXPECT_EQ(slurp(path_), std::to_string(::getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    pid_file_drop();
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(PidFile, HeldByAnotherProcessUntilItEnds) {
    holder_child child(path_);
    ASSERT_TRUE(child.taken());
    const std::string written = std::to_string(child.pid()) + "\n";
    EXPECT_EQ(slurp(path_), written);
    long holder = 0;
    EXPECT_EQ(pid_file_take(path_.c_str(), &holder), 1);
    EXPECT_EQ(holder, child.pid());
    EXPECT_EQ(slurp(path_), written); // the holder's number stays
    pid_file_drop();                  // nothing taken: nothing removed
    EXPECT_TRUE(std::filesystem::exists(path_));

    // Ended without removing its file (as after a crash): the file is taken
    // and its number replaced.
    child.end();
    holder = 0;
    ASSERT_EQ(pid_file_take(path_.c_str(), &holder), 0);
    EXPECT_EQ(slurp(path_), std::to_string(::getpid()) + "\n");
}

TEST_F(PidFile, LeftOverTextIsReplacedWhole) {
    std::ofstream(path_) << "123456789 and more words left over\n";
    long holder = 0;
    ASSERT_EQ(pid_file_take(path_.c_str(), &holder), 0);
    EXPECT_EQ(slurp(path_), std::to_string(::getpid()) + "\n");
}

TEST_F(PidFile, OnlyARegularFileIsTaken) {
    const std::string target = dir_.path() + "/target";
    std::ofstream(target) << "keep me\n";
    const struct {
        const char* what;
        int (*make)(const std::string& path, const std::string& target);
        int error;
    } cases[] = {
        {"symbolic link", [](const std::string& p,
                             const std::string& t) { return ::symlink(t.c_str(), p.c_str()); },
         ELOOP},
        {"FIFO", [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0600); },
         EINVAL},
        {"folder", [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0755); },
         EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path_);
        ASSERT_EQ(c.make(path_, target), 0);
        long holder = 0;
        errno = 0;
        EXPECT_EQ(pid_file_take(path_.c_str(), &holder), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(slurp(target), "keep me\n");
        pid_file_drop();
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path_)));
    }
    long holder = 0;
    errno = 0;
    EXPECT_EQ(pid_file_take((dir_.path() + "/missing/zel_sim.pid").c_str(), &holder), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PidFile, DropLeavesAFileThatIsNoLongerOurs) {
    long holder = 0;
    ASSERT_EQ(pid_file_take(path_.c_str(), &holder), 0);
    // Replaced meanwhile (by hand, or an init script's rm and a new start).
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    std::ofstream(path_) << "4242\n";
    pid_file_drop();
    EXPECT_EQ(slurp(path_), "4242\n");
}

} // namespace
} // namespace zel
