// The command pipe through a real FIFO under a temp root: the power commands
// against a fake GPIO driver and the scheduling-server peer, the trace level,
// and how the text written is cut into lines.
#include "service/callback.h"

#include "power_bench.h"
#include "runtime/app.h"
#include "service/cli.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <fcntl.h>
#include <linux/capability.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace zel {
namespace {

using strings = std::vector<std::string>;

// Whether the effective capabilities hold CAP_DAC_OVERRIDE (root's right to
// open any file for writing); sets it as asked, returns what it was.
bool set_dac_override(bool on) {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &head, data) != 0)
        return false;
    const std::uint32_t bit = 1u << CAP_DAC_OVERRIDE;
    const bool was = (data[0].effective & bit) != 0;
    if (on && (data[0].permitted & bit) != 0)
        data[0].effective |= bit;
    else if (!on)
        data[0].effective &= ~bit;
    ::syscall(SYS_capset, &head, data);
    return was;
}

// The descriptors of this process open for reading on the named pipe.
std::vector<int> readers_of(const std::string& fifo) {
    struct stat want {};
    std::vector<int> out;
    if (::stat(fifo.c_str(), &want) != 0)
        return out;
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st {};
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY && ::fstat(fd, &st) == 0 &&
            st.st_ino == want.st_ino && st.st_dev == want.st_dev)
            out.push_back(fd);
    }
    return out;
}

class CommandPipe : public test::power_bench {
  protected:
    void SetUp() override {
        power_bench::SetUp();
        ipin_reset_for_tests();
        fifo_ = root_.path() + "/etc/ipin";
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        if (read_only_)
            ASSERT_NO_FATAL_FAILURE(init_without_write_access());
        else
            ASSERT_EQ(ipin_callback_init(), 0);
        writer_ = open_writer();
        ASSERT_GE(writer_, 0);
    }
    // The fixture's teardown closes every descriptor the test opened, the
    // service's pipe ends included.

    // The service started on a pipe it may read but not write: the pipe's
    // mode allows its owner reading only, and the service, as on the
    // appliance, runs without the right to override that.
    void init_without_write_access() {
        ASSERT_EQ(::chmod(fifo_.c_str(), 0400), 0);
        const bool had = set_dac_override(false);
        const int probe = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
        const int probe_err = errno;
        if (probe < 0 && probe_err == EACCES)
            init_result_ = ipin_callback_init();
        set_dac_override(had);
        ::chmod(fifo_.c_str(), 0600); // for the test's own writers
        if (probe >= 0)
            ::close(probe);
        if (probe >= 0 || probe_err != EACCES)
            GTEST_SKIP() << "the pipe stays writable here: " << std::strerror(probe_err);
    }

    int open_writer() const { return ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK); }

    // One write of the whole text, then one turn of the loop.
    void send(const std::string& text) { send_on(writer_, text); }
    void send_on(int fd, const std::string& text) {
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        pump(1);
    }
    void clear() {
        log_->clear();
        gpio_->clear();
        if (peer_)
            peer_->clear_events();
    }
    // Bytes waiting in the pipe.
    int waiting() const {
        int n = -1;
        ::ioctl(writer_, FIONREAD, &n);
        return n;
    }

    std::string fifo_;
    int writer_ = -1;
    bool read_only_ = false;
    int init_result_ = -2;
};

TEST_F(CommandPipe, SoffAndSonSwitchTheSlot) {
    net_dev* link = peer_link();
    cli* c5 = channel(5, link);
    cli* c6 = channel(6, link);
    greet(link);
    g_settings.dev_ch_en = 1;
    clear();

    send("SOFF5\n");
    EXPECT_EQ(log_->count("  process_ipin_info(): callback.cpp: "), 1);
    EXPECT_EQ(log_->count(": id:5 POWER_OFF"), 1); // the index as written
    EXPECT_EQ(writes(), (strings{"P5=1", "R5=0"}));
    EXPECT_EQ(env("S5_P"), "0");
    EXPECT_EQ(env("S5_OL"), "0");
    EXPECT_EQ(c5->sim_present, 0);
    EXPECT_EQ(c5->lines.sim_powered(), 0);
    pump(50);
    EXPECT_EQ(report_types(1005), (std::vector<int>{11}));

    clear();
    send("SON5\n");
    EXPECT_EQ(log_->count(": id:1005 POWER_ON"), 1); // the channel id
    EXPECT_EQ(log_->count("cli1005 sim resetting"), 1);
    // Power on, then the reset sequence powers the card off again for 200 ms.
    EXPECT_EQ(writes(), (strings{"P5=0", "P5=1", "R5=0"}));
    const auto t_on = test::bench_now_ms();
    pump(300);
    EXPECT_EQ(writes(), (strings{"P5=0", "P5=1", "R5=0", "P5=0", "R5=0", "R5=1"}));
    const auto ops = gpio_->writes();
    EXPECT_EQ(ops.at(3).at_ms - t_on, 200);
    EXPECT_EQ(ops.at(5).at_ms - t_on, 250);
    EXPECT_EQ(env("S5_P"), "1");
    EXPECT_EQ(env("S5_OL"), "0");
    // The card was off: no keep-alive; the notice goes before the power-on report.
    EXPECT_EQ(report_types(1005), (std::vector<int>{93, 10}));
    // The commands leave the key pad's flags alone.
    EXPECT_EQ(c5->power.off(), 0);
    EXPECT_EQ(c5->power.enable_notice_pending(), 0);

    // Without server control no notice; a present card gets its keep-alive first.
    g_settings.dev_ch_en = 0;
    clear();
    send("SON6\n");
    pump(50);
    EXPECT_EQ(report_types(1006), (std::vector<int>{1, 10}));
    EXPECT_EQ(c6->power.off(), 0);
}

TEST_F(CommandPipe, ChannelNumbers) {
    for (int i : {7, 10, 128})
        channel(i);
    const struct {
        const char* line;
        const char* log; // nullptr: ignored without a trace
        strings writes;
    } cases[] = {
        {"SON0x0A", ": id:1010 POWER_ON", {"P10=0", "P10=1", "R10=0"}},
        {"SON 7", ": id:1007 POWER_ON", {"P7=0", "P7=1", "R7=0"}},
        {"SOFF\t012", ": id:10 POWER_OFF", {"P10=1", "R10=0"}},
        {"SOFF128", ": id:128 POWER_OFF", {"P128=1", "R128=0"}},
        {"SOFF7xyz", ": id:7 POWER_OFF", {"P7=1", "R7=0"}},
        {"SOFF129", nullptr, {}},
        {"SOFF0", nullptr, {}},
        {"SOFF-1", nullptr, {}},
        {"SOFF", nullptr, {}},
        {"SON4294967303", nullptr, {}}, // 2^32 + 7 must not wrap to 7
        {"SOFF3", nullptr, {}},         // no channel in slot 3
    };
    for (const auto& tc : cases) {
        clear();
        send(std::string(tc.line) + "\n");
        if (tc.log != nullptr)
            EXPECT_EQ(log_->count(tc.log), 1) << tc.line << "\n" << log_->text();
        else
            EXPECT_EQ(log_->text(), "") << tc.line;
        EXPECT_EQ(writes(), tc.writes) << tc.line;
        pump(9000, 50); // let the reset sequence run out before the next case
    }
}

TEST_F(CommandPipe, DebugLevel) {
    const struct {
        const char* line;
        int level;
    } cases[] = {
        {"DEBUG 3", 3},
        {"DEBUG 0", 0},
        {"DEBUG 200", 200},
        {"DEBUG", 0},
        {"DEBUG ", 0},
        {"DEBUG  -4", -4},
        {"DEBUGx12", 12},
        {"DEBUG 12abc", 12},
        {"DEBUG abc", 0},
        {"DEBUG 3 4", 3},
        {"DEBUG 99999999999", INT_MAX},
    };
    for (const auto& tc : cases) {
        // An exact-size copy, so reading past the end of "DEBUG" is caught.
        const std::size_t n = std::strlen(tc.line) + 1;
        auto line = std::make_unique<char[]>(n);
        std::memcpy(line.get(), tc.line, n);
        g_settings.debug_level = 77;
        process_ipin_info(line.get());
        EXPECT_EQ(g_settings.debug_level, tc.level) << tc.line;
    }

    send("DEBUG 3\n");
    EXPECT_EQ(g_settings.debug_level, 3);
    send("DEBUG 200");
    EXPECT_EQ(g_settings.debug_level, 3); // not ended yet
    send("\n");
    EXPECT_EQ(g_settings.debug_level, 200);
    EXPECT_EQ(log_->text(), "");
}

TEST_F(CommandPipe, LinesOfOneWrite) {
    for (int i = 1; i <= 3; ++i)
        channel(i);
    clear();
    // Two lines at once, in order; a last one without line feed waits for it.
    send("SOFF1\nSOFF2\nSOFF3");
    EXPECT_EQ(writes(), (strings{"P1=1", "R1=0", "P2=1", "R2=0"}));
    send("\n");
    EXPECT_EQ(writes(), (strings{"P1=1", "R1=0", "P2=1", "R2=0", "P3=1", "R3=0"}));
    const std::string text = log_->text();
    EXPECT_LT(text.find("id:1 POWER_OFF"), text.find("id:2 POWER_OFF"));
    EXPECT_LT(text.find("id:2 POWER_OFF"), text.find("id:3 POWER_OFF"));

    // Text that is no command is ignored without a trace.
    clear();
    send("HELLO\nsoff1\nSOF\nSON\n\n \x01\xff\nSO FF2\n");
    EXPECT_EQ(log_->text(), "");
    EXPECT_TRUE(writes().empty());
}

TEST_F(CommandPipe, WriteLargerThanOneRead) {
    channel(1);
    channel(2);
    channel(12);
    clear();
    // 2100 bytes: the reads end in the middle of lines ("SO" | "FF12"), which
    // must not turn into commands for slots 1 or 2.
    std::string burst;
    for (int i = 0; i < 300; ++i)
        burst += "SOFF12\n";
    static_assert(IPIN_READ_SIZE % 7 != 0);
    send(burst);
    EXPECT_EQ(log_->count(": id:12 POWER_OFF"), 300);
    EXPECT_EQ(log_->count("POWER"), 300);
    const strings w = writes();
    ASSERT_EQ(w.size(), 600u);
    for (std::size_t i = 0; i < w.size(); ++i)
        ASSERT_EQ(w[i], i % 2 == 0 ? "P12=1" : "R12=0") << i;
}

TEST_F(CommandPipe, OverlongLines) {
    channel(5);
    // 600 characters: the first 511 are dropped with one failure line, the
    // last 89 are a line of their own, here a command.
    clear();
    send(std::string(511, 'x') + "SOFF5" + std::string(84, ' ') + "\n");
    EXPECT_EQ(log_->count("  FAILED: ipin_info_callback(): callback.cpp: "), 1);
    EXPECT_EQ(log_->count(": id:5 POWER_OFF"), 1);

    // 510 characters is still a line.
    clear();
    send("SOFF5" + std::string(505, ' ') + "\n");
    EXPECT_EQ(log_->count("FAILED"), 0);
    EXPECT_EQ(log_->count(": id:5 POWER_OFF"), 1);

    // A failure per 511 characters dropped, also across reads; the second
    // within the same second is counted, and the count written a second later.
    pump(1000);
    clear();
    send(std::string(1100, 'x') + "\nSOFF5\n");
    EXPECT_EQ(log_->count("FAILED"), 1);
    EXPECT_EQ(log_->count(": id:5 POWER_OFF"), 1);
    pump(1000);
    EXPECT_EQ(log_->count("  ipin_info_callback(): callback.cpp: "), 1) << log_->text();
    EXPECT_EQ(log_->count(": 1 more line(s) like \"FAILED\" left out"), 1) << log_->text();
}

TEST_F(CommandPipe, GarbageWithoutEndWritesOneFailureLineASecond) {
    // A writer of endless garbage: 60 overlong lines within one second.
    clear();
    for (int i = 0; i < 6; ++i) {
        send(std::string(10 * (IPIN_LINE_MAX + 1), 'x'));
        pump(100);
    }
    EXPECT_EQ(log_->count("FAILED"), 1) << log_->text();
    pump(1000);
    EXPECT_EQ(log_->count(": 59 more line(s) like \"FAILED\" left out"), 1) << log_->text();
    // Once the second is over, the next one is written again.
    clear();
    send(std::string(IPIN_LINE_MAX + 1, 'x'));
    EXPECT_EQ(log_->count("  FAILED: ipin_info_callback(): callback.cpp: "), 1);
    EXPECT_EQ(log_->text().find("left out"), std::string::npos);
}

TEST_F(CommandPipe, LineWrittenInPiecesIsOneLine) {
    for (int i : {1, 6, 16})
        channel(i);
    const struct {
        std::vector<std::string> pieces;
        strings writes;
    } cases[] = {
        {{"SOFF 1", "6\n"}, {"P16=1", "R16=0"}},
        {{"SO", "FF", "1", "6", "\n"}, {"P16=1", "R16=0"}},
        {{"SOFF6\nSOFF", "1\n"}, {"P6=1", "R6=0", "P1=1", "R1=0"}},
        {{"SOFF6\n", "\n", "SOFF1\n"}, {"P6=1", "R6=0", "P1=1", "R1=0"}},
        {{"SOFF", "\n", "16\n"}, {}},
    };
    for (const auto& tc : cases) {
        clear();
        for (const std::string& piece : tc.pieces) {
            send(piece);
            pump(300); // the writer pauses between the pieces
        }
        EXPECT_EQ(writes(), tc.writes) << tc.pieces.front() << "|" << tc.pieces.back();
    }

    // A writer that leaves with its line unfinished: the service holds the
    // pipe open itself, so nothing shows it left, and the line waits for the
    // text of whoever writes next.
    clear();
    send("SOFF1");
    ::close(writer_);
    writer_ = open_writer();
    ASSERT_GE(writer_, 0);
    pump(300);
    EXPECT_TRUE(writes().empty());
    send("6\n");
    EXPECT_EQ(writes(), (strings{"P16=1", "R16=0"}));
}

TEST_F(CommandPipe, EachTurnTakesABoundedShareOfAFullPipe) {
    channel(12);
    clear();
    // 1000 lines, 7000 bytes: more than one turn takes.
    std::string burst;
    for (int i = 0; i < 1000; ++i)
        burst += "SOFF12\n";
    ASSERT_EQ(::write(writer_, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    constexpr int per_turn = IPIN_READS_PER_TURN * static_cast<int>(IPIN_READ_SIZE);
    static_assert(per_turn % 7 != 0, "a line is cut at the end of a turn");
    ipin_info_callback(nullptr, POLLIN, readers_of(fifo_).at(0));
    EXPECT_EQ(waiting(), 7000 - per_turn);
    EXPECT_EQ(log_->count(": id:12 POWER_OFF"), per_turn / 7);
    // The rest comes in the next turns, the line cut between them whole.
    for (int i = 0; i < 4 && waiting() > 0; ++i)
        pump(1);
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(log_->count(": id:12 POWER_OFF"), 1000);
    EXPECT_EQ(log_->count("POWER"), 1000);
}

TEST_F(CommandPipe, ReadFailuresAndEndOfFile) {
    // The service holds its own writer end: when the last outside writer
    // closes, the pipe does not report end-of-file and nothing is logged.
    log_->clear();
    ::close(writer_);
    writer_ = -1;
    pump(5);
    EXPECT_EQ(log_->text(), "");

    // Nothing to read, or end-of-file: one system error line each.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
    ipin_info_callback(nullptr, POLLIN, p[0]);
    EXPECT_EQ(log_->count("  SYSERROR: ipin_info_callback(): callback.cpp: "), 1);
    ipin_info_callback(nullptr, POLLERR, p[0]); // not readable: not even a read
    EXPECT_EQ(log_->count("SYSERROR"), 1);
    ::close(p[1]);
    ipin_info_callback(nullptr, POLLIN, p[0]);
    EXPECT_EQ(log_->count("  SYSERROR: ipin_info_callback(): callback.cpp: "), 2);
    ::close(p[0]);
}

// A pipe the service may read but not write: no writer end of its own.
class ReadOnlyCommandPipe : public CommandPipe {
  protected:
    ReadOnlyCommandPipe() { read_only_ = true; }
};

TEST_F(ReadOnlyCommandPipe, IsServedAndReopenedWhenItsWritersAreGone) {
    EXPECT_EQ(init_result_, 0);
    EXPECT_EQ(log_->count("  ipin_callback_init(): callback.cpp: "), 1) << log_->text();
    EXPECT_EQ(log_->count(fifo_ + " cannot be opened for writing: Permission denied: read all the "
                                  "same, reopened after its writers"),
              1)
        << log_->text();
    for (int i : {1, 5, 16})
        channel(i);
    clear();
    send("SOFF5\n");
    EXPECT_EQ(writes(), (strings{"P5=1", "R5=0"}));

    // The last writer leaves with a line unfinished: the text has ended, and
    // the line with it. The loop reports the hang-up once.
    clear();
    send("SOFF16");
    EXPECT_TRUE(writes().empty());
    ::close(writer_);
    writer_ = -1;
    pump(1);
    EXPECT_EQ(writes(), (strings{"P16=1", "R16=0"}));
    EXPECT_EQ(log_->count("  dispatch_sock_events(): "), 1) << log_->text();
    // One reader, a fresh one, which nothing makes ready: the loop does not
    // turn on it (the old one read end of file on every turn).
    const std::string logged = log_->text();
    pump(50);
    EXPECT_EQ(log_->text(), logged);
    const std::vector<int> readers = readers_of(fifo_);
    ASSERT_EQ(readers.size(), 1u);
    pollfd p{readers[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);

    // The next writers are served alike; a line in pieces is one line.
    clear();
    writer_ = open_writer();
    ASSERT_GE(writer_, 0);
    send("SOFF 1");
    pump(300);
    send("6\nSOFF1\n");
    EXPECT_EQ(writes(), (strings{"P16=1", "R16=0", "P1=1", "R1=0"}));
    ::close(writer_);
    writer_ = open_writer();
    send("SON5\n");
    EXPECT_EQ(log_->count(": id:1005 POWER_ON"), 1);
    EXPECT_EQ(readers_of(fifo_).size(), 1u);
}

TEST_F(ReadOnlyCommandPipe, AReaderThatCannotBeReopenedIsTriedAgainEverySecond) {
    EXPECT_EQ(init_result_, 0);
    channel(5);
    clear();
    // No descriptor left when the writer goes: the fresh reader cannot be opened.
    ::close(writer_);
    writer_ = -1;
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    pump(1);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(log_->count("  SYSERROR: reopen_reader(): callback.cpp: "), 1) << log_->text();
    EXPECT_EQ(log_->count(std::strerror(EMFILE)), 1);
    EXPECT_TRUE(readers_of(fifo_).empty()); // the old reader is closed all the same
    pump(IPIN_REOPEN_MS - 10);
    EXPECT_TRUE(readers_of(fifo_).empty());
    pump(10);
    EXPECT_EQ(readers_of(fifo_).size(), 1u);
    writer_ = open_writer();
    ASSERT_GE(writer_, 0);
    send("SOFF5\n");
    EXPECT_EQ(writes(), (strings{"P5=1", "R5=0"}));
    EXPECT_EQ(log_->count("SYSERROR"), 1);
}

TEST_F(CommandPipe, MissingPipe) {
    test::temp_dir empty;
    ::setenv("ZEL_SIM_ROOT", empty.path().c_str(), 1);
    log_->clear();
    EXPECT_EQ(ipin_callback_init(), -1);
    EXPECT_EQ(log_->count("  SYSERROR: ipin_callback_init(): callback.cpp: "), 1);
    EXPECT_EQ(log_->count("No such file or directory"), 1);
}

} // namespace
} // namespace zel
