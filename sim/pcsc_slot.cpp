// A PC/SC reader's card as a slot of the simulated appliance. See pcsc_slot.h.
#include "sim/pcsc_slot.h"

#include "proto/t0_ins.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#ifdef ZEL_HAVE_PCSC
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#endif

namespace zel {

namespace {

// A header whose first byte is FF is taken as a PPS request, not as a command.
constexpr std::uint8_t PPS_START = 0xFF;
constexpr std::uint8_t NULL_BYTE = 0x60;
constexpr std::uint8_t SW_BAD_INS[] = {0x6D, 0x00};
constexpr std::uint8_t INS_GET_RESPONSE = 0xC0;

// A length as the one byte of a T=0 status word: 256 (or more) is 00.
std::uint8_t len_byte(std::size_t n) {
    // 255 gives FF, 256 gives 00, and 300 also gives 00.
    return n >= 256 ? 0 : static_cast<std::uint8_t>(n);
}

// SW1 of "xx bytes of response waiting" and of "wrong length, xx is right":
// 9F and 67 for the GSM class, 61 and 6C for the others.
std::uint8_t sw1_waiting(std::uint8_t cla) {
    return cla == T0_CLA_GSM ? 0x9F : 0x61;
}
std::uint8_t sw1_wrong_length(std::uint8_t cla) {
    return cla == T0_CLA_GSM ? 0x67 : 0x6C;
}

// SW1 values and the NULL byte cannot be an instruction in T=0.
bool t0_ins_ok(std::uint8_t ins) {
    // For example, 0x61 and 0x9F are refused as INS, so a command using them gets 6D 00.
    return ins != NULL_BYTE && (ins & 0xF0) != 0x60 && (ins & 0xF0) != 0x90;
}

// Kinds of job for the worker: a cold activation unpowers the card, a warm one resets it, and
// TRANSMIT sends one command APDU.
enum job_kind { ACTIVATE_COLD, ACTIVATE_WARM, TRANSMIT };

// How long a closing slot waits for its worker before leaving it behind (a
// reader call may hang for as long as its card does).
constexpr auto WORKER_JOIN_WAIT = std::chrono::seconds(2);

} // namespace

// ---- the T=0 card side ----

void t0_card_port::reset() {
    // Returns to waiting for a header and drops any response kept for GET RESPONSE; used on every
    // change of activation.
    next_header();
    kept_.clear();
}

void t0_card_port::next_header() {
    mode_ = mode::header;
    buf_.clear();
    want_ = 0;
}

// Bytes are fed one at a time. Whatever the card answers at once (procedure byte, PPS echo, status
// words made here) is appended to out, while a complete command waits for take_command.
void t0_card_port::receive(std::uint8_t b, std::vector<std::uint8_t>& out) {
    switch (mode_) {
    case mode::ready:
    case mode::wait:
        return; // the card is busy with a command: a terminal that talks now is ignored
    case mode::header:
        // FF counts as a PPS start only as the first byte of a header. It is kept in buf_ so the
        // check below covers it.
        if (buf_.empty() && b == PPS_START) {
            mode_ = mode::pps;
            want_ = 3; // FF, PPS0, PCK at least
        }
        buf_.push_back(b);
        if (mode_ == mode::header && buf_.size() == 5) {
            header_done(out);
        }
        return;
    case mode::pps:
        buf_.push_back(b);
        // For example, PPS0 0x10 asks for PPS1 only, so 4 bytes are wanted; 0x70 asks for all
        // three, so 6 bytes are wanted.
        if (buf_.size() == 2) {
            // PPS0 says which of PPS1..PPS3 follow.
            want_ = 3 + static_cast<std::size_t>(((b >> 4) & 1) + ((b >> 5) & 1) + ((b >> 6) & 1));
        }
        if (buf_.size() == want_) {
            std::uint8_t x = 0;
            for (const std::uint8_t c : buf_) {
                x ^= c;
            }
            // The XOR of all bytes, check byte included, must be zero, and PPS0's low nibble must
            // ask for T=0. Otherwise the request is dropped without answer and the next byte
            // starts a header.
            if (x == 0 && (buf_[1] & 0x0F) == 0) {
                out.insert(out.end(), buf_.begin(), buf_.end()); // T=0 accepted as asked
            }
            next_header();
        }
        return;
    case mode::data:
        buf_.push_back(b);
        // want_ is 5 + P3, so the command is complete with its header and all its data: 21 bytes
        // for a 16-byte RAND.
        if (buf_.size() == want_) {
            mode_ = mode::ready;
        }
        return;
    }
}

void t0_card_port::header_done(std::vector<std::uint8_t>& out) {
    const std::uint8_t cla = buf_[0];
    const std::uint8_t ins = buf_[1];
    const std::uint8_t p3 = buf_[4];
    // GET RESPONSE is served here only for data this port kept and only with the class it was kept
    // for; otherwise it goes to the reader like any other command.
    if (ins == INS_GET_RESPONSE && cla == kept_cla_ && !kept_.empty()) {
        serve_kept(p3, out);
        next_header();
        return;
    }
    kept_.clear(); // any other command ends the waiting response, as on a T=0 card
    if (!t0_ins_ok(ins)) {
        out.insert(out.end(), std::begin(SW_BAD_INS), std::end(SW_BAD_INS));
        next_header();
        return;
    }
    // t0_direction decides from CLA and INS whether the command carries data to the card.
    to_card_ = t0_direction(cla, ins) == t0_dir::to_card;
    if (to_card_ && p3 > 0) {
        out.push_back(ins); // procedure byte: send the data
        want_ = 5 + p3;
        mode_ = mode::data;
        return;
    }
    if (to_card_) {
        // With no data to send, the APDU is cut to CLA INS P1 P2, so a P3 of 0 is not passed on as
        // a length.
        buf_.resize(4); // case 1: no data either way
    }
    // A reading command keeps all 5 header bytes, P3 being the length expected back.
    mode_ = mode::ready;
}

std::optional<std::vector<std::uint8_t>> t0_card_port::take_command() {
    if (mode_ != mode::ready) {
        return std::nullopt;
    }
    // The command is handed out only once; until response or failed is called, incoming bytes are
    // ignored.
    mode_ = mode::wait;
    return buf_;
}

void t0_card_port::serve_kept(std::uint8_t p3, std::vector<std::uint8_t>& out) {
    // A P3 of 0 means 256 bytes in T=0.
    const std::size_t le = p3 == 0 ? 256 : p3;
    // For example, with 20 bytes kept, P3 32 gets 67 14 in the GSM class and the 20 bytes stay. P3
    // 16 gets C0, 16 bytes, then 9F 04 for the 4 bytes left.
    if (le > kept_.size()) {
        // Asked for more than is waiting: the right length, and the data stays.
        out.push_back(sw1_wrong_length(kept_cla_));
        out.push_back(len_byte(kept_.size()));
        return;
    }
    const auto part = static_cast<std::ptrdiff_t>(le);
    out.push_back(INS_GET_RESPONSE);
    out.insert(out.end(), kept_.begin(), kept_.begin() + part);
    kept_.erase(kept_.begin(), kept_.begin() + part);
    if (kept_.empty()) {
        // Once the last byte has gone out, the status word of the command that produced the data
        // ends the exchange.
        out.insert(out.end(), std::begin(kept_sw_), std::end(kept_sw_));
    } else {
        out.push_back(sw1_waiting(kept_cla_));
        out.push_back(len_byte(kept_.size()));
    }
}

void t0_card_port::response(std::span<const std::uint8_t> rapdu, std::vector<std::uint8_t>& out) {
    if (mode_ != mode::wait) {
        return;
    }
    // CLA and INS are read before next_header clears the buffer.
    const std::uint8_t cla = buf_[0];
    const std::uint8_t ins = buf_[1];
    next_header();
    // A reply without a status word ends the command with nothing sent to the terminal.
    if (rapdu.size() < 2) {
        return;
    }
    const auto data = rapdu.first(rapdu.size() - 2);
    const auto sw = rapdu.last(2);
    // For example, a RUN GSM ALGORITHM whose reply comes back as 12 data bytes and 90 00 is
    // answered 9F 0C. The 12 bytes then wait for GET RESPONSE, with 90 00 kept to end it.
    if (to_card_ && !data.empty()) {
        // A reader that collects the response itself (T=1, or an APDU-level
        // reader) hands back data that a T=0 card keeps for GET RESPONSE.
        kept_.assign(data.begin(), data.end());
        kept_sw_[0] = sw[0];
        kept_sw_[1] = sw[1];
        kept_cla_ = cla;
        out.push_back(sw1_waiting(cla));
        out.push_back(len_byte(kept_.size()));
        return;
    }
    // A reading command gets the INS procedure byte, its data, then the status word; with no data,
    // only the status word is sent.
    if (!to_card_ && !data.empty()) {
        out.push_back(ins);
        out.insert(out.end(), data.begin(), data.end());
    }
    out.insert(out.end(), sw.begin(), sw.end());
}

void t0_card_port::failed() {
    // Only a port waiting for a reply goes back to headers, and the terminal gets no byte for the
    // failed command.
    if (mode_ == mode::wait) {
        next_header();
    }
}

// ---- the reader worker ----

struct pcsc_card::shared {
    // Jobs and results carry the generation they were posted under, so results for an activation
    // that has since ended can be told apart.
    struct job {
        std::uint64_t gen;
        int kind;
        std::vector<std::uint8_t> bytes;
    };
    struct result {
        std::uint64_t gen;
        int kind;
        bool ok;
        std::vector<std::uint8_t> bytes; // ATR or response APDU
    };
    // m guards the queues, stop, done and last_error. cv wakes the worker for a job or a stop, and
    // the destructor once done is set.
    std::mutex m;
    std::condition_variable cv;
    std::deque<job> jobs;
    std::deque<result> results;
    bool stop = false;
    bool done = false;
    std::string last_error;
    std::string reader;
    // A pipe: the worker writes a byte for each finished job so the owner can poll wake[0] and
    // then call service.
    int wake[2] = {-1, -1};

    // Both the card object and the worker thread hold this state, so the pipe closes only when the
    // last of them lets it go.
    ~shared() {
        for (const int fd : wake) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // The result is queued under the lock and the pipe written outside it. The pipe is
    // non-blocking, so when it is full the write fails, but a byte already waiting still wakes the
    // owner, and service takes every queued result.
    void finish(result r) {
        {
            std::lock_guard<std::mutex> lk(m);
            results.push_back(std::move(r));
        }
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake[1], &c, 1);
    }

    // Keeps the latest reader failure for last_error.
    void error(std::string text) {
        std::lock_guard<std::mutex> lk(m);
        last_error = std::move(text);
    }
};

namespace {

#ifdef ZEL_HAVE_PCSC

// The text names the call, gives pcsc-lite's message for the code, then the code in hex.
std::string pcsc_text(const char* what, LONG rv) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s: %s (0x%08lx)", what, pcsc_stringify_error(rv),
                  static_cast<unsigned long>(rv));
    return buf;
}

// The reader's full name: READER itself when a reader has that name, else the
// reader at that index. Empty when there is none.
std::string find_reader(SCARDCONTEXT ctx, const std::string& reader, std::string& why) {
    // The first call asks only for the size of the name list.
    DWORD len = 0;
    LONG rv = SCardListReaders(ctx, nullptr, nullptr, &len);
    if (rv != SCARD_S_SUCCESS) {
        why = pcsc_text("SCardListReaders", rv);
        return {};
    }
    // The vector holds one zeroed byte more than reported, so the scan below always meets an empty
    // name.
    std::vector<char> names(len + 1, '\0');
    rv = SCardListReaders(ctx, nullptr, names.data(), &len);
    if (rv != SCARD_S_SUCCESS) {
        why = pcsc_text("SCardListReaders", rv);
        return {};
    }
    std::vector<std::string> list;
    // The list is a run of NUL-terminated names ended by an empty one.
    for (const char* p = names.data(); *p != '\0'; p += std::strlen(p) + 1) {
        list.emplace_back(p);
    }
    for (const auto& n : list) {
        if (n == reader) {
            return n;
        }
    }
    // A name match wins over an index: with readers "A" and "B", reader "1" gives "B" unless some
    // reader is named "1". A negative number, trailing text or an index past the list gives "no
    // reader".
    char* end = nullptr;
    const long index = std::strtol(reader.c_str(), &end, 10);
    if (!reader.empty() && *end == '\0' && index >= 0 && index < static_cast<long>(list.size())) {
        return list[static_cast<std::size_t>(index)];
    }
    why = "no reader " + reader;
    return {};
}

// Runs on its own thread. It takes jobs one at a time and answers each with exactly one result
// through finish, keeping the PC/SC context and the card connection from one job to the next.
void run_worker(const std::shared_ptr<pcsc_card::shared>& sh) {
    SCARDCONTEXT ctx = 0;
    bool have_ctx = false;
    SCARDHANDLE card = 0;
    bool connected = false;
    DWORD proto = 0;
    const auto drop_card = [&](DWORD how) {
        if (connected) {
            SCardDisconnect(card, how);
            connected = false;
        }
    };
    const auto drop_context = [&] {
        drop_card(SCARD_LEAVE_CARD);
        if (have_ctx) {
            SCardReleaseContext(ctx);
            have_ctx = false;
        }
    };
    for (;;) {
        pcsc_card::shared::job j;
        {
            std::unique_lock<std::mutex> lk(sh->m);
            // stop is checked before the queue, so jobs still queued at a stop are never run.
            sh->cv.wait(lk, [&] { return sh->stop || !sh->jobs.empty(); });
            if (sh->stop) {
                break;
            }
            j = std::move(sh->jobs.front());
            sh->jobs.pop_front();
        }
        pcsc_card::shared::result r{j.gen, j.kind, false, {}};
        if (j.kind == ACTIVATE_COLD || j.kind == ACTIVATE_WARM) {
            LONG rv = SCARD_S_SUCCESS;
            // The context is set up on the first activation, and again after it was dropped.
            if (!have_ctx) {
                rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
                have_ctx = rv == SCARD_S_SUCCESS;
            }
            if (!have_ctx) {
                sh->error(pcsc_text("SCardEstablishContext", rv));
                sh->finish(std::move(r));
                continue;
            }
            // A card still connected is reconnected: a cold activation powers it down and up, a
            // warm one resets it. If that fails, the connection is dropped and a fresh connect
            // follows below.
            if (connected) {
                rv = SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                    j.kind == ACTIVATE_COLD ? SCARD_UNPOWER_CARD : SCARD_RESET_CARD,
                                    &proto);
                if (rv != SCARD_S_SUCCESS) {
                    sh->error(pcsc_text("SCardReconnect", rv));
                    drop_card(SCARD_LEAVE_CARD);
                }
            }
            if (!connected) {
                std::string why;
                const std::string name = find_reader(ctx, sh->reader, why);
                if (name.empty()) {
                    sh->error(why);
                    // A pcscd that went away leaves a context that no longer works.
                    drop_context();
                    sh->finish(std::move(r));
                    continue;
                }
                rv = SCardConnect(ctx, name.c_str(), SCARD_SHARE_SHARED,
                                  SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &proto);
                connected = rv == SCARD_S_SUCCESS;
                if (!connected) {
                    sh->error(pcsc_text("SCardConnect", rv));
                    sh->finish(std::move(r));
                    continue;
                }
            }
            BYTE atr[MAX_ATR_SIZE];
            DWORD atr_len = sizeof atr;
            DWORD state = 0;
            DWORD p = 0;
            DWORD name_len = 0;
            // The ATR is read from the connection's status, and an empty ATR counts as failure
            // even when the call succeeded.
            rv = SCardStatus(card, nullptr, &name_len, &state, &p, atr, &atr_len);
            if (rv != SCARD_S_SUCCESS || atr_len == 0) {
                sh->error(pcsc_text("SCardStatus", rv));
                drop_card(SCARD_LEAVE_CARD);
                sh->finish(std::move(r));
                continue;
            }
            r.ok = true;
            r.bytes.assign(atr, atr + atr_len);
        } else if (j.kind == TRANSMIT && connected) {
            BYTE resp[MAX_BUFFER_SIZE_EXTENDED];
            DWORD resp_len = sizeof resp;
            // The protocol agreed at connect picks the PCI header; anything but T=1 is sent as
            // T=0.
            const SCARD_IO_REQUEST* pci = proto == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
            const LONG rv =
                SCardTransmit(card, pci, j.bytes.data(), static_cast<DWORD>(j.bytes.size()),
                              nullptr, resp, &resp_len);
            if (rv != SCARD_S_SUCCESS) {
                sh->error(pcsc_text("SCardTransmit", rv));
                // Dropping the card makes later commands fail at once until an activation connects
                // again.
                drop_card(SCARD_LEAVE_CARD);
            } else {
                r.ok = true;
                r.bytes.assign(resp, resp + resp_len);
            }
        }
        sh->finish(std::move(r));
    }
    drop_context();
}

#else

// Without PC/SC the worker does nothing; start refuses before any thread is made.
void run_worker(const std::shared_ptr<pcsc_card::shared>&) {}

#endif

} // namespace

bool pcsc_card::available() {
#ifdef ZEL_HAVE_PCSC
    return true;
#else
    return false;
#endif
}

pcsc_card::pcsc_card(int slot, std::string reader)
    : slot_(slot), reader_(std::move(reader)), sh_(std::make_shared<shared>()) {
    // The worker reads the reader name from the shared state, never from this object.
    sh_->reader = reader_;
}

pcsc_card::~pcsc_card() {
    // No thread means start never ran or failed, so there is nothing to stop.
    if (!worker_.joinable()) {
        return;
    }
    bool done = false;
    {
        std::unique_lock<std::mutex> lk(sh_->m);
        sh_->stop = true;
        // Pending jobs are dropped and the worker is woken. done is set by the thread after
        // run_worker returns, and the wait allows it WORKER_JOIN_WAIT.
        sh_->jobs.clear();
        sh_->cv.notify_all();
        done = sh_->cv.wait_for(lk, WORKER_JOIN_WAIT, [&] { return sh_->done; });
    }
    if (done) {
        worker_.join();
    } else {
        // Stuck in a reader call: it keeps its own reference to the shared
        // state and ends on its own once the call returns.
        worker_.detach();
    }
}

int pcsc_card::start(std::string& error) {
    if (!available()) {
        error = "slot " + std::to_string(slot_) +
                ": this build has no PC/SC support (pcsc-lite was not found for its target)";
        return -1;
    }
    // The read end is non-blocking so service can drain it, and the write end so finish never
    // blocks on a full pipe.
    if (::pipe2(sh_->wake, O_CLOEXEC | O_NONBLOCK) < 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    // The thread holds its own copy of the shared pointer, so the state outlives this object if
    // the thread is detached.
    std::shared_ptr<shared> sh = sh_;
    worker_ = std::thread([sh] {
        run_worker(sh);
        std::lock_guard<std::mutex> lk(sh->m);
        sh->done = true;
        sh->cv.notify_all();
    });
    return 0;
}

int pcsc_card::wake_fd() const {
    return sh_->wake[0];
}

void pcsc_card::post(int kind, std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> lk(sh_->m);
    // Each job is tagged with the generation current when it was posted.
    sh_->jobs.push_back({gen_, kind, std::move(bytes)});
    sh_->cv.notify_all();
}

void pcsc_card::activate() {
    // The card counts as active only while powered and released. Each change of that state clears
    // the port and the unsent bytes. On becoming active it asks the reader for an ATR, and absent_
    // stays false until that activation's result comes back.
    const bool now = powered_ && released_;
    if (now == active_) {
        return;
    }
    active_ = now;
    ++gen_; // whatever the reader still answers for the last activation is dropped
    port_.reset();
    out_.clear();
    if (active_) {
        absent_ = false;
        // The activation is cold when power was off since the last activation, so the reader
        // unpowers the card; otherwise the reader resets it.
        post(cold_ ? ACTIVATE_COLD : ACTIVATE_WARM);
        cold_ = false;
    }
}

void pcsc_card::set_power(bool on) {
    if (!on) {
        // Marks the next activation as cold. Power coming back leaves the mark; only an activation
        // clears it.
        cold_ = true;
    }
    powered_ = on;
    activate();
}

void pcsc_card::set_reset(bool released) {
    released_ = released;
    activate();
}

void pcsc_card::receive(std::uint8_t byte) {
    // Bytes are dropped while inactive or after a reader call found no card. Any byte may complete
    // a command, which is then posted at once.
    if (!active_ || absent_) {
        return;
    }
    port_.receive(byte, out_);
    if (auto cmd = port_.take_command()) {
        post(TRANSMIT, std::move(*cmd));
    }
}

void pcsc_card::service() {
    char drain[64];
    // The pipe is only a wake-up signal, so all its bytes are read away. One swap then takes every
    // result queued so far, holding the lock only briefly.
    while (::read(sh_->wake[0], drain, sizeof drain) > 0) {
    }
    std::deque<shared::result> results;
    {
        std::lock_guard<std::mutex> lk(sh_->m);
        results.swap(sh_->results);
    }
    for (auto& r : results) {
        // Checked for each result, so the first service call after a reset or power-off throws
        // away every reply still on its way.
        if (r.gen != gen_ || !active_) {
            continue; // for an activation since ended
        }
        if (r.kind == TRANSMIT) {
            if (r.ok) {
                port_.response(r.bytes, out_);
            } else {
                port_.failed();
                absent_ = true; // card pulled or reader gone: silent until a reset finds one
            }
            continue;
        }
        // An activation result decides whether a card is there, and its ATR goes out as the card's
        // first bytes.
        absent_ = !r.ok;
        if (r.ok) {
            out_.insert(out_.end(), r.bytes.begin(), r.bytes.end());
        }
    }
}

std::size_t pcsc_card::take_output(std::vector<std::uint8_t>& out) {
    // Bytes are not timed here: everything queued is handed over at once and the queue is emptied.
    const std::size_t n = out_.size();
    out.insert(out.end(), out_.begin(), out_.end());
    out_.clear();
    return n;
}

const char* pcsc_card::phase() const {
    // "empty" is checked first, and absent_ keeps its value across power-off until the next
    // activation clears it.
    if (absent_) {
        return "empty";
    }
    if (!powered_) {
        return "unpowered";
    }
    return released_ ? "active" : "reset";
}

std::string pcsc_card::last_error() const {
    // Locked because the worker thread writes last_error.
    std::lock_guard<std::mutex> lk(sh_->m);
    return sh_->last_error;
}

} // namespace zel
