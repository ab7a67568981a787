// A slot of the simulated appliance whose card is the card in a PC/SC reader
// (pcsc-lite), so any Linux machine with readers can stand in for a bank.
//
// On the slot's terminal it behaves as a card at the T=0 byte level:
//   - silent while unpowered or held in reset; when reset is released while
//     powered, the reader's card is powered up (SCardConnect, or SCardReconnect
//     with SCARD_UNPOWER_CARD after a power cycle, SCARD_RESET_CARD after a
//     reset alone) and its ATR goes out on the terminal;
//   - a 5-byte header is taken; whether P3 data bytes go to the card or come
//     from it follows t0_direction (proto/t0_ins.h). For data to the card the
//     procedure byte INS asks for them; then the command goes out with
//     SCardTransmit and the answer comes back as the card's own T=0 bytes:
//     INS, the data and the status word (the status word alone when the card
//     sent no data);
//   - readers that collect the response themselves (a card in T=1, or a
//     reader working at APDU level) hand back response data for commands that
//     sent data, which a T=0 card never sends in the same exchange. The slot
//     answers as a T=0 card would: it keeps the data and its status word and
//     says "response waiting" (9F xx in the GSM class A0, 61 xx in the
//     others; xx the length, 00 for 256 or more). A GET RESPONSE in the same
//     class is then answered by the slot itself, never by the reader: asking
//     for all of it gives the data and the kept status word; for less, that
//     part and "response waiting" for the rest; for more, "wrong length" with
//     the right one (67 xx in class A0, 6C xx in the others) and the data
//     stays. Any other command drops the kept data. The connection takes T=0
//     or T=1, whichever the card offers, and transmits with that protocol;
//   - PPS requests for T=0 with a correct check byte are echoed;
//   - a reader that goes away or a card that is pulled: the slot never
//     answers (an empty slot) until a later reset finds a card again.
// PC/SC calls can block for as long as the reader or card takes, so they run
// on a worker thread of the slot; the appliance's loop polls wake_fd() and
// never waits for them. Where the build has no pcsc-lite (the armhf cross
// build), start() fails saying so.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zel {

// The T=0 card side of one slot, without I/O: bytes from the terminal in,
// commands for the reader's card out, and the card's answers turned into the
// bytes a T=0 card sends.
class t0_card_port {
  public:
    // One byte from the terminal; bytes to send at once (procedure byte, PPS
    // echo, a local status word) are appended to out.
    void receive(std::uint8_t b, std::vector<std::uint8_t>& out);
    // The command ready for the card (4-byte case 1, 5-byte header, or header
    // and data), taken once; nothing while none is ready.
    std::optional<std::vector<std::uint8_t>> take_command();
    // The card's response APDU (data, SW1 SW2) to the command taken last, as
    // T=0 bytes appended to out. A response shorter than a status word sends
    // nothing (the terminal sees a mute card).
    void response(std::span<const std::uint8_t> rapdu, std::vector<std::uint8_t>& out);
    // The command taken last failed at the reader: nothing is sent.
    void failed();
    // Back to waiting for a header, with no response kept (power off, reset).
    void reset();
    bool waiting() const { return mode_ == mode::wait; }

  private:
    enum class mode { header, pps, data, ready, wait };
    void header_done(std::vector<std::uint8_t>& out);
    void next_header();
    // Answers a GET RESPONSE of P3 bytes from kept_.
    void serve_kept(std::uint8_t p3, std::vector<std::uint8_t>& out);

    mode mode_ = mode::header;
    std::vector<std::uint8_t> buf_;
    std::size_t want_ = 0;
    bool to_card_ = false;
    // Response data that the reader returned for a command that sent data,
    // waiting for GET RESPONSE in class kept_cla_, and the status word that
    // ends it.
    std::vector<std::uint8_t> kept_;
    std::uint8_t kept_sw_[2] = {0x90, 0x00};
    std::uint8_t kept_cla_ = 0;
};

class pcsc_card {
  public:
    // READER: the reader's name, or its index (0, 1, ...) in the reader list.
    pcsc_card(int slot, std::string reader);
    ~pcsc_card();
    pcsc_card(const pcsc_card&) = delete;
    pcsc_card& operator=(const pcsc_card&) = delete;

    // Whether this build can reach PC/SC readers.
    static bool available();
    // Starts the slot's worker. -1 with the reason in error.
    int start(std::string& error);

    void set_power(bool on);
    void set_reset(bool released);
    void receive(std::uint8_t byte);
    // Takes what the worker has finished; call when wake_fd() is readable.
    void service();
    // Appends the bytes waiting for the terminal; returns how many.
    std::size_t take_output(std::vector<std::uint8_t>& out);
    int wake_fd() const;

    // "unpowered", "reset", "active", or "empty" when the last attempt found
    // no card in the reader (or no reader).
    const char* phase() const;
    const std::string& reader() const { return reader_; }
    // What went wrong last at the reader, for the trace.
    std::string last_error() const;

    // What the slot and its worker thread share (defined in the .cpp).
    struct shared;

  private:
    void activate();
    void post(int kind, std::vector<std::uint8_t> bytes = {});

    int slot_;
    std::string reader_;
    std::shared_ptr<shared> sh_;
    std::thread worker_;
    bool powered_ = false;
    bool released_ = false;
    bool active_ = false;
    bool cold_ = true; // the next activation follows a power cycle
    bool absent_ = false;
    std::uint64_t gen_ = 0; // activation number: results of older ones are dropped
    t0_card_port port_;
    std::vector<std::uint8_t> out_;
};

} // namespace zel
