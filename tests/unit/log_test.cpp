// Log line formats, truncation, "%m" and errno preservation; the fixed-path helper.
#include "runtime/fixed_path.h"
#include "runtime/log.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

using zel::test::log_capture;

// Each kind of line opens with two spaces and "function(): file: line: "; SYSERROR lines end with
// the text for the errno at the call, and FAILED lines end at the line number with no message.
TEST(Log, LineFormats) {
    log_capture cap;
    zel::log_msg("create_channels", "main.cpp", 42, "net dev create fail!");
    errno = ENOENT;
    zel::log_syserror("gpio_init", "gpio.cpp", 7);
    zel::log_failed("ipin_info_callback", "callback.cpp", 99);
    EXPECT_EQ(cap.text(), std::string("  create_channels(): main.cpp: 42: net dev create fail!\n"
                                      "  SYSERROR: gpio_init(): gpio.cpp: 7: ") +
                              std::strerror(ENOENT) +
                              "\n"
                              "  FAILED: ipin_info_callback(): callback.cpp: 99\n");
}

// "%m" is expanded from the errno at the call, and logging leaves errno as it found it.
TEST(Log, PercentMAndErrnoPreserved) {
    log_capture cap;
    errno = ENOENT;
    zel::log_msg("f", "x.cpp", 1, "tcp sock failed!: %m");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(cap.text(),
              std::string("  f(): x.cpp: 1: tcp sock failed!: ") + std::strerror(ENOENT) + "\n");
    cap.clear();
    // With errno 0 a SYSERROR line still gets a text, that of strerror(0).
    errno = 0;
    zel::log_syserror("f", "x.cpp", 2);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(cap.text(), std::string("  SYSERROR: f(): x.cpp: 2: ") + std::strerror(0) + "\n");
}

TEST(Log, ErrnoPreservedWhenTheWriteFails) {
    const int old = zel::log_get_fd();
    // With the descriptor at -1 every write fails, yet each errno set before the call must come
    // back unchanged.
    zel::log_set_fd(-1);
    for (int e : {EINTR, EAGAIN, EPIPE}) {
        errno = e;
        zel::log_msg("f", "x.cpp", 1, "lost");
        EXPECT_EQ(errno, e);
        zel::log_syserror("f", "x.cpp", 1);
        EXPECT_EQ(errno, e);
        zel::log_failed("f", "x.cpp", 1);
        EXPECT_EQ(errno, e);
    }
    // Put the old descriptor back so that later tests log where the capture reads.
    zel::log_set_fd(old);
}

TEST(Log, ClosedPipeRaisesNoSigpipe) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    const int old = zel::log_get_fd();
    zel::log_set_fd(p[1]);
    // With the default action a SIGPIPE would end the test program.
    errno = ENOENT;
    // With the read end closed this write fails; the test survives only if no SIGPIPE is
    // delivered, and the check below also finds none left pending.
    zel::log_msg("f", "x.cpp", 1, "into a closed pipe");
    zel::log_failed("f", "x.cpp", 2);
    EXPECT_EQ(errno, ENOENT);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    zel::log_set_fd(old);
    ::close(p[1]);
}

TEST(Log, Truncation) {
    log_capture cap;
    const std::string long_msg(400, 'x');
    // The message is cut to 254 characters: the 400 x's give 15 characters of prefix, 254 x's and
    // the newline.
    zel::log_msg("f", "a.c", 1, "%s", long_msg.c_str());
    EXPECT_EQ(cap.text(), "  f(): a.c: 1: " + std::string(254, 'x') + "\n");

    // A long function name pushes the line past 298 characters: cut, no newline.
    cap.clear();
    const std::string fn(100, 'f');
    // Here the prefix is 114 characters, so 114 + 254 exceeds 298 and the whole line is cut there.
    zel::log_msg(fn.c_str(), "a.c", 1, "%s", long_msg.c_str());
    const std::string line = cap.text();
    EXPECT_EQ(line.size(), 298u);
    EXPECT_NE(line.back(), '\n');

    cap.clear();
    // A FAILED line of 10 + 100 + 4 + 200 characters before its number is cut to 254.
    zel::log_failed(fn.c_str(), std::string(200, 'm').c_str(), 1);
    EXPECT_EQ(cap.text().size(), 254u);
}

TEST(Log, MacroNamesTheCaller) {
    log_capture cap;
    ZEL_LOG("n=%d", 5);
    // Inside a gtest body the enclosing function is TestBody, and the file appears without its
    // directory.
    EXPECT_NE(cap.text().find("  TestBody(): log_test.cpp: "), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find(": n=5\n"), std::string::npos);
}

TEST(FixedPath, UnderRootOrAsItStands) {
    char out[zel::FIXED_PATH_MAX];
    ::unsetenv("ZEL_SIM_ROOT");
    EXPECT_EQ(zel::fixed_path(zel::PATH_GPIO, out, sizeof out), 9);
    EXPECT_STREQ(out, "/dev/gpio");
    ::setenv("ZEL_SIM_ROOT", "", 1);
    EXPECT_EQ(zel::fixed_path(zel::PATH_IPIN, out, sizeof out), 9);
    EXPECT_STREQ(out, "/etc/ipin");
    ::setenv("ZEL_SIM_ROOT", "/tmp/root", 1);
    EXPECT_GT(zel::fixed_path(zel::PATH_SYSCFG_SERVER, out, sizeof out), 0);
    EXPECT_STREQ(out, "/tmp/root/tmp/.syscfg-server");
    EXPECT_EQ(zel::fixed_root_check(), 0);

    char small[12];
    // The root "/tmp/root" is still set, so the 18-character path does not fit 12 bytes: -1 and an
    // empty string.
    EXPECT_EQ(zel::fixed_path(zel::PATH_GPIO, small, sizeof small), -1);
    EXPECT_STREQ(small, "");

    const std::string deep = "/" + std::string(100, 'r');
    ::setenv("ZEL_SIM_ROOT", deep.c_str(), 1);
    EXPECT_EQ(zel::fixed_root_check(), -1);
    ::unsetenv("ZEL_SIM_ROOT");
}

} // namespace
