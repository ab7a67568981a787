// The simulated card's command parser (sim_card). Input: the slot (one byte),
// then bytes sent to the card one a millisecond; 0xFE starts a control: 'p'
// or 'P' power off or on, 'r' or 'R' reset asserted or released, 't' waits
// the next byte's number of milliseconds, anything else sends 0xFE itself.
//
// Properties: the card sends only while powered with reset released (nothing
// waits after power or reset drop), never a byte before its time and bytes in
// time order; two cards fed the same input answer the same; and after a reset
// whatever came before, the card sends its answer-to-reset and then answers a
// STATUS, a SELECT and a GET RESPONSE exactly as a fresh card does.
#include "fuzz_support.h"
#include "sim/card.h"

using namespace zel;

namespace {

struct bench {
    sim_card card;
    std::int64_t now = 0;
    std::int64_t last_due = -1;
    std::vector<std::uint8_t> out;

    explicit bench(int slot) : card(slot) {}

    void take() {
        const std::int64_t due = card.next_output_ms();
        if (due >= 0) {
            FUZZ_CHECK(due >= last_due, "bytes out of time order");
            if (due <= now)
                last_due = due;
        }
        const std::size_t n = card.take_output(now, out);
        FUZZ_CHECK(n == 0 || card.phase() == card_phase::active, "a byte from an inactive card");
        const std::int64_t next = card.next_output_ms();
        FUZZ_CHECK(next == -1 || next > now, "a byte left behind that was due");
    }
    void wait(int ms) {
        for (int i = 0; i < ms; ++i) {
            ++now;
            take();
        }
    }
    void power(bool on) {
        card.set_power(on, now);
        if (!on)
            FUZZ_CHECK(card.next_output_ms() == -1 && card.phase() == card_phase::unpowered);
        last_due = -1;
    }
    void reset(bool released) {
        card.set_reset(released, now);
        if (!released)
            FUZZ_CHECK(card.next_output_ms() == -1 && card.phase() != card_phase::active);
        last_due = -1;
    }
    void send(std::span<const std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) {
            card.receive(b, now);
            wait(1);
        }
    }
    // A full reset, then the answer-to-reset and three commands; what the card said.
    std::vector<std::uint8_t> checkup() {
        power(true);
        reset(false);
        reset(true);
        out.clear();
        wait(60);
        static const std::uint8_t status[] = {0xA0, 0xF2, 0x00, 0x00, 0x16};
        static const std::uint8_t select_gsm[] = {0xA0, 0xA4, 0x00, 0x00, 0x02};
        static const std::uint8_t gsm[] = {0x7F, 0x20};
        static const std::uint8_t get_response[] = {0xA0, 0xC0, 0x00, 0x00, 0x16};
        send(status);
        wait(60);
        send(select_gsm);
        wait(5);
        send(gsm);
        wait(10);
        send(get_response);
        wait(60);
        return out;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reader in(data, size);
    const int slot = 1 + in.byte() % 128;
    bench a(slot);
    bench b(slot);
    for (bench* x : {&a, &b}) {
        x->power(true);
        x->reset(true);
    }
    while (!in.empty()) {
        std::uint8_t c = in.byte();
        if (c == 0xFE) {
            const std::uint8_t op = in.byte();
            const std::uint8_t arg = op == 't' ? in.byte() : 0;
            for (bench* x : {&a, &b}) {
                switch (op) {
                case 'p':
                    x->power(false);
                    break;
                case 'P':
                    x->power(true);
                    break;
                case 'r':
                    x->reset(false);
                    break;
                case 'R':
                    x->reset(true);
                    break;
                case 't':
                    x->wait(arg);
                    break;
                default:
                    x->card.receive(0xFE, x->now);
                    x->wait(1);
                }
            }
            continue;
        }
        for (bench* x : {&a, &b}) {
            x->card.receive(c, x->now);
            x->wait(1);
        }
    }
    a.wait(100);
    b.wait(100);
    FUZZ_CHECK(a.out == b.out, "two cards answered the same input differently");

    bench fresh(slot);
    const auto want = fresh.checkup();
    const auto atr = card_atr(slot);
    FUZZ_CHECK(want.size() > atr.size() && std::equal(atr.begin(), atr.end(), want.begin()),
               "a fresh card did not send its answer-to-reset");
    FUZZ_CHECK(a.checkup() == want, "after a reset the card answers unlike a fresh one");
    return 0;
}
