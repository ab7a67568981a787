// The appliance simulator: the root it lays out, the GPIO driver socket, the
// cards on their pseudo-terminals, the key pad and line log, the control
// socket; and the zel_appliance program.
#include "sim/appliance.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// posix_spawnp is handed this environment, so the spawned program sees the same ZEL_BIN_DIR, PATH
// and emulator settings as the test.
extern char** environ;

namespace {

using bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

// Slot 1's power, reset and LED lines; the decoding table in GpioRequestsAndLineDecoding maps
// these values to those kinds with slot 1.
constexpr std::uint32_t PWD1 = 0x10000001;
constexpr std::uint32_t RST1 = 0x10000021;
constexpr std::uint32_t LED1 = 0x10000041;

// A missing or unreadable file gives an empty string rather than an error, so callers compare
// contents without checking that the file exists.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat, not stat: a /dev/zelN link is reported as a link even when its /dev/pts target is gone.
// The full st_mode comes back, permission bits included (hence the S_IFIFO | 0600 comparison), and
// 0 means the path does not exist.
mode_t file_type(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A socket or connect failure is recorded as a test failure, but the descriptor is still returned,
// possibly -1, so the test goes on and fails later on the exchange.
int connect_unix(const std::string& path, int type) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    return fd;
}

// True only when poll reports the descriptor. poll also reports hangup and error without being
// asked, so a closed peer counts as readable; read_port and the control-socket loop depend on that
// to see end of stream. The default timeout of 0 only checks and never blocks.
bool readable(int fd, int timeout_ms = 0) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// The simulator serves its sockets and ports only inside appl.step(), so any wait for an answer
// must go through pump; a plain blocking read would hang. Each test gets a fresh temporary root.
class Appliance : public ::testing::Test {
  protected:
    // Only descriptors registered through keep are closed here; the appliance and the temporary
    // directory are torn down by their own destructors.
    void TearDown() override {
        for (const int fd : fds_)
            ::close(fd);
    }

    // The config is taken by value, so the root is forced to the test's directory without touching
    // the caller's copy; a test can reuse one config for several opens.
    int open_appliance(zel::appliance_config cfg) {
        cfg.root = root();
        return appl.open(cfg);
    }
    const std::string& root() const { return dir_.path(); }
    int keep(int fd) {
        fds_.push_back(fd);
        return fd;
    }

    // Steps the loop until done() holds; false after 5 s.
    bool pump(const std::function<bool()>& done) {
        // done() is checked before the first step, so a condition that already holds costs no
        // step. Every step must return 0.
        const auto deadline = clock_type::now() + std::chrono::seconds(5);
        while (!done()) {
            if (clock_type::now() > deadline)
                return false;
            EXPECT_EQ(appl.step(5), 0);
        }
        return true;
    }

    // One GPIO exchange as the service's driver layer makes it.
    bytes gpio_xfer(int fd, const bytes& request) {
        EXPECT_EQ(::send(fd, request.data(), request.size(), 0),
                  static_cast<ssize_t>(request.size()));
        EXPECT_TRUE(pump([&] { return readable(fd); }));
        bytes reply(64);
        const ssize_t n = ::recv(fd, reply.data(), reply.size(), MSG_DONTWAIT);
        reply.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return reply;
    }
    // Builds the 12-byte record: request code in bytes 0–3 and line in bytes 4–7, both
    // little-endian, value in byte 8, rest zero. Example: request(0, 0x10000041, 0xFF) is
    // {0,0,0,0, 0x41,0,0,0x10, 0xFF,0,0,0}.
    static bytes request(std::uint32_t req, std::uint32_t line, std::uint8_t value) {
        bytes m(12, 0);
        for (int i = 0; i < 4; ++i) {
            m[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(req >> (8 * i));
            m[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(line >> (8 * i));
        }
        m[8] = value;
        return m;
    }
    // Code 1 writes. Success means a full 12-byte reply whose first four bytes, the status, are
    // all zero.
    int gpio_write(int fd, std::uint32_t line, std::uint8_t value) {
        const bytes r = gpio_xfer(fd, request(1, line, value));
        return r.size() == 12 && r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0 ? 0 : -1;
    }
    // Code 0 reads; 0xFF only fills the value byte. The level comes back in byte 8 of the reply,
    // or -1 on any failure.
    int gpio_read(int fd, std::uint32_t line) {
        const bytes r = gpio_xfer(fd, request(0, line, 0xFF));
        return r.size() == 12 && r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0 ? r[8] : -1;
    }

    // Everything the card sends until the line has been quiet for 60 ms.
    bytes read_port(int fd) {
        // Returns every byte seen before the line falls quiet, so it always costs at least 60 ms,
        // even on silence. If the card never stops sending, pump gives up after 5 s and the bytes
        // so far are returned.
        bytes got;
        auto quiet_since = clock_type::now();
        pump([&] {
            std::uint8_t buf[256];
            // Drains everything available before judging quiet. A read of 0 or an error ends only
            // this drain; the quiet timer still decides when to stop.
            while (readable(fd)) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                got.insert(got.end(), buf, buf + n);
                quiet_since = clock_type::now();
            }
            // The quiet clock restarts on each chunk. An answer that starts more than 60 ms after
            // the write is therefore missed, which the delayed-card check relies on.
            return clock_type::now() - quiet_since > std::chrono::milliseconds(60);
        });
        return got;
    }
    // The answer is whatever arrives until 60 ms of silence. An empty result means the card said
    // nothing within that window, not that it will never answer.
    bytes exchange(int fd, const bytes& out) {
        EXPECT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
        return read_port(fd);
    }

    zel::appliance appl;

  private:
    zel::test::temp_dir dir_;
    std::vector<int> fds_;
};

TEST_F(Appliance, LaysOutTheRootAndCleansUpItsSockets) {
    std::filesystem::create_directories(root() + "/dev");
    std::filesystem::create_directories(root() + "/etc");
    // A stale link left from an earlier run, pointing at a terminal that does not exist; open must
    // remove it.
    ASSERT_EQ(::symlink("/dev/pts/999", (root() + "/dev/zel9").c_str()), 0);
    // A hosts file that already exists must be left exactly as it was.
    std::ofstream(root() + "/etc/hosts") << "127.0.0.1 localhost\n10.1.2.3 zel-server\n";

    zel::appliance_config cfg;
    cfg.slots = 3;
    // The settings are written into syscfg.conf after the line map; they are checked in the loop
    // below.
    cfg.settings = {{"ZEL_SVR", "zel-server"}, {"PWD2", "0x22"}};
    ASSERT_EQ(open_appliance(cfg), 0) << appl.error();

    for (int n = 1; n <= 3; ++n) {
        const std::string link = root() + "/dev/zel" + std::to_string(n);
        ASSERT_TRUE(S_ISLNK(file_type(link))) << link;
        EXPECT_EQ(std::filesystem::read_symlink(link).string().rfind("/dev/pts/", 0), 0U);
    }
    EXPECT_EQ(file_type(root() + "/dev/zel4"), 0U);
    EXPECT_EQ(file_type(root() + "/dev/zel9"), 0U); // stale link from an earlier run
    EXPECT_TRUE(S_ISSOCK(file_type(root() + "/dev/gpio")));
    EXPECT_TRUE(S_ISSOCK(file_type(root() + "/tmp/.syscfg-server")));
    EXPECT_TRUE(S_ISSOCK(file_type(root() + "/run/appliance.ctl")));
    EXPECT_EQ(file_type(root() + "/etc/ipin"), S_IFIFO | 0600);
    EXPECT_EQ(read_file(root() + "/etc/hosts"), "127.0.0.1 localhost\n10.1.2.3 zel-server\n");

    // The store holds the line map, then the settings on top of it, and
    // answers from the loop.
    const std::string conf = "\n" + read_file(root() + "/etc/syscfg.conf");
    // Each key is wrapped in newlines and conf starts with one, so every match is a whole line,
    // the file's first line included.
    for (const char* kv : {"\nPWD1=1\n", "\nRST1=33\n", "\nLED1=65\n", "\nPWD32=32\n",
                           "\nRST32=64\n", "\nLED32=96\n", "\nKEY_U=201\n", "\nKEY_D=202\n",
                           "\nKEY_L=203\n", "\nKEY_R=204\n", "\nKEY_1=205\n", "\nKEY_4=208\n",
                           "\nKEY_ENTER=209\n", "\nZEL_SVR=zel-server\n", "\nPWD2=0x22\n"})
        EXPECT_NE(conf.find(kv), std::string::npos) << kv;
    // The store answers each datagram to its sender, so the sender needs an address of its own.
    const int store = keep(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un self{};
    self.sun_family = AF_UNIX; // autobind to an abstract name
    ASSERT_EQ(::bind(store, reinterpret_cast<sockaddr*>(&self), sizeof(sa_family_t)), 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strcpy(to.sun_path, (root() + "/tmp/.syscfg-server").c_str());
    // The store answers a "?" query with ">" and the value: RST7 gives 39. The map holds RST1=33,
    // so slot 7 is six higher, consistent with RST32=64.
    ASSERT_EQ(::sendto(store, "?RST7", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    // The store answers only from the loop, so the reply is awaited through pump.
    ASSERT_TRUE(pump([&] { return readable(store); }));
    char reply[64];
    const ssize_t rn = ::recv(store, reply, sizeof reply, 0);
    // The max with 0 keeps a failed recv from becoming a huge size_t length.
    EXPECT_EQ(std::string(reply, static_cast<std::size_t>(std::max<ssize_t>(rn, 0))), ">39");

    // The reboot command records each run.
    const std::string reboot = root() + "/sbin/reboot";
    EXPECT_EQ(file_type(reboot) & 0777, 0755U);
    // Each run of the installed script adds one line to var/reboot.log, so two runs give two
    // lines.
    ASSERT_EQ(std::system(reboot.c_str()), 0);
    ASSERT_EQ(std::system(reboot.c_str()), 0);
    const std::string log = read_file(root() + "/var/reboot.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_EQ(log.rfind("reboot 2", 0), 0U) << log;

    // close removes the sockets and slot links but leaves the key FIFO and syscfg.conf in place.
    appl.close();
    for (const char* gone :
         {"/dev/gpio", "/tmp/.syscfg-server", "/run/appliance.ctl", "/dev/zel1", "/dev/zel3"})
        EXPECT_EQ(file_type(root() + gone), 0U) << gone;
    EXPECT_TRUE(S_ISFIFO(file_type(root() + "/etc/ipin")));
    EXPECT_TRUE(S_ISREG(file_type(root() + "/etc/syscfg.conf")));

    // Bad layouts are refused with a reason.
    zel::appliance_config bad;
    // Slot 3 is marked mute while only two slots exist, so the open is refused.
    bad.slots = 2;
    bad.mute = {3};
    EXPECT_EQ(open_appliance(bad), -1);
    EXPECT_NE(appl.error().find("slot 3"), std::string::npos) << appl.error();
    bad.mute.clear();
    // A control path of 125 characters is longer than a Unix socket address can hold.
    bad.control = "/tmp/" + std::string(120, 'c');
    EXPECT_EQ(open_appliance(bad), -1);
    EXPECT_NE(appl.error().find("too long"), std::string::npos) << appl.error();
    // After these refused opens no GPIO socket exists.
    EXPECT_EQ(file_type(root() + "/dev/gpio"), 0U);
}

TEST_F(Appliance, CardAnswersOnItsPortOncePoweredAndReleased) {
    zel::appliance_config cfg;
    cfg.slots = 2;
    cfg.empty = {2};
    ASSERT_EQ(open_appliance(cfg), 0) << appl.error();
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
    const int port = keep(::open((root() + "/dev/zel1").c_str(), O_RDWR | O_NOCTTY));
    ASSERT_GE(port, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(port, &tio), 0);
    // Raw mode: no echo, no line editing, no signal characters, no CR/LF translation or flow
    // control, and no output processing. Without these, bytes such as 0x0D or 0x03 would be
    // altered or swallowed.
    EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0U);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | ISTRIP | INLCR | IGNCR), 0U);
    EXPECT_EQ(tio.c_oflag & OPOST, 0U);
    const int gpio = keep(connect_unix(root() + "/dev/gpio", SOCK_SEQPACKET));

    // Unpowered, then powered with reset asserted: silence.
    EXPECT_EQ(exchange(port, {0xFF, 0x00, 0xFF}), bytes{});
    // Writing 0 to the power line powers the card (state then shows power=0 card=reset); writing 1
    // at the end powers it off again.
    EXPECT_EQ(gpio_write(gpio, PWD1, 0), 0);
    EXPECT_EQ(read_port(port), bytes{});
    EXPECT_EQ(appl.state(1), "slot=1 card=reset power=0 reset=0 led=0 received=3");

    const auto released = clock_type::now();
    EXPECT_EQ(gpio_write(gpio, RST1, 1), 0);
    bytes atr;
    ASSERT_TRUE(pump([&] { return readable(port); }));
    // The ATR must not come before the delay; one millisecond of slack covers the
    // whole-millisecond clock.
    EXPECT_GE(clock_type::now() - released,
              std::chrono::milliseconds(zel::CARD_ATR_DELAY_MS - 1)); // whole ms clock
    atr = read_port(port);
    EXPECT_EQ(atr, zel::card_atr(1));
    EXPECT_EQ(appl.state(1), "slot=1 card=active power=0 reset=1 led=0 received=3");

    // T=0 through the terminal, 8-bit clean both ways (CR, LF, ^C, XON).
    EXPECT_EQ(exchange(port, {0xFF, 0x10, 0x11, 0xFE}), (bytes{0xFF, 0x10, 0x11, 0xFE}));
    EXPECT_EQ(exchange(port, {0xA0, 0x0D, 0x0A, 0x03, 0x13}), (bytes{0x6D, 0x00}));
    EXPECT_EQ(exchange(port, {0xA0, 0xA4, 0x00, 0x00, 0x02}), bytes{0xA4});
    EXPECT_EQ(exchange(port, {0x2F, 0xE2}), (bytes{0x9F, 0x0F}));
    bytes iccid = {0xB0};
    const bytes file = zel::card_iccid_file(1);
    iccid.insert(iccid.end(), file.begin(), file.end());
    iccid.insert(iccid.end(), {0x90, 0x00});
    EXPECT_EQ(exchange(port, {0xA0, 0xB0, 0x00, 0x00, 0x0A}), iccid);
    // received holds every byte the port got, silent periods included: 3 + 4 + 5 + 5 + 2 + 5 = 24.
    // The three 5-byte exchanges below bring it to 39.
    EXPECT_EQ(appl.received(1),
              (bytes{0xFF, 0x00, 0xFF, 0xFF, 0x10, 0x11, 0xFE, 0xA0, 0x0D, 0x0A, 0x03, 0x13,
                     0xA0, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0xE2, 0xA0, 0xB0, 0x00, 0x00, 0x0A}));

    // A delayed card says nothing for the delay, then answers.
    for (const char* bad : {"delay 1", "delay 3 10", "delay 1 -1", "delay 1 x", "delay 1 600001"})
        EXPECT_EQ(appl.command(bad).rfind("error: ", 0), 0U) << bad;
    // Slot 2 is configured empty, so there is no card to delay.
    EXPECT_EQ(appl.command("delay 2 10"), "error: slot 2 has no simulated card\n");
    EXPECT_EQ(appl.command("delay 1 250"), "ok\n");
    const auto asked = clock_type::now();
    // read_port stops after 60 ms of silence, well before the 250 ms delay ends, so this exchange
    // sees nothing and the answer is awaited separately.
    EXPECT_EQ(exchange(port, {0xA0, 0xF2, 0x00, 0x00, 0x02}), bytes{});
    ASSERT_TRUE(pump([&] { return readable(port); }));
    EXPECT_GE(clock_type::now() - asked, std::chrono::milliseconds(250));
    EXPECT_EQ(read_port(port), (bytes{0xF2, 0x00, 0x00, 0x90, 0x00}));
    // A delay of 0 brings back immediate answers.
    EXPECT_EQ(appl.command("delay 1 0"), "ok\n");
    EXPECT_EQ(exchange(port, {0xA0, 0xF2, 0x00, 0x00, 0x02}), (bytes{0xF2, 0x00, 0x00, 0x90, 0x00}));

    // Power off: silent again.
    EXPECT_EQ(gpio_write(gpio, PWD1, 1), 0);
    EXPECT_EQ(exchange(port, {0xA0, 0xF2, 0x00, 0x00, 0x16}), bytes{});
    // Through the command interface, the state line is followed by "ok".
    EXPECT_EQ(appl.command("state 1"), "slot=1 card=unpowered power=1 reset=1 led=0 "
                                       "received=39\nok\n");
}

TEST_F(Appliance, GpioRequestsAndLineDecoding) {
    // Each row pins one line value to its decoding. For example, 0x20000001 is the power line of
    // slot 33 and 0x80000020 that of slot 128. Keys 201 to 209 give key indices 0 to 8. Values
    // such as 0, 1, 210 or 0x10000061 are unknown, with slot and key 0.
    const struct {
        std::uint32_t line;
        zel::line_kind kind;
        int slot;
        int key;
    } lines[] = {
        {0x10000001, zel::line_kind::power, 1, 0},
        {0x20000001, zel::line_kind::power, 33, 0},
        {0x80000020, zel::line_kind::power, 128, 0},
        {0x10000021, zel::line_kind::reset, 1, 0},
        {0x40000040, zel::line_kind::reset, 96, 0},
        {0x40000060, zel::line_kind::led, 96, 0},
        {0x20000041, zel::line_kind::led, 33, 0},
        {201, zel::line_kind::key, 0, 0},
        {209, zel::line_kind::key, 0, 8},
        {0x10000000, zel::line_kind::unknown, 0, 0},
        {0x10000061, zel::line_kind::unknown, 0, 0},
        {0x30000001, zel::line_kind::unknown, 0, 0},
        {0x100000C9, zel::line_kind::unknown, 0, 0},
        {1, zel::line_kind::unknown, 0, 0},
        {210, zel::line_kind::unknown, 0, 0},
        {0, zel::line_kind::unknown, 0, 0},
    };
    // Failure messages show the line in hex, so a failing row can be told apart.
    for (const auto& l : lines) {
        const zel::line_info li = zel::decode_line(l.line);
        EXPECT_EQ(li.kind, l.kind) << std::hex << l.line;
        EXPECT_EQ(li.slot, l.slot) << std::hex << l.line;
        EXPECT_EQ(li.key, l.key) << std::hex << l.line;
    }

    zel::appliance_config cfg;
    cfg.slots = 1;
    ASSERT_EQ(open_appliance(cfg), 0) << appl.error();
    const int gpio = keep(connect_unix(root() + "/dev/gpio", SOCK_SEQPACKET));

    // Levels at start, and what writes leave.
    EXPECT_EQ(gpio_read(gpio, PWD1), 1);
    EXPECT_EQ(gpio_read(gpio, RST1), 0);
    EXPECT_EQ(gpio_read(gpio, LED1), 0);
    EXPECT_EQ(gpio_read(gpio, 201), 1);
    EXPECT_EQ(gpio_read(gpio, 0), 1);
    EXPECT_EQ(gpio_write(gpio, LED1, 1), 0);
    EXPECT_EQ(gpio_write(gpio, 0x80000060, 1), 0); // LED of slot 128: no port, still a line
    EXPECT_EQ(gpio_write(gpio, 0, 0), 0);          // unknown: accepted, reads 1
    EXPECT_EQ(gpio_read(gpio, LED1), 1);
    EXPECT_EQ(gpio_read(gpio, 0x80000060), 1);
    EXPECT_EQ(gpio_read(gpio, 0), 1);

    // The reply is the record as the driver left it; bad requests fail.
    EXPECT_EQ(gpio_xfer(gpio, request(0, 0x10000041, 0xFF)),
              (bytes{0, 0, 0, 0, 0x41, 0, 0, 0x10, 0x01, 0, 0, 0}));
    // Request code 7 is unknown. The status comes back negative when read as a little-endian
    // 32-bit value, hence the sign test on byte 3.
    const bytes bad_req = gpio_xfer(gpio, request(7, PWD1, 0));
    ASSERT_EQ(bad_req.size(), 12U);
    EXPECT_LT(static_cast<std::int8_t>(bad_req[3]), 0);
    // A 6-byte request is too short, yet it still gets a full 12-byte reply with a negative
    // status.
    const bytes short_req = gpio_xfer(gpio, {0, 0, 0, 0, 1, 0});
    ASSERT_EQ(short_req.size(), 12U);
    EXPECT_LT(static_cast<std::int8_t>(short_req[3]), 0);
    EXPECT_EQ(gpio_read(gpio, PWD1), 1); // the connection still serves

    // A second client (a test beside the service) is served too.
    const int other = keep(connect_unix(root() + "/dev/gpio", SOCK_SEQPACKET));
    // Line levels are shared by all connections: the LED set through the first client reads 1
    // here.
    EXPECT_EQ(gpio_read(other, LED1), 1);
}

// The GPIO driver goes away and comes back on command: its connections end
// (a client reads the end), the path is gone while it is away, and a new
// connection is served once it listens again. The lines keep their levels.
TEST_F(Appliance, GpioDriverGoesAwayAndComesBackOnCommand) {
    zel::appliance_config cfg;
    cfg.slots = 1;
    ASSERT_EQ(open_appliance(cfg), 0) << appl.error();
    const int gpio = keep(connect_unix(root() + "/dev/gpio", SOCK_SEQPACKET));
    EXPECT_EQ(gpio_write(gpio, LED1, 1), 0);

    // Repeating the command while the driver is away still answers ok.
    EXPECT_EQ(appl.command("gpio off"), "ok\n");
    EXPECT_EQ(appl.command("gpio off"), "ok\n"); // already away
    // The driver closed its end, so the client becomes readable and recv returns 0, the end of a
    // SEQPACKET stream.
    EXPECT_TRUE(pump([&] { return readable(gpio); }));
    char buf[16];
    EXPECT_EQ(::recv(gpio, buf, sizeof buf, MSG_DONTWAIT), 0) << "the connection ended";
    EXPECT_EQ(file_type(root() + "/dev/gpio"), 0U);

    EXPECT_EQ(appl.command("gpio on"), "ok\n");
    EXPECT_EQ(appl.command("gpio on"), "ok\n"); // already listening
    EXPECT_TRUE(S_ISSOCK(file_type(root() + "/dev/gpio")));
    const int again = keep(connect_unix(root() + "/dev/gpio", SOCK_SEQPACKET));
    // The LED level written before the driver went away survives the restart.
    EXPECT_EQ(gpio_read(again, LED1), 1);
    // "gpio" without on or off is not a command.
    EXPECT_EQ(appl.command("gpio"), "error: unknown command: gpio\n");
}

TEST_F(Appliance, EmptyAndMuteSlotsNeverAnswer) {
    zel::appliance_config cfg;
    cfg.slots = 3;
    cfg.empty = {2};
    cfg.mute = {3};
    ASSERT_EQ(open_appliance(cfg), 0) << appl.error();
    const int gpio = keep(connect_unix(root() + "/dev/gpio", SOCK_SEQPACKET));
    for (const int n : {2, 3}) {
        // The slot number is added to the power and reset bases; for n = 1 these give PWD1 and
        // RST1.
        const auto bit = static_cast<std::uint32_t>(n);
        const int port =
            keep(::open((root() + "/dev/zel" + std::to_string(n)).c_str(), O_RDWR | O_NOCTTY));
        ASSERT_GE(port, 0);
        // Power on, then release reset, exactly as for the answering card; only the slot's
        // configuration keeps it silent.
        EXPECT_EQ(gpio_write(gpio, 0x10000000 + bit, 0), 0);
        EXPECT_EQ(gpio_write(gpio, 0x10000020 + bit, 1), 0);
        EXPECT_EQ(read_port(port), bytes{}) << n;
        EXPECT_EQ(exchange(port, {0xFF, 0x00, 0xFF}), bytes{}) << n;
        EXPECT_EQ(exchange(port, {0xA0, 0xF2, 0x00, 0x00, 0x16}), bytes{}) << n;
        // Neither slot answers, but both record all eight bytes they were sent.
        EXPECT_EQ(appl.received(n), (bytes{0xFF, 0x00, 0xFF, 0xA0, 0xF2, 0x00, 0x00, 0x16}));
    }
    EXPECT_EQ(appl.state(2), "slot=2 card=empty power=0 reset=1 led=0 received=8");
    EXPECT_EQ(appl.state(3), "slot=3 card=mute power=0 reset=1 led=0 received=8");
}

TEST_F(Appliance, KeysLineLogAndControlSocket) {
    zel::appliance_config cfg;
    cfg.slots = 1;
    ASSERT_EQ(open_appliance(cfg), 0) << appl.error();
    const int gpio = keep(connect_unix(root() + "/dev/gpio", SOCK_SEQPACKET));

    // Keys through the library and through commands, read as the key pad does.
    EXPECT_EQ(appl.set_key("U", true), 0);
    EXPECT_EQ(appl.set_key("KEY_4", true), 0);
    EXPECT_EQ(appl.set_key("X", true), -1);
    EXPECT_EQ(appl.command("press ENTER"), "ok\n");
    EXPECT_EQ(appl.command("press 5"), "error: unknown key 5\n");
    const int pressed[] = {0, 1, 1, 1, 1, 1, 1, 0, 0};
    for (std::uint32_t k = 0; k < 9; ++k)
        EXPECT_EQ(gpio_read(gpio, 201 + k), pressed[k]) << k;
    EXPECT_EQ(appl.command("release U"), "ok\n");
    EXPECT_EQ(gpio_read(gpio, 201), 1);

    // Every write is logged with its time, reads are not.
    const auto before = appl.now_ms();
    EXPECT_EQ(gpio_write(gpio, PWD1, 0), 0);
    EXPECT_EQ(gpio_write(gpio, RST1, 1), 0);
    EXPECT_EQ(gpio_write(gpio, 0x80000060, 1), 0);
    // A write to a key line (205, KEY_1) is still logged, though the level does not change.
    EXPECT_EQ(gpio_write(gpio, 205, 0), 0);
    // Exactly four entries: key presses and the GPIO reads above left nothing in the log.
    ASSERT_EQ(appl.writes().size(), 4U);
    EXPECT_EQ(appl.writes()[0].line, PWD1);
    EXPECT_EQ(appl.writes()[0].value, 0);
    EXPECT_EQ(appl.writes()[3].line, 205U);
    EXPECT_GE(appl.writes()[0].ms, before);
    EXPECT_LE(appl.writes()[3].ms, appl.now_ms());
    EXPECT_EQ(gpio_read(gpio, 205), 1); // a key is an input: the write changed nothing

    // Each log line begins with its time up to the first space, followed by the line in 8 hex
    // digits, the value, the kind, and the slot (card lines) or key name (key lines).
    const std::string lines = appl.command("lines");
    const std::string tails[] = {" 0x10000001 0 power 1\n", " 0x10000021 1 reset 1\n",
                                 " 0x80000060 1 led 128\n", " 0x000000cd 0 key 1\n"};
    std::istringstream in(lines);
    std::string line;
    for (const std::string& tail : tails) {
        ASSERT_TRUE(std::getline(in, line)) << lines;
        // The text is compared from the first space, so the time stamps are left out.
        EXPECT_EQ((line + "\n").substr(line.find(' ')), tail) << lines;
    }
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "ok");

    // The control socket: several commands on one connection, answers in
    // order, closed once the client is done.
    const int ctl = keep(connect_unix(root() + "/run/appliance.ctl", SOCK_STREAM));
    // The last command has no newline. The SHUT_WR below ends the input, and that unterminated
    // command is still carried out. "clear" empties the write log, so the final "lines" prints
    // only "ok".
    const std::string cmds = "press D\nstate 1\nreceived 1\nstate 9\nbogus\nauth 1 "
                             "000102030405060708090a0b0c0D0E0F\ninfo 1\nclear\nlines";
    ASSERT_EQ(::write(ctl, cmds.data(), cmds.size()), static_cast<ssize_t>(cmds.size()));
    ::shutdown(ctl, SHUT_WR);
    std::string answer;
    bool closed = false;
    // Reads until read returns 0 or fails: the appliance closes the connection once it has
    // answered everything.
    ASSERT_TRUE(pump([&] {
        char buf[512];
        while (!closed && readable(ctl)) {
            const ssize_t n = ::read(ctl, buf, sizeof buf);
            if (n <= 0)
                closed = true;
            else
                answer.append(buf, static_cast<std::size_t>(n));
        }
        return closed;
    }));
    EXPECT_EQ(answer, "ok\n"
                      "slot=1 card=active power=0 reset=1 led=0 received=0\nok\n"
                      "\nok\n"
                      "error: state wants a slot number 1 to 1\n"
                      "error: unknown command: bogus\n"
                      "sres=0f03ce0f kc=6d22fc4203dda2ef\nok\n"
                      "iccid=89490200001234000019 imsi=001011234500001 "
                      "ki=01112131415161718191a1b1c1d1e1f1 atr=3b991800118822334455667701\nok\n"
                      "ok\n"
                      "ok\n");
    EXPECT_EQ(gpio_read(gpio, 202), 0);
    EXPECT_TRUE(appl.writes().empty());

    EXPECT_FALSE(appl.stopping());
    EXPECT_EQ(appl.command("stop"), "ok\n");
    EXPECT_TRUE(appl.stopping());
    // Once stopping, run returns 0 without serving, whatever its timeout.
    EXPECT_EQ(appl.run(-1), 0); // returns at once
}

// The program, through the emulator in a cross build.
class ApplianceProgram : public Appliance {
  protected:
    // A skip in SetUp skips the test body, but TearDown still runs, so it must cope with pid_ and
    // out_ still at -1.
    void SetUp() override {
        if (std::getenv("ZEL_BIN_DIR") == nullptr)
            GTEST_SKIP() << "ZEL_BIN_DIR is not set (run through ctest)";
    }
    void TearDown() override {
        // A program still running when the test ends, after a failed assertion, is killed and
        // reaped, so it cannot hold the root's sockets.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
        Appliance::TearDown();
    }

    // Starts the program with standard output on a pipe and standard error
    // in a file. Returns its PID.
    pid_t spawn(const std::vector<std::string>& args, int* out_fd) {
        std::vector<std::string> words;
        // ZEL_TEST_EMULATOR is split on whitespace into leading words. argv[0] then names the
        // emulator, which posix_spawnp looks up through PATH.
        if (const char* emu = std::getenv("ZEL_TEST_EMULATOR")) {
            std::istringstream in(emu);
            for (std::string w; in >> w;)
                words.push_back(w);
        }
        words.push_back(std::string(std::getenv("ZEL_BIN_DIR")) + "/zel_appliance");
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // std::string::data() is a non-const pointer in C++17, as execve's argument vector needs.
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The dup2 clears close-on-exec on the child's standard output; both original pipe ends
        // still close on exec.
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        // Standard error is appended, so several runs in one test share the file; one test removes
        // it before the run it checks.
        posix_spawn_file_actions_addopen(&fa, 2, err_file().c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        EXPECT_EQ(rc, 0) << argv[0];
        *out_fd = p[0];
        // out_fd is set even when the spawn fails; the caller still owns it and must close it.
        return rc == 0 ? pid : -1;
    }
    std::string err_file() const { return root() + "/stderr.txt"; }

    // Reads standard output until it ends or 30 s pass.
    static std::string read_until(int fd, const std::string& want) {
        // Stops at the first of: the wanted text seen, end of output or a read error, or 30 s. All
        // text read is returned, possibly more than the wanted part.
        std::string text;
        const auto deadline = clock_type::now() + std::chrono::seconds(30);
        while (text.find(want) == std::string::npos && clock_type::now() < deadline) {
            // 100 ms slices let the deadline be checked while the program is quiet.
            if (!readable(fd, 100))
                continue;
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }
    int wait_exit() {
        int status = 0;
        EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
        // Cleared once reaped, so TearDown does not signal a process ID that may have been reused.
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = -1;
    int out_ = -1;
};

TEST_F(ApplianceProgram, ServesUntilStoppedThroughItsControlSocket) {
    // Both option forms are covered: a separate value ("--empty 2") and one joined with "="
    // ("--mute=3").
    pid_ = spawn({"--root", root(), "--slots", "3", "--empty", "2", "--mute=3", "--set",
                  "ZEL_SVR=zel-server"},
                 &out_);
    ASSERT_GT(pid_, 0);
    // "ready" is the first line on standard output; the layout is checked only after it appears.
    ASSERT_EQ(read_until(out_, "\n"), "ready\n") << read_file(err_file());

    for (const char* path : {"/dev/zel1", "/dev/zel2", "/dev/zel3"})
        EXPECT_TRUE(S_ISLNK(file_type(root() + path))) << path;
    for (const char* path : {"/dev/gpio", "/tmp/.syscfg-server", "/run/appliance.ctl"})
        EXPECT_TRUE(S_ISSOCK(file_type(root() + path))) << path;
    EXPECT_TRUE(S_ISFIFO(file_type(root() + "/etc/ipin")));
    EXPECT_NE(read_file(root() + "/etc/syscfg.conf").find("\nZEL_SVR=zel-server\n"),
              std::string::npos);

    // The card of slot 1 answers on its port.
    const int gpio = keep(connect_unix(root() + "/dev/gpio", SOCK_SEQPACKET));
    const int port = keep(::open((root() + "/dev/zel1").c_str(), O_RDWR | O_NOCTTY));
    // Power on, then release reset. Each GPIO reply is awaited for up to 10 s, since the program
    // may run under an emulator.
    for (const auto& [line, value] : {std::pair{PWD1, 0}, {RST1, 1}}) {
        const bytes req = request(1, line, static_cast<std::uint8_t>(value));
        ASSERT_EQ(::send(gpio, req.data(), req.size(), 0), 12);
        ASSERT_TRUE(readable(gpio, 10000));
        bytes reply(12);
        EXPECT_EQ(::recv(gpio, reply.data(), reply.size(), 0), 12);
        EXPECT_EQ(reply[0], 0);
    }
    bytes atr;
    // Collects the ATR until 13 bytes arrive or the port stays silent for 10 s.
    while (atr.size() < 13 && readable(port, 10000)) {
        std::uint8_t buf[32];
        const ssize_t n = ::read(port, buf, sizeof buf);
        ASSERT_GT(n, 0);
        atr.insert(atr.end(), buf, buf + n);
    }
    EXPECT_EQ(atr, zel::card_atr(1));

    // Client mode speaks to it.
    int client_out = -1;
    // In client mode the program sends one command over the control socket, prints the answer and
    // exits with status 0. Slot 3 has never been touched, so it shows power=1 reset=0.
    const pid_t client = spawn({"--root", root(), "--send", "state 3"}, &client_out);
    ASSERT_GT(client, 0);
    EXPECT_EQ(read_until(client_out, "ok\n"),
              "slot=3 card=mute power=1 reset=0 led=0 received=0\nok\n");
    ::close(client_out);
    int status = -1;
    EXPECT_EQ(::waitpid(client, &status, 0), client);
    EXPECT_EQ(status, 0);

    const int ctl = keep(connect_unix(root() + "/run/appliance.ctl", SOCK_STREAM));
    // The stop command ends the server with status 0, after it has removed its sockets and slot
    // links and written nothing to standard error.
    ASSERT_EQ(::write(ctl, "stop\n", 5), 5);
    EXPECT_EQ(wait_exit(), 0) << read_file(err_file());
    for (const char* gone : {"/dev/gpio", "/tmp/.syscfg-server", "/run/appliance.ctl", "/dev/zel1"})
        EXPECT_EQ(file_type(root() + gone), 0U) << gone;
    EXPECT_EQ(read_file(err_file()), "");
}

TEST_F(ApplianceProgram, StopsOnSigtermAndExplainsItself) {
    int help_out = -1;
    pid_ = spawn({"--help"}, &help_out);
    // Unless that character appears, this reads until the program closes its output at exit.
    const std::string help = read_until(help_out, "\x04");
    ::close(help_out);
    EXPECT_EQ(wait_exit(), 0);
    for (const char* word : {"--root", "--slots", "--empty", "--mute", "--set", "--control",
                             "--send", "ready", "press KEY", "received N", "state N"})
        EXPECT_NE(help.find(word), std::string::npos) << word;

    // Zero slots is refused: exit status 1, with the offending option named on standard error.
    pid_ = spawn({"--root", root(), "--slots", "0"}, &out_);
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_NE(read_file(err_file()).find("--slots"), std::string::npos);
    ::close(out_);

    // Standard error is opened in append mode, so the earlier runs' text is removed before the run
    // that must leave it empty.
    std::filesystem::remove(err_file());
    pid_ = spawn({"--root", root(), "--slots", "1"}, &out_);
    ASSERT_EQ(read_until(out_, "\n"), "ready\n") << read_file(err_file());
    // SIGTERM stops the program just as the stop command does: status 0, sockets and links
    // removed.
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(file_type(root() + "/dev/gpio"), 0U);
    EXPECT_EQ(file_type(root() + "/dev/zel1"), 0U);
    EXPECT_EQ(read_file(err_file()), "");
}

} // namespace
