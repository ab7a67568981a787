/*
 * Stands in for the appliance under a root directory. open lays out the directories, a
 * configuration store with the line map, the command FIFO, a reboot script that only logs, a hosts
 * file, one raw pseudo-terminal per slot reached through a symbolic link, a SEQPACKET GPIO socket
 * and a text control socket. step polls all of these once: bytes the service writes to a slot's
 * terminal go into that slot's simulated or PC/SC card, the card's output goes back, and GPIO
 * requests read or set per-slot power, reset and LED levels. run repeats step until a stop
 * descriptor, a stop command or an error, and close undoes the layout.
 */
#include "sim/appliance.h"

#include "runtime/fixed_path.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace zel {
namespace {

// A GPIO request and its reply are both exactly this long: a little-endian 32-bit request or
// result, a 32-bit line, then the value byte.
inline constexpr std::size_t GPIO_MSG_LEN = 12;
// A line's top four bits pick its group and the low 28 bits its number; decode_line accepts
// exactly one group bit, or none for the keys.
inline constexpr std::uint32_t GROUP_MASK = 0xF0000000u;
inline constexpr std::uint32_t NUMBER_MASK = 0x0FFFFFFFu;
// Largest control command line kept; longer ones are answered with an error.
inline constexpr std::size_t CONTROL_LINE_MAX = 4096;

// Key names in line order: index i is the key on line KEY_LINE_FIRST + i, and key_index accepts
// each name with or without a KEY_ prefix.
constexpr std::array<const char*, APPLIANCE_KEYS> KEY_NAMES = {"U", "D", "L", "R",    "1",
                                                               "2", "3", "4", "ENTER"};

const char* const REBOOT_SCRIPT =
    "#!/bin/sh\n"
    "# Stands in for the appliance's reboot command: only records that it ran.\n"
    "log=\"$(dirname \"$0\")/../var/reboot.log\"\n"
    "echo \"reboot $(date '+%Y-%m-%d %H:%M:%S')\" >> \"$log\"\n";

const char* const HOSTS_TEXT = "127.0.0.1 localhost\n"
                               "127.0.0.1 zel-server\n";

// Little-endian read: bytes 01 00 00 10 give 0x10000001.
std::uint32_t get_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Lowercase two-digit bytes with sep only between them, so {0x3b, 0x9f} with " " gives "3b 9f" and
// an empty span gives "". The 4-byte buffer holds two digits and the terminator.
std::string hex(std::span<const std::uint8_t> bytes, const char* sep) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        if (i != 0)
            s += sep;
        s += b;
    }
    return s;
}

// The path must leave room for the terminating zero; zeroing addr first supplies it, so a path of
// sizeof sun_path characters or more is refused.
bool fill_addr(const std::string& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

std::string errtext() {
    return std::strerror(errno);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Accepts only 1 to 9 decimal digits, with no sign, so the value stays at most 999999999 and
// cannot overflow an int. On failure out is left untouched.
int parse_int(std::string_view text, int& out) {
    if (text.empty() || text.size() > 9)
        return -1;
    int v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    out = v;
    return 0;
}

// Splits on runs of spaces and tabs and drops empty pieces, so "  press\tU " gives {"press", "U"};
// the views point into line and last only as long as it does.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            ++j;
        if (j > i)
            out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// Returns the key's index, or -1 for an unknown name; both "KEY_ENTER" and "ENTER" find the same
// entry.
int key_index(std::string_view name) {
    if (name.starts_with("KEY_"))
        name.remove_prefix(4);
    for (int i = 0; i < APPLIANCE_KEYS; ++i)
        if (name == KEY_NAMES[static_cast<std::size_t>(i)])
            return i;
    return -1;
}

// Text for traces and the lines command, such as "reset 1" for a line decoded as slot 1's reset.
std::string describe_line(std::uint32_t line) {
    const line_info li = decode_line(line);
    switch (li.kind) {
    case line_kind::power:
        return "power " + std::to_string(li.slot);
    case line_kind::reset:
        return "reset " + std::to_string(li.slot);
    case line_kind::led:
        return "led " + std::to_string(li.slot);
    case line_kind::key:
        return std::string("key ") + KEY_NAMES[static_cast<std::size_t>(li.key)];
    case line_kind::unknown:
        break;
    }
    return "unknown";
}

} // namespace

// Example: 0x10000021 has group bit 0x10000000 (group 0) and number 33, which is a reset line for
// slot 0 + (32 % 32) + 1 = 1; 0x20000041 is group 1, number 65, the LED of slot 33. Slots run from
// 1 to 128.
line_info decode_line(std::uint32_t line) {
    line_info li{line_kind::unknown, 0, 0};
    const std::uint32_t group_bit = line & GROUP_MASK;
    const std::uint32_t number = line & NUMBER_MASK;
    // Without a group bit, only the key range is known; any other number stays unknown with slot
    // 0.
    if (group_bit == 0) {
        if (number >= KEY_LINE_FIRST && number < KEY_LINE_FIRST + APPLIANCE_KEYS) {
            li.kind = line_kind::key;
            li.key = static_cast<int>(number - KEY_LINE_FIRST);
        }
        return li;
    }
    // Only a single group bit matches; two bits set, such as 0x30000000, leave group at -1 and the
    // line unknown.
    int group = -1;
    for (int g = 0; g < 4; ++g)
        if (group_bit == 0x10000000u << g)
            group = g;
    if (group < 0 || number < 1 || number > 96)
        return li;
    // Numbers 1-32, 33-64 and 65-96 are the power, reset and LED lines of the group's 32 slots, so
    // (number - 1) % 32 is the position inside the group.
    li.slot = 32 * group + static_cast<int>((number - 1) % 32) + 1;
    li.kind = number <= 32 ? line_kind::power : number <= 64 ? line_kind::reset : line_kind::led;
    return li;
}

// One slot: slots_[n - 1] is slot n, because lay_out opens them in order from 1.
struct appliance::slot {
    int n = 0;
    int master = -1;
    int slave = -1; // held open so the master never sees a hang-up
    std::string link;
    std::string pts;
    std::unique_ptr<sim_card> card;    // none in an empty slot
    std::unique_ptr<pcsc_card> reader; // the card in a PC/SC reader instead
    // Every byte the service wrote to this slot, kept for the received and state commands until
    // the clear command.
    std::vector<std::uint8_t> rx;
};

// One control connection: in holds text not yet ended by a newline, out holds replies not yet
// sent, and eof marks that the peer finished sending or the connection failed.
struct appliance::control_client {
    int fd = -1;
    std::string in;
    std::string out;
    bool eof = false;
};

appliance::appliance() = default;

appliance::~appliance() {
    close();
}

// Records the message for error() and returns -1, so failing paths can return fail(...) directly.
int appliance::fail(std::string msg) {
    error_ = std::move(msg);
    return -1;
}

// Milliseconds since the last lay_out, the clock used for card timing, traces and the lines log.
std::int64_t appliance::now_ms() const {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return (ns - start_ns_) / 1000000;
}

// Starts again from nothing on each call. On failure the partial layout is torn down, and the
// message is saved before the cleanup and put back after it so the caller still sees the first
// cause.
int appliance::open(const appliance_config& config) {
    close();
    error_.clear();
    if (lay_out(config) < 0) {
        const std::string why = error_;
        close();
        error_ = why;
        return -1;
    }
    return 0;
}

int appliance::lay_out(const appliance_config& config) {
    // Every check comes before anything on disk or in the members is touched, so a bad
    // configuration changes nothing.
    if (config.root.empty() || config.root == "/")
        return fail("the root must be a directory other than /");
    if (config.slots < 1 || config.slots > APPLIANCE_MAX_SLOTS)
        return fail("slots must be 1 to 128, not " + std::to_string(config.slots));
    for (const auto* list : {&config.empty, &config.mute})
        for (const int n : *list)
            if (n < 1 || n > config.slots)
                return fail("slot " + std::to_string(n) + " is not one of 1 to " +
                            std::to_string(config.slots));
    for (const auto& [n, reader] : config.pcsc_slots)
        if (n < 1 || n > config.slots)
            return fail("slot " + std::to_string(n) + " is not one of 1 to " +
                        std::to_string(config.slots));
    root_ = config.root;
    trace_ = config.trace;
    stopping_ = false;
    // An empty control path means the default one inside the root.
    control_path_ = config.control.empty() ? root_ + APPLIANCE_CONTROL : config.control;
    gpio_path_ = root_ + PATH_GPIO;
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    start_ns_ = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    writes_.clear();
    // All power lines and keys read 1 and all reset and LED lines read 0 until written; a key
    // reads 0 while pressed.
    power_.fill(1);
    reset_.fill(0);
    led_.fill(0);
    keys_.fill(1);

    std::error_code ec;
    for (const char* dir : {"/dev", "/etc", "/sbin", "/var", "/run", "/tmp"}) {
        std::filesystem::create_directories(root_ + dir, ec);
        if (ec)
            return fail("cannot create " + root_ + dir + ": " + ec.message());
    }

    // The configuration store with the line map.
    if (store_.open(root_, cfgstore_default_file(root_)) < 0)
        return fail(store_.error());
    // The map gives slot position k the numbers k, 32 + k and 64 + k, the same power, reset and
    // LED ranges decode_line uses inside a group.
    for (int k = 1; k <= 32; ++k) {
        const std::string pos = std::to_string(k);
        const std::pair<std::string, int> map[] = {
            {"PWD" + pos, k}, {"RST" + pos, 32 + k}, {"LED" + pos, 64 + k}};
        for (const auto& [key, line] : map)
            if (store_.set(key, std::to_string(line)) < 0)
                return fail("cannot store " + key + ": " + store_.error());
    }
    for (int i = 0; i < APPLIANCE_KEYS; ++i) {
        const std::string name = std::string("KEY_") + KEY_NAMES[static_cast<std::size_t>(i)];
        if (store_.set(name, std::to_string(KEY_LINE_FIRST + static_cast<std::uint32_t>(i))) < 0)
            return fail("cannot store " + name + ": " + store_.error());
    }
    // Set after the map, so a setting with the same key replaces a mapped value.
    for (const auto& [k, v] : config.settings)
        if (store_.set(k, v) < 0)
            return fail("cannot store " + k + ": " + store_.error());

    // The command pipe.
    const std::string ipin = root_ + PATH_IPIN;
    struct stat st {};
    // An existing FIFO is reused and anything else at the path is refused; either way it ends with
    // mode 0600.
    if (::lstat(ipin.c_str(), &st) == 0) {
        if (!S_ISFIFO(st.st_mode))
            return fail(ipin + " exists and is not a FIFO");
    } else if (::mkfifo(ipin.c_str(), 0600) < 0) {
        return fail("cannot make the FIFO " + ipin + ": " + errtext());
    }
    if (::chmod(ipin.c_str(), 0600) < 0)
        return fail("cannot chmod " + ipin + ": " + errtext());

    // The reboot command and the hosts file.
    const std::string reboot = root_ + PATH_REBOOT;
    {
        // Rewritten on every open, while the hosts file below is written only when nothing is at
        // its path.
        std::ofstream out(reboot, std::ios::trunc);
        out << REBOOT_SCRIPT;
        if (!out.flush())
            return fail("cannot write " + reboot);
    }
    if (::chmod(reboot.c_str(), 0755) < 0)
        return fail("cannot chmod " + reboot + ": " + errtext());
    const std::string hosts = root_ + PATH_HOSTS;
    if (::lstat(hosts.c_str(), &st) < 0) {
        std::ofstream out(hosts);
        out << HOSTS_TEXT;
        if (!out.flush())
            return fail("cannot write " + hosts);
    }

    // The slots, and no stale links beyond them.
    for (int n = 1; n <= config.slots; ++n) {
        const bool empty =
            std::find(config.empty.begin(), config.empty.end(), n) != config.empty.end();
        const bool mute = std::find(config.mute.begin(), config.mute.end(), n) != config.mute.end();
        const std::string* reader = nullptr;
        for (const auto& [k, name] : config.pcsc_slots)
            if (k == n)
                reader = &name; // the last one given for a slot counts
        // A slot listed for a PC/SC reader gets the reader even when it is also listed empty; mute
        // applies only to a simulated card.
        if (open_slot(n, !empty, mute, reader) < 0)
            return -1;
    }
    char rel[32];
    // Only symbolic links are removed here, so links left by a run with more slots disappear
    // without touching other files.
    for (int n = config.slots + 1; n <= APPLIANCE_MAX_SLOTS; ++n) {
        std::snprintf(rel, sizeof rel, PATH_SIM_PORT_FMT, n);
        const std::string link = root_ + rel;
        if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            ::unlink(link.c_str());
    }

    // The GPIO socket keeps message boundaries (SEQPACKET), one request per message; the control
    // socket is a byte stream read as lines.
    gpio_fd_ = listen_on(gpio_path_, SOCK_SEQPACKET);
    if (gpio_fd_ < 0)
        return -1;
    // The error of creating the parent directory is not checked here; a missing directory makes
    // listen_on fail with its own message.
    std::filesystem::create_directories(std::filesystem::path(control_path_).parent_path(), ec);
    control_fd_ = listen_on(control_path_, SOCK_STREAM);
    if (control_fd_ < 0)
        return -1;
    return 0;
}

int appliance::open_slot(int n, bool has_card, bool mute, const std::string* reader) {
    // The reader is started before any terminal is made, so its failure leaves nothing to close.
    auto s = std::make_unique<slot>();
    s->n = n;
    if (reader != nullptr) {
        s->reader = std::make_unique<pcsc_card>(n, *reader);
        std::string why;
        if (s->reader->start(why) < 0)
            return fail(why);
    } else if (has_card) {
        s->card = std::make_unique<sim_card>(n, mute);
    }
    char rel[32];
    std::snprintf(rel, sizeof rel, PATH_SIM_PORT_FMT, n);
    s->link = root_ + rel;

    // Non-blocking, so reads in read_slot and writes in deliver_card_bytes never hold up the poll
    // loop.
    s->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (s->master < 0 || ::grantpt(s->master) < 0 || ::unlockpt(s->master) < 0 ||
        ::ptsname_r(s->master, name, sizeof name) != 0) {
        const std::string why = errtext();
        if (s->master >= 0)
            ::close(s->master);
        return fail("cannot make a pseudo-terminal for slot " + std::to_string(n) + ": " + why);
    }
    s->pts = name;
    // The slot joins slots_ before the slave is opened, so on any later failure close() still
    // closes the master and slave and removes the link.
    slots_.push_back(std::move(s));
    slot& sl = *slots_.back();
    sl.slave = ::open(sl.pts.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Raw mode turns off echo, line editing and byte translation, so the card's bytes pass through
    // unchanged in both directions.
    termios tio{};
    if (sl.slave < 0 || ::tcgetattr(sl.slave, &tio) < 0)
        return fail("cannot open " + sl.pts + ": " + errtext());
    ::cfmakeraw(&tio);
    if (::tcsetattr(sl.slave, TCSANOW, &tio) < 0)
        return fail("cannot put " + sl.pts + " in raw mode: " + errtext());

    struct stat st {};
    // A stale link is replaced, but a file or directory at that path is refused rather than
    // deleted.
    if (::lstat(sl.link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            return fail(sl.link + " exists and is not a symbolic link");
        ::unlink(sl.link.c_str());
    }
    if (::symlink(sl.pts.c_str(), sl.link.c_str()) < 0)
        return fail("cannot link " + sl.link + " to " + sl.pts + ": " + errtext());
    return 0;
}

int appliance::listen_on(const std::string& path, int type) {
    sockaddr_un addr{};
    if (!fill_addr(path, addr))
        return fail("the socket path " + path + " is too long: it has " +
                    std::to_string(path.size()) + " characters, at most " +
                    std::to_string(sizeof addr.sun_path - 1) + " fit");
    struct stat st {};
    // A socket file left by an earlier run is removed only if nothing answers a connect on it; if
    // something does, that appliance keeps its path.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return fail(path + " exists and is not a socket");
        const int probe = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const bool live =
            probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0)
            ::close(probe);
        if (live)
            return fail("another appliance is already serving " + path);
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail("socket(): " + errtext());
    // A backlog of 16; step accepts every waiting connection on each turn.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 16) < 0) {
        const std::string why = errtext();
        ::close(fd);
        return fail("cannot listen on " + path + ": " + why);
    }
    return fd;
}

void appliance::close_gpio() {
    // The path first, so that a client that sees its connection end finds
    // no driver to connect to again.
    if (gpio_fd_ >= 0) {
        ::unlink(gpio_path_.c_str());
        ::close(gpio_fd_);
        gpio_fd_ = -1;
    }
    // Marked closed rather than dropped: a turn of step() may be going
    // through the list (a control command closes it); the turn's end drops them.
    for (int& fd : gpio_clients_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

// Safe to call more than once, and it runs from open and the destructor too.
void appliance::close() {
    close_gpio();
    gpio_clients_.clear();
    // Control sockets are closed with their pending replies dropped.
    for (const auto& c : control_clients_)
        ::close(c->fd);
    control_clients_.clear();
    if (control_fd_ >= 0) {
        ::close(control_fd_);
        ::unlink(control_path_.c_str());
        control_fd_ = -1;
    }
    store_.close();
    // A link left behind would point at a terminal number that the system
    // may give to someone else.
    for (const auto& s : slots_) {
        // A link is removed only when it still points at this slot's terminal; readlink leaves
        // room, and n must be over 0, so an unreadable link is left alone.
        char target[128];
        const ssize_t n = ::readlink(s->link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == s->pts)
            ::unlink(s->link.c_str());
        if (s->slave >= 0)
            ::close(s->slave);
        if (s->master >= 0)
            ::close(s->master);
    }
    slots_.clear();
}

// Each slot's pending card output is written to its master in one non-blocking write per slot;
// take_output returning 0 means nothing is due.
void appliance::deliver_card_bytes() {
    std::vector<std::uint8_t> out;
    const std::int64_t now = now_ms();
    for (const auto& s : slots_) {
        out.clear();
        if (s->reader) {
            // A reader slot takes its output without a time; a simulated card is asked with now
            // because its output falls due at set times.
            if (s->reader->take_output(out) == 0)
                continue;
        } else if (!s->card || s->card->take_output(now, out) == 0) {
            continue;
        }
        if (trace_)
            std::fprintf(stderr, "%" PRId64 " zel%d card: %s\n", now, s->n, hex(out, " ").c_str());
        // A terminal that nobody reads fills up; what does not fit is lost,
        // as on a line that nobody listens to.
        [[maybe_unused]] const ssize_t n = ::write(s->master, out.data(), out.size());
    }
}

// One turn: deliver, poll at most timeout_ms (-1 waits without limit), serve what is ready, drop
// ended connections, deliver again. Returns 0, also when poll is interrupted, or -1 on a poll
// error.
int appliance::step(int timeout_ms) {
    deliver_card_bytes();
    // The wait is shortened to the earliest card output still due: with timeout -1, now 1200 and a
    // card due at 1500, poll waits 300 ms; one already late gives 0.
    const std::int64_t now = now_ms();
    for (const auto& s : slots_) {
        const std::int64_t due = s->card ? s->card->next_output_ms() : -1;
        if (due < 0)
            continue;
        const int wait = static_cast<int>(std::max<std::int64_t>(0, due - now));
        timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
    }

    enum class what {
        stop,
        store,
        gpio_listen,
        gpio_conn,
        control_listen,
        control_conn,
        pty,
        reader
    };
    // fds and owner are parallel: owner[i] says what fds[i] is and its index in gpio_clients_,
    // control_clients_ or slots_.
    std::vector<pollfd> fds;
    std::vector<std::pair<what, std::size_t>> owner;
    const auto add = [&](int fd, short events, what w, std::size_t i) {
        fds.push_back({fd, events, 0});
        owner.emplace_back(w, i);
    };
    if (stop_fd_ >= 0)
        add(stop_fd_, POLLIN, what::stop, 0);
    if (store_.fd() >= 0)
        add(store_.fd(), POLLIN, what::store, 0);
    if (gpio_fd_ >= 0)
        add(gpio_fd_, POLLIN, what::gpio_listen, 0);
    for (std::size_t i = 0; i < gpio_clients_.size(); ++i)
        add(gpio_clients_[i], POLLIN, what::gpio_conn, i);
    if (control_fd_ >= 0)
        add(control_fd_, POLLIN, what::control_listen, 0);
    for (std::size_t i = 0; i < control_clients_.size(); ++i) {
        // A client that has finished sending is only waited on for room.
        const control_client& c = *control_clients_[i];
        add(c.fd, static_cast<short>((c.eof ? 0 : POLLIN) | (c.out.empty() ? 0 : POLLOUT)),
            what::control_conn, i);
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        add(slots_[i]->master, POLLIN, what::pty, i);
        if (slots_[i]->reader)
            add(slots_[i]->reader->wake_fd(), POLLIN, what::reader, i);
    }

    // fds and owner stay fixed for the turn; clients accepted now are only appended, so the
    // indices in owner stay valid and the new ones are polled next turn.
    const int r = ::poll(fds.data(), fds.size(), timeout_ms);
    if (r < 0) {
        if (errno == EINTR)
            return 0;
        return fail("poll(): " + errtext());
    }
    // r only tells whether poll timed out; when it is above 0 every entry is checked, not just r
    // of them.
    for (std::size_t i = 0; i < fds.size() && r > 0; ++i) {
        if (fds[i].revents == 0)
            continue;
        const auto [w, idx] = owner[i];
        switch (w) {
        case what::stop:
            stopping_ = true;
            break;
        case what::store:
            // At most 64 store requests per turn, so a busy store cannot starve the other
            // descriptors.
            for (int n = 0; n < 64 && store_.serve_once(0) == 1; ++n) {
            }
            break;
        case what::gpio_listen:
        case what::control_listen:
            // Accepts until the non-blocking listener has none left; the loop ends on the first
            // failure, whatever its errno.
            for (;;) {
                const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                if (w == what::gpio_listen) {
                    gpio_clients_.push_back(fd);
                } else {
                    control_clients_.push_back(std::make_unique<control_client>());
                    control_clients_.back()->fd = fd;
                }
            }
            break;
        case what::gpio_conn:
            // Passed by reference so serve_gpio can mark the entry -1 when the connection ends; it
            // is dropped after the loop.
            serve_gpio(gpio_clients_[idx]);
            break;
        case what::control_conn:
            serve_control(*control_clients_[idx]);
            break;
        case what::pty:
            read_slot(*slots_[idx]);
            break;
        case what::reader:
            slots_[idx]->reader->service();
            // A reader that fell back to "empty" gets its last error traced each time its wake
            // descriptor fires.
            if (trace_ && std::strcmp(slots_[idx]->reader->phase(), "empty") == 0)
                std::fprintf(stderr, "%" PRId64 " zel%d reader %s: %s\n", now_ms(), slots_[idx]->n,
                             slots_[idx]->reader->reader().c_str(),
                             slots_[idx]->reader->last_error().c_str());
            break;
        }
    }
    // Drop the connections that ended.
    std::erase_if(gpio_clients_, [](int fd) { return fd < 0; });
    std::erase_if(control_clients_, [](const auto& c) { return c->fd < 0; });
    // A second delivery sends output that this turn's reads made due without waiting for another
    // turn.
    deliver_card_bytes();
    return 0;
}

// The stop descriptor is only watched, never read: once readable it sets stopping_, and run
// returns after the current turn.
int appliance::run(int stop_fd) {
    stop_fd_ = stop_fd;
    int r = 0;
    while (!stopping_ && r == 0)
        r = step(-1);
    stop_fd_ = -1;
    return r;
}

// Serves every request waiting on one GPIO connection; a closed or failed connection sets fd to
// -1.
void appliance::serve_gpio(int& fd) {
    for (;;) {
        std::array<std::uint8_t, 64> req{};
        // The buffer is larger than a request, so a longer message shows up as a wrong length
        // instead of being cut to 12 bytes.
        const ssize_t n = ::recv(fd, req.data(), req.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        // n == 0 is the peer closing; any error other than would-block or interrupt is treated the
        // same.
        if (n <= 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        std::array<std::uint8_t, GPIO_MSG_LEN> reply{};
        std::int32_t result = -EINVAL;
        // A wrong length or an unknown request gets result -EINVAL; bytes 4 to 11 echo the request
        // only when the length was right and are zero otherwise.
        if (static_cast<std::size_t>(n) == GPIO_MSG_LEN) {
            std::copy(req.begin() + 4, req.begin() + 12, reply.begin() + 4);
            const std::uint32_t request = get_le32(req.data());
            const std::uint32_t line = get_le32(req.data() + 4);
            // Request 0 reads the line's level into reply byte 8; request 1 sets the line to
            // request byte 8.
            if (request == 0) {
                reply[8] = static_cast<std::uint8_t>(line_level(line));
                result = 0;
            } else if (request == 1) {
                write_line(line, req[8]);
                result = 0;
            }
        }
        put_le32(reply.data(), static_cast<std::uint32_t>(result));
        ::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

// Unknown lines read 1. s is used only for slot lines, whose slot is 1 to 128.
int appliance::line_level(std::uint32_t line) const {
    const line_info li = decode_line(line);
    const auto s = static_cast<std::size_t>(li.slot - 1);
    switch (li.kind) {
    case line_kind::power:
        return power_[s];
    case line_kind::reset:
        return reset_[s];
    case line_kind::led:
        return led_[s];
    case line_kind::key:
        return keys_[static_cast<std::size_t>(li.key)];
    case line_kind::unknown:
        break;
    }
    return 1;
}

// Every write is logged for the lines command, even to keys or unknown lines, before it takes
// effect.
void appliance::write_line(std::uint32_t line, std::uint8_t value) {
    const std::int64_t now = now_ms();
    writes_.push_back({now, line, value});
    if (trace_)
        std::fprintf(stderr, "%" PRId64 " gpio 0x%08x=%u (%s)\n", now, line, value,
                     describe_line(line).c_str());
    const line_info li = decode_line(line);
    const auto s = static_cast<std::size_t>(li.slot - 1);
    sim_card* card = nullptr;
    pcsc_card* reader = nullptr;
    // A slot line beyond the opened slots still stores its level but reaches no card.
    if (li.slot >= 1 && li.slot <= static_cast<int>(slots_.size())) {
        card = slots_[s]->card.get();
        reader = slots_[s]->reader.get();
    }
    // A power level of 0 tells the card it is powered, and any reset level other than 0 tells it
    // reset is held.
    switch (li.kind) {
    case line_kind::power:
        power_[s] = value;
        if (card)
            card->set_power(value == 0, now);
        if (reader)
            reader->set_power(value == 0);
        break;
    case line_kind::reset:
        reset_[s] = value;
        if (card)
            card->set_reset(value != 0, now);
        if (reader)
            reader->set_reset(value != 0);
        break;
    case line_kind::led:
        led_[s] = value;
        break;
    case line_kind::key:     // an input: writing it changes nothing
    case line_kind::unknown: // no such line
        break;
    }
}

// Reads until the non-blocking master has nothing left or fails; each byte goes to the log and
// then, one at a time, to the slot's card or reader.
void appliance::read_slot(slot& s) {
    std::array<std::uint8_t, 512> buf;
    for (;;) {
        const ssize_t n = ::read(s.master, buf.data(), buf.size());
        if (n <= 0)
            return;
        const auto bytes = std::span(buf).first(static_cast<std::size_t>(n));
        const std::int64_t now = now_ms();
        if (trace_)
            std::fprintf(stderr, "%" PRId64 " zel%d service: %s\n", now, s.n,
                         hex(bytes, " ").c_str());
        s.rx.insert(s.rx.end(), bytes.begin(), bytes.end());
        if (s.card)
            for (const std::uint8_t b : bytes)
                s.card->receive(b, now);
        if (s.reader)
            for (const std::uint8_t b : bytes)
                s.reader->receive(b);
    }
}

// Reads all available input, runs each complete line as a command, sends as much reply as fits,
// and closes once the peer is done and nothing is left to send.
void appliance::serve_control(control_client& c) {
    std::array<char, 1024> buf;
    // A read of 0 or a hard error ends input; only would-block or interrupt leaves the connection
    // open for more.
    while (!c.eof) {
        const ssize_t n = ::read(c.fd, buf.data(), buf.size());
        if (n > 0) {
            c.in.append(buf.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            c.eof = true;
        break;
    }
    // Each newline ends one command and its reply is appended in order; a trailing carriage return
    // is dropped, so CRLF lines work too.
    for (std::size_t nl; (nl = c.in.find('\n')) != std::string::npos;) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        c.out += command(line);
    }
    // An unfinished line over CONTROL_LINE_MAX is discarded with one error reply, and the text
    // after it starts a new line.
    if (c.in.size() > CONTROL_LINE_MAX) {
        c.in.clear();
        c.out += "error: line too long\n";
    }
    // A last line without a newline still runs once the peer stops sending.
    if (c.eof && !c.in.empty()) {
        c.out += command(c.in);
        c.in.clear();
    }
    // Replies that do not fit now wait in out; step then polls for room, and after input ends only
    // for room.
    while (!c.out.empty()) {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            c.out.clear();
            c.eof = true;
            break;
        }
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    // fd = -1 marks the client for removal at the end of step's turn.
    if (c.eof && c.out.empty()) {
        ::close(c.fd);
        c.fd = -1;
    }
}

// Accepts a key name with or without KEY_; pressed stores 0 and released 1, the levels GPIO reads
// return. Returns -1 for an unknown key.
int appliance::set_key(std::string_view key, bool pressed) {
    const int k = key_index(key);
    if (k < 0)
        return -1;
    keys_[static_cast<std::size_t>(k)] = pressed ? 0 : 1;
    return 0;
}

// An out-of-range slot gets a shared empty vector, so the reference is always valid.
const std::vector<std::uint8_t>& appliance::received(int n) const {
    static const std::vector<std::uint8_t> none;
    if (n < 1 || n > static_cast<int>(slots_.size()))
        return none;
    return slots_[static_cast<std::size_t>(n - 1)]->rx;
}

// One line such as "slot=3 card=active power=0 reset=1 led=0 received=12", or "" for a slot that
// does not exist.
std::string appliance::state(int n) const {
    if (n < 1 || n > static_cast<int>(slots_.size()))
        return "";
    const slot& s = *slots_[static_cast<std::size_t>(n - 1)];
    // A reader's own phase name wins, then mute, then the simulated card's phase; a slot with
    // neither shows "empty".
    const char* card = "empty";
    if (s.reader)
        card = s.reader->phase();
    else if (s.card && s.card->mute())
        card = "mute";
    else if (s.card)
        switch (s.card->phase()) {
        case card_phase::unpowered:
            card = "unpowered";
            break;
        case card_phase::in_reset:
            card = "reset";
            break;
        case card_phase::active:
            card = "active";
            break;
        }
    const auto i = static_cast<std::size_t>(n - 1);
    char buf[160];
    std::snprintf(buf, sizeof buf, "slot=%d card=%s power=%u reset=%u led=%u received=%zu", n, card,
                  power_[i], reset_[i], led_[i], s.rx.size());
    return buf;
}

// Runs one control command and returns its reply text, ending in "ok" or a line starting "error:".
std::string appliance::command(std::string_view line) {
    const std::vector<std::string_view> w = words(line);
    if (w.empty())
        return "error: empty command\n";
    const std::string_view cmd = w[0];
    // arity(n) holds when exactly n words follow the command word.
    const auto arity = [&](std::size_t n) { return w.size() == n + 1; };
    int slot_n = 0;
    // True when the first argument is a decimal slot number from 1 to the opened slot count;
    // commands that need a slot test this.
    const bool slot_arg = w.size() >= 2 && parse_int(w[1], slot_n) == 0 && slot_n >= 1 &&
                          slot_n <= static_cast<int>(slots_.size());

    if ((cmd == "press" || cmd == "release") && arity(1)) {
        if (set_key(w[1], cmd == "press") < 0)
            return "error: unknown key " + std::string(w[1]) + "\n";
        return "ok\n";
    }
    if (cmd == "lines" && arity(0)) {
        std::string out;
        char buf[96];
        for (const line_write& lw : writes_) {
            std::snprintf(buf, sizeof buf, "%" PRId64 " 0x%08x %u ", lw.ms, lw.line, lw.value);
            out += buf + describe_line(lw.line) + "\n";
        }
        return out + "ok\n";
    }
    if (cmd == "clear" && arity(0)) {
        writes_.clear();
        for (const auto& s : slots_)
            s->rx.clear();
        return "ok\n";
    }
    // "off" closes the GPIO listener and every GPIO connection; "on" listens again only if the
    // listener is closed, so a second "on" just answers ok.
    if (cmd == "gpio" && arity(1) && (w[1] == "off" || w[1] == "on")) {
        if (w[1] == "off")
            close_gpio();
        else if (gpio_fd_ < 0 && (gpio_fd_ = listen_on(gpio_path_, SOCK_SEQPACKET)) < 0)
            return "error: " + error_ + "\n";
        return "ok\n";
    }
    if (cmd == "stop" && arity(0)) {
        stopping_ = true;
        return "ok\n";
    }
    if (cmd == "delay" && arity(2)) {
        int ms = 0;
        if (!slot_arg || parse_int(w[2], ms) != 0 || ms < 0 || ms > CARD_DELAY_MAX_MS)
            return "error: delay wants a slot number 1 to " + std::to_string(slots_.size()) +
                   " and milliseconds 0 to " + std::to_string(CARD_DELAY_MAX_MS) + "\n";
        const slot& s = *slots_[static_cast<std::size_t>(slot_n - 1)];
        if (!s.card)
            return "error: slot " + std::to_string(slot_n) + " has no simulated card\n";
        s.card->set_delay(ms);
        return "ok\n";
    }
    // The slot is checked first; a good slot with the wrong number of arguments falls through to
    // the unknown-command reply.
    if (cmd == "received" || cmd == "state" || cmd == "info" || cmd == "auth") {
        if (!slot_arg)
            return "error: " + std::string(cmd) + " wants a slot number 1 to " +
                   std::to_string(slots_.size()) + "\n";
        if (cmd == "received" && arity(1))
            return hex(received(slot_n), " ") + "\nok\n";
        if (cmd == "state" && arity(1))
            return state(slot_n) + "\nok\n";
        if (cmd == "info" && arity(1)) {
            const auto ki = card_ki(slot_n);
            return "iccid=" + card_iccid(slot_n) + " imsi=" + card_imsi(slot_n) +
                   " ki=" + hex(ki, "") + " atr=" + hex(card_atr(slot_n), "") + "\nok\n";
        }
        if (cmd == "auth" && arity(2)) {
            std::array<std::uint8_t, CARD_RAND_LEN> rand{};
            const std::string_view text = w[2];
            // RAND is read as 2 * CARD_RAND_LEN hex digits, two per byte: "a3" gives 0xa3. Any
            // other length or a non-hex digit is refused.
            bool good = text.size() == 2 * rand.size();
            for (std::size_t i = 0; good && i < rand.size(); ++i) {
                const int hi = hex_digit(text[2 * i]);
                const int lo = hex_digit(text[2 * i + 1]);
                good = hi >= 0 && lo >= 0;
                rand[i] = static_cast<std::uint8_t>(hi << 4 | lo);
            }
            if (!good)
                return "error: RAND must be 32 hex digits\n";
            // The result holds SRES in its first CARD_SRES_LEN bytes and Kc in the rest.
            const auto r = card_gsm_algorithm(slot_n, rand);
            return "sres=" + hex(std::span(r).first(CARD_SRES_LEN), "") +
                   " kc=" + hex(std::span(r).subspan(CARD_SRES_LEN), "") + "\nok\n";
        }
    }
    return "error: unknown command: " + std::string(line) + "\n";
}

} // namespace zel
