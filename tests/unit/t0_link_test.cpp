// The T=0 link's decisions from tables: what a read batch from the card means,
// how a write step cuts its piece, the held data part's accounting and the PPS
// rewrite. No descriptor, timer or channel is involved.
#include "service/t0_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// Builds a link with only the four fields the tables vary set; every other field keeps the
// value-initialized state from `t0_link l{}`.
zel::t0_link link_with(std::uint8_t awaiting_ack, std::uint8_t last_ins, std::uint8_t held_ins,
                       int data_left = 0) {
    zel::t0_link l{};
    l.awaiting_ack = awaiting_ack;
    l.last_ins = last_ins;
    l.held_ins = held_ins;
    l.data_left = data_left;
    return l;
}

// Each row gives the link's state and one batch of bytes read from the card. It then gives the
// expected answer: whether to relay, which slice (`skip`, `count`) to relay, whether the held
// command is released, whether it ends, and whether the batch is an answer-to-reset.
TEST(T0Link, ReadBatchTellsWhatToRelayReleaseAndEnd) {
    // The rows show that a NULL (0x60) is relayed only when more bytes follow it. A NULL just
    // before the last instruction's ack is skipped (skip 1, count 1). A status word ends a command
    // only while one is held: for example 0x6D 0x00 ends it with `awaiting_ack` 1, but not with
    // `awaiting_ack` 0.
    const struct {
        const char* name;
        zel::t0_link link;
        bytes batch;
        bool relay;
        std::size_t skip, count;
        bool release, ends, atr;
    } cases[] = {
        {"lone NULL: busy", link_with(0, 0xFF, 0), {0x60}, false, 0, 0, false, false, false},
        {"lone NULL while held",
         link_with(1, 0xA4, 0xA4),
         {0x60},
         false,
         0,
         0,
         false,
         false,
         false},
        {"NULL before the last instruction's ack",
         link_with(0, 0xA4, 0),
         {0x60, 0xA4},
         true,
         1,
         1,
         false,
         false,
         false},
        {"NULL before another byte",
         link_with(0, 0xFF, 0),
         {0x60, 0xA4},
         true,
         0,
         2,
         false,
         false,
         false},
        {"two NULLs", link_with(0, 0xFF, 0), {0x60, 0x60}, true, 0, 2, false, false, false},
        {"SELECT ack releases, not relayed",
         link_with(1, 0xA4, 0xA4),
         {0xA4},
         false,
         0,
         1,
         true,
         false,
         false},
        {"NULL and SELECT ack",
         link_with(1, 0xA4, 0xA4),
         {0x60, 0xA4},
         false,
         1,
         1,
         true,
         false,
         false},
        {"other instruction's ack releases, relayed",
         link_with(1, 0xD6, 0xD6),
         {0xD6},
         true,
         0,
         1,
         true,
         false,
         false},
        {"A4 releases whatever is held",
         link_with(1, 0xD6, 0xD6),
         {0xA4},
         false,
         0,
         1,
         true,
         false,
         false},
        {"complement: one byte at a time, still held",
         link_with(1, 0xD6, 0xD6),
         {0x29},
         true,
         0,
         1,
         false,
         false,
         false},
        {"ack with nothing held",
         link_with(0, 0xD6, 0xD6),
         {0xD6},
         true,
         0,
         1,
         false,
         false,
         false},
        {"6X status word ends the held command",
         link_with(1, 0xD6, 0xD6),
         {0x6D, 0x00},
         true,
         0,
         2,
         false,
         true,
         false},
        {"status word after a NULL",
         link_with(1, 0xD6, 0xD6),
         {0x60, 0x6E, 0x00},
         true,
         0,
         3,
         false,
         true,
         false},
        {"9X status word", link_with(1, 0xD6, 0xD6), {0x98, 0x04}, true, 0, 2, false, true, false},
        {"ack and more bytes: not a status word",
         link_with(1, 0xD6, 0xD6),
         {0xD6, 0x90, 0x00},
         true,
         0,
         3,
         false,
         false,
         false},
        {"status word with nothing held",
         link_with(0, 0xD6, 0xD6),
         {0x6D, 0x00},
         true,
         0,
         2,
         false,
         false,
         false},
        {"answer-to-reset",
         link_with(0, 0xFF, 0),
         {0x3B, 0x9F, 0x95},
         true,
         0,
         3,
         false,
         false,
         true},
        {"empty batch", link_with(0, 0xFF, 0), {}, true, 0, 0, false, false, false},
    };
    // `SCOPED_TRACE` puts the row's name on any failure, so a failing row can be found among the
    // cases sharing this loop.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const zel::t0_answer a = zel::t0_read(k.link, k.batch);
        EXPECT_EQ(a.relay, k.relay);
        // `skip` and `count` are compared only when the batch is relayed or releases. In the
        // lone-NULL rows neither happens, and the test leaves those two fields unchecked.
        if (k.relay || k.release) {
            EXPECT_EQ(a.skip, k.skip);
            EXPECT_EQ(a.count, k.count);
        }
        EXPECT_EQ(a.release, k.release);
        EXPECT_EQ(a.ends_command, k.ends);
        EXPECT_EQ(a.atr, k.atr);
    }
}

// Each row starts from `data_left` and a PPS filter state, passes up to five bytes to `t0_cut`
// with the queue length before they were taken, and checks the bytes written. It also checks
// whether the piece holds for an ack and the link and PPS state afterwards.
TEST(T0Link, WriteStepCutsHeadersHoldsDataAndRewritesPps) {
    const struct {
        const char* name;
        int data_left; // before
        int pps_state; // before
        bytes taken;   // the next bytes for the card, at most 5
        int waiting;   // bytes queued before they were taken
        bytes written;
        bool holds, pps_request;
        // `last_ins` becomes 0xFF in the rows whose piece is not a header. In the "class byte
        // alone" row it is 0x00, so a single 0xA0 is taken as a header start without an
        // instruction.
        std::uint8_t last_ins, held_ins; // after (held_ins 0 unless a header set it)
        int data_left_after, pps_state_after;
    } cases[] = {
        {"read header alone",
         0,
         0,
         {0xA0, 0xB0, 0x00, 0x00, 0x0A},
         5,
         {0xA0, 0xB0, 0x00, 0x00, 0x0A},
         false,
         false,
         0xB0,
         0,
         0,
         0},
        {"SELECT header with its data behind",
         0,
         0,
         {0xA0, 0xA4, 0x00, 0x00, 0x02},
         7,
         {0xA0, 0xA4, 0x00, 0x00, 0x02},
         true,
         false,
         0xA4,
         0xA4,
         2,
         0},
        {"zero class byte holds too",
         0,
         0,
         {0x00, 0xA4, 0x00, 0x00, 0x02},
         7,
         {0x00, 0xA4, 0x00, 0x00, 0x02},
         true,
         false,
         0xFF,
         0xA4,
         2,
         0},
        {"no class byte: plain pieces",
         0,
         0,
         {1, 2, 3, 4, 5},
         12,
         {1, 2, 3, 4, 5},
         false,
         false,
         0xFF,
         0,
         0,
         0},
        {"class byte alone", 0, 0, {0xA0}, 1, {0xA0}, false, false, 0x00, 0, 0, 0},
        {"PPS request rewritten",
         0,
         0,
         {0xFF, 0x10, 0x94, 0x7B},
         4,
         {0xFF, 0x10, 0x11, 0xFE},
         false,
         false,
         0xFF,
         0,
         0,
         0},
        {"default PPS request watched",
         0,
         0,
         {0xFF, 0x00, 0xFF},
         3,
         {0xFF, 0x00, 0xFF},
         false,
         true,
         0xFF,
         0,
         0,
         1},
        {"default PPS request inside a longer piece",
         0,
         0,
         {0xFF, 0x00, 0xFF, 0x00, 0x00},
         5,
         {0xFF, 0x00, 0xFF, 0x00, 0x00},
         false,
         false,
         0xFF,
         0,
         0,
         0},
        {"data part passes unrewritten",
         4,
         0,
         {0xFF, 0x10, 0x94, 0x7B},
         4,
         {0xFF, 0x10, 0x94, 0x7B},
         false,
         false,
         0xFF,
         0,
         0,
         0},
        {"rewrite resumes where the data part ends",
         2,
         0,
         {0x3F, 0x00, 0xFF, 0x10, 0x94},
         5,
         {0x3F, 0x00, 0xFF, 0x10, 0x11},
         false,
         false,
         0xFF,
         0,
         0,
         3},
        {"PPS state carried over from the last piece",
         0,
         2,
         {0x7B, 0xA0},
         2,
         {0x11, 0xFE},
         false,
         false,
         0xFF,
         0,
         0,
         0},
        // A data part that begins with a class byte and has more than a header
        // behind it is held like a header, but its count runs on.
        {"data part looking like a header",
         16,
         0,
         {0x00, 0x11, 0x22, 0x33, 0x44},
         11,
         {0x00, 0x11, 0x22, 0x33, 0x44},
         true,
         false,
         0xFF,
         0,
         11,
         0},
    };
    // Every row gets its own fresh link and state copy, so no row depends on the one before it.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // `last_ins` starts at 0x55, which no row expects, so each expected `last_ins` must have
        // been written by `t0_cut` itself.
        zel::t0_link l = link_with(0, 0x55, 0, k.data_left);
        int pps_state = k.pps_state;
        const zel::t0_piece p = zel::t0_cut(l, pps_state, k.taken, k.waiting);
        EXPECT_EQ(bytes(p.span().begin(), p.span().end()), k.written);
        EXPECT_EQ(p.holds, k.holds);
        // The link's `awaiting_ack` must mirror the piece's `holds` flag: 1 exactly when the piece
        // is held for the card's ack.
        EXPECT_EQ(l.awaiting_ack, k.holds ? 1 : 0);
        EXPECT_EQ(p.pps_request, k.pps_request);
        EXPECT_EQ(l.last_ins, k.last_ins);
        EXPECT_EQ(l.held_ins, k.held_ins);
        EXPECT_EQ(l.data_left, k.data_left_after);
        EXPECT_EQ(pps_state, k.pps_state_after);
    }
}

// A held command followed by its data part: the header sets the count, what
// write_data sends lowers it, the write step sends the rest unrewritten; a
// status word instead drops what is left.
TEST(T0Link, HeldDataPartIsCountedDownOrDropped) {
    zel::t0_link l{};
    int pps_state = 0;
    const bytes header{0xA0, 0xD6, 0x00, 0x00, 0x08};
    // The header's last byte, 0x08, sets the data count. The 13 bytes waiting are the 5 header
    // bytes plus those 8 data bytes.
    zel::t0_cut(l, pps_state, header, 13);
    EXPECT_EQ(l.data_left, 8);
    EXPECT_EQ(l.held_ins, 0xD6);
    // A batch holding just the held instruction (0xD6) releases the command.
    EXPECT_TRUE(zel::t0_read(l, bytes{0xD6}).release);

    l.awaiting_ack = 0; // write_data clears it and sends five bytes
    // The count drops from 8 to 3, as 8 − 5 = 3.
    zel::t0_data_sent(l, 5);
    EXPECT_EQ(l.data_left, 3);
    const bytes rest{0xFF, 0x10, 0x94};
    // These three bytes start like a PPS request (FF 10 …). Because they fall inside the counted
    // data part, they go out unchanged, and the count falls from 3 to 0.
    const zel::t0_piece p = zel::t0_cut(l, pps_state, rest, 3);
    EXPECT_EQ(bytes(p.span().begin(), p.span().end()), rest);
    EXPECT_EQ(l.data_left, 0);
    zel::t0_data_sent(l, 5);
    EXPECT_EQ(l.data_left, 0) << "never below 0";

    // The same header holds the link again with 8 data bytes still to come.
    zel::t0_cut(l, pps_state, header, 13);
    // `t0_end_command` returns the 8 bytes of data still owed. It clears both `awaiting_ack` and
    // the count, as the next two checks show.
    EXPECT_EQ(zel::t0_end_command(l), 8);
    EXPECT_EQ(l.awaiting_ack, 0);
    EXPECT_EQ(l.data_left, 0);
    EXPECT_FALSE(zel::t0_read(l, bytes{0xD6}).release) << "nothing held any more";
}

// `pps_filter` takes one byte at a time plus the caller's state and returns the byte to send. In
// these tables only a request whose second byte is exactly 0x10 is changed. The third byte becomes
// 0x11 and the last becomes 0xFE, so the XOR of all four bytes is zero again: 0xFF ^ 0x10 ^ 0x11 ^
// 0xFE = 0.
TEST(T0Link, PpsFilterKeepsTheCardAtItsDefaultSpeed) {
    const struct {
        bytes in, out;
    } cases[] = {
        {{0xFF, 0x10, 0x96, 0x79}, {0xFF, 0x10, 0x11, 0xFE}},
        {{0xFF, 0x10, 0x94, 0x7B}, {0xFF, 0x10, 0x11, 0xFE}},
        {{0xFF, 0xFF, 0x10, 0x13, 0xE2}, {0xFF, 0xFF, 0x10, 0x13, 0xE2}},
        {{0xFF, 0x11, 0x94, 0x7A}, {0xFF, 0x11, 0x94, 0x7A}},
        {{0xFF, 0x00, 0xFF}, {0xFF, 0x00, 0xFF}},
        {{0xA0, 0xA4, 0x00, 0x00, 0x02}, {0xA0, 0xA4, 0x00, 0x00, 0x02}},
    };
    // A single state variable is reused across the rows, so it has to be reset after each one.
    int state = 0;
    for (const auto& k : cases) {
        bytes out;
        for (auto b : k.in)
            out.push_back(zel::pps_filter(state, b));
        EXPECT_EQ(out, k.out);
        state = 0; // FF 00 FF ends in state 1
    }
    // The state carries over from one piece to the next.
    EXPECT_EQ(zel::pps_filter(state, 0xFF), 0xFF);
    EXPECT_EQ(zel::pps_filter(state, 0x10), 0x10);
    EXPECT_EQ(state, 2);
    // Any byte in this position is replaced by 0x11, whatever its value. Here the input is 0x18.
    EXPECT_EQ(zel::pps_filter(state, 0x18), 0x11);
    // The closing byte becomes 0xFE whatever comes in, and the state returns to 0, ready for the
    // next request.
    EXPECT_EQ(zel::pps_filter(state, 0x00), 0xFE);
    EXPECT_EQ(state, 0);
}

} // namespace
