// The simulated appliance: lays out a root directory with everything the
// service expects of its appliance and serves it from one poll loop.
//
// Under the root:
//   dev/zel<N>           symbolic link to the slave of a pseudo-terminal in raw
//                        mode, one per slot; the simulator holds the master and
//                        plays the slot's card on it (sim/card.h)
//   dev/gpio             SOCK_SEQPACKET socket: 12-byte requests (u32 request
//                        0 read / 1 write, u32 line, u8 value, 3 reserved),
//                        12-byte replies (i32 result, the record)
//   tmp/.syscfg-server   the configuration store, file etc/syscfg.conf, holding
//                        the line map PWD<k>=k, RST<k>=32+k, LED<k>=64+k
//                        (k = 1..32) and KEY_U..KEY_ENTER = 201..209
//   etc/ipin             FIFO, mode 0600
//   etc/hosts            written when missing: localhost and zel-server
//   sbin/reboot          shell script appending a dated line to var/reboot.log
//   run/appliance.ctl    control socket (stream, one text command a line)
// A slot given a PC/SC reader (--pcsc-slot N=READER) has the card in that
// reader behind its terminal instead of a simulated card (sim/pcsc_slot.h).
//
// Lines: a channel line is a group bit (0x10000000, 0x20000000, 0x40000000,
// 0x80000000 for slots 1-32, 33-64, 65-96, 97-128) plus a number: 1..32 power,
// 33..64 reset, 65..96 LED; slot = 32 * group + (number - 1) mod 32 + 1. Power
// 0 = on, 1 = off (off at start); reset 0 = asserted, 1 = released (asserted
// at start); LED 0 at start. Key lines 201..209 read 0 while pressed, 1
// otherwise. Any other line reads 1; writes to it are logged and accepted.
//
// Control commands, each answered by its data lines and then "ok" (or a
// single line "error: ..."):
//   press KEY | release KEY   KEY = U D L R 1 2 3 4 ENTER (or KEY_U ...)
//   lines                     every line write: "MS 0xLINE VALUE WHAT" with
//                             MS since start, WHAT "power N", "reset N",
//                             "led N", "key K" or "unknown"
//   received N                bytes slot N received, hex, one line
//   state N                   "slot=N card=C power=P reset=R led=L received=B"
//                             C: empty, mute, unpowered, reset, active
//   info N                    the card's ICCID, IMSI, Ki and ATR
//   auth N RAND               SRES and Kc the card gives for the 32-hex-digit RAND
//   delay N MS                the simulated card of slot N answers every
//                             command MS milliseconds later from now on (0:
//                             at once again; at most CARD_DELAY_MAX_MS)
//   clear                     forget the line and received logs
//   gpio off | gpio on        the GPIO driver goes away (its socket and every
//                             connection closed, dev/gpio removed) | listens
//                             again at dev/gpio
//   stop                      stop serving
#pragma once

#include "sim/card.h"
#include "sim/cfgstore.h"
#include "sim/pcsc_slot.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel {

inline constexpr int APPLIANCE_MAX_SLOTS = 128;
inline constexpr int APPLIANCE_KEYS = 9;
// Key pad lines KEY_U, KEY_D, KEY_L, KEY_R, KEY_1..KEY_4, KEY_ENTER.
inline constexpr std::uint32_t KEY_LINE_FIRST = 201;
inline constexpr const char* APPLIANCE_CONTROL = "/run/appliance.ctl";
inline constexpr const char* APPLIANCE_REBOOT_LOG = "/var/reboot.log";

struct appliance_config {
    std::string root;       // spelled as the service's ZEL_SIM_ROOT
    int slots = 4;          // dev/zel1 .. dev/zel<slots>
    std::vector<int> empty; // slots without a card
    std::vector<int> mute;  // slots whose card never answers
    // Slots whose card is the card in a PC/SC reader (its name or index).
    std::vector<std::pair<int, std::string>> pcsc_slots;
    std::vector<std::pair<std::string, std::string>> settings; // stored after the line map
    std::string control; // control socket; "" = <root>/run/appliance.ctl
    bool trace = false;  // line writes and card bytes on standard error
};

enum class line_kind { unknown, power, reset, led, key };

struct line_info {
    line_kind kind;
    int slot; // 1..128 for channel lines
    int key;  // 0..8 for key lines
};

// What a line number means to the simulated driver.
line_info decode_line(std::uint32_t line);

struct line_write {
    std::int64_t ms; // since the appliance started
    std::uint32_t line;
    std::uint8_t value;
};

class appliance {
  public:
    appliance();
    ~appliance();
    appliance(const appliance&) = delete;
    appliance& operator=(const appliance&) = delete;

    // Lays out the root and starts serving. -1 with the reason in error().
    int open(const appliance_config& config);
    // Stops serving and removes the sockets and slot links it made.
    void close();

    // One turn of the loop: sends the card bytes that are due, waits up to
    // timeout_ms (-1: until something happens) for requests and serves them.
    // Returns -1 after a poll failure, else 0.
    int step(int timeout_ms);
    // Runs until stop is asked for, or stop_fd (when not -1) turns readable.
    int run(int stop_fd);
    bool stopping() const { return stopping_; }

    // Key pad: key index 0..8 (U D L R 1 2 3 4 ENTER) or its name.
    int set_key(std::string_view key, bool pressed);
    // One control command, answered as on the control socket.
    std::string command(std::string_view line);

    const std::vector<line_write>& writes() const { return writes_; }
    const std::vector<std::uint8_t>& received(int n) const;
    int line_level(std::uint32_t line) const;
    std::string state(int n) const;
    std::int64_t now_ms() const;

    const std::string& root() const { return root_; }
    const std::string& control_path() const { return control_path_; }
    const std::string& error() const { return error_; }

  private:
    struct slot;
    struct control_client;

    int fail(std::string msg);
    int lay_out(const appliance_config& config);
    int open_slot(int n, bool has_card, bool mute, const std::string* reader);
    int listen_on(const std::string& path, int type);
    void deliver_card_bytes();
    void serve_gpio(int& fd);
    void close_gpio();
    void serve_control(control_client& c);
    void read_slot(slot& s);
    void write_line(std::uint32_t line, std::uint8_t value);

    std::string root_;
    std::string control_path_;
    std::string gpio_path_;
    std::string error_;
    bool trace_ = false;
    bool stopping_ = false;
    int stop_fd_ = -1;
    std::int64_t start_ns_ = 0;

    cfgstore store_;
    int gpio_fd_ = -1;
    int control_fd_ = -1;
    std::vector<int> gpio_clients_;
    std::vector<std::unique_ptr<control_client>> control_clients_;
    std::vector<std::unique_ptr<slot>> slots_; // index 0 = slot 1
    std::array<std::uint8_t, APPLIANCE_MAX_SLOTS> power_{};
    std::array<std::uint8_t, APPLIANCE_MAX_SLOTS> reset_{};
    std::array<std::uint8_t, APPLIANCE_MAX_SLOTS> led_{};
    std::array<std::uint8_t, APPLIANCE_KEYS> keys_{};
    std::vector<line_write> writes_;
};

} // namespace zel
