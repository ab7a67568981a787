// Byte ring: filling, refusals, wrap-around order, empty reads, reset.
#include "service/ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A 512-byte ring like a channel's to_sim ring, with a guard byte either side
// of its storage.
class Ring : public testing::Test {
  protected:
    // CAP bytes of storage sit at mem[1..CAP], with mem[0] and mem[CAP+1] as guard bytes; tests
    // check that both still hold 0xEE, which shows no write went outside the storage.
    static constexpr int CAP = 512;
    void SetUp() override {
        mem.assign(CAP + 2, 0xEE);
        zel::ring_init(&ring, storage(), CAP);
    }
    std::uint8_t* storage() { return mem.data() + 1; }
    // Each index gets a distinct byte over 256 steps, e.g. pattern(0)=3, pattern(1)=10,
    // pattern(37)=262 truncated to 6, so reading order mistakes show up.
    static std::uint8_t pattern(int i) { return static_cast<std::uint8_t>(i * 7 + 3); }

    std::vector<std::uint8_t> mem;
    zel::byte_ring ring{};
};

TEST_F(Ring, InitAttachesAndEmpties) {
    zel::byte_ring r;
    // Filling with 0x5A first shows that ring_init sets every field itself rather than relying on
    // a zeroed object.
    std::memset(&r, 0x5A, sizeof r);
    zel::ring_init(&r, storage(), CAP);
    EXPECT_EQ(r.storage, storage());
    EXPECT_EQ(r.capacity, CAP);
    EXPECT_EQ(r.head, 0);
    EXPECT_EQ(r.tail, 0);
    EXPECT_EQ(r.refused, 0);
    EXPECT_EQ(zel::ring_count(&r), 0);
}

TEST_F(Ring, FullRingRefusesAndCountsUpTo255) {
    for (int i = 0; i < CAP; ++i)
        zel::ring_put(&ring, pattern(i));
    EXPECT_EQ(zel::ring_count(&ring), CAP);
    EXPECT_EQ(ring.refused, 0);
    // Once CAP bytes are in, the write position head has wrapped back to 0.
    EXPECT_EQ(ring.head, 0);

    zel::ring_put(&ring, 0x42);
    EXPECT_EQ(zel::ring_count(&ring), CAP);
    EXPECT_EQ(ring.refused, 1);
    EXPECT_EQ(ring.head, 0);
    EXPECT_EQ(storage()[0], pattern(0)) << "a refused byte overwrote the oldest";

    // 299 more refusals make 300 in all, yet refused stops at 255 rather than wrapping to a small
    // number.
    for (int i = 1; i < 300; ++i)
        zel::ring_put(&ring, 0x42);
    EXPECT_EQ(ring.refused, 255);
    EXPECT_EQ(mem.front(), 0xEE);
    EXPECT_EQ(mem.back(), 0xEE);
    // The refusals left the stored bytes intact: all CAP come back in the order they were put.
    for (int i = 0; i < CAP; ++i)
        ASSERT_EQ(zel::ring_get(&ring), pattern(i)) << i;
}

TEST_F(Ring, WrapsAroundInOrder) {
    int in = 0, out = 0;
    for (; in < CAP; ++in)
        zel::ring_put(&ring, pattern(in));
    for (; out < 100; ++out)
        ASSERT_EQ(zel::ring_get(&ring), pattern(out));
    for (; in < CAP + 100; ++in)
        zel::ring_put(&ring, pattern(in));
    // With head equal to tail the ring is full here, while the same equality also means empty, so
    // ring_count, not the positions, tells the two apart.
    EXPECT_EQ(ring.head, 100);
    EXPECT_EQ(ring.tail, 100);
    EXPECT_EQ(ring.refused, 0);
    EXPECT_EQ(zel::ring_count(&ring), CAP);
    for (; out < in; ++out)
        ASSERT_EQ(zel::ring_get(&ring), pattern(out)) << out;
    EXPECT_EQ(zel::ring_count(&ring), 0);
    EXPECT_EQ(mem.front(), 0xEE);
    EXPECT_EQ(mem.back(), 0xEE);
}

TEST_F(Ring, GetFromEmptyGivesZeroAndChangesNothing) {
    // Move the positions away from 0 first.
    for (int i = 0; i < 5; ++i)
        zel::ring_put(&ring, 0xFF);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(zel::ring_get(&ring), 0xFF);
    const zel::byte_ring before = ring;
    // An empty ring reads 0, the same as a stored zero byte, so only ring_count shows whether a 0
    // was real data.
    EXPECT_EQ(zel::ring_get(&ring), 0);
    EXPECT_EQ(zel::ring_get(&ring), 0);
    EXPECT_EQ(ring.head, before.head);
    EXPECT_EQ(ring.tail, before.tail);
    EXPECT_EQ(ring.count, 0);
    EXPECT_EQ(ring.refused, before.refused);
    zel::ring_put(&ring, 0x81);
    EXPECT_EQ(zel::ring_count(&ring), 1);
    EXPECT_EQ(zel::ring_get(&ring), 0x81);
}

TEST_F(Ring, ResetEmptiesAndClearsRefused) {
    for (int i = 0; i < CAP + 10; ++i)
        zel::ring_put(&ring, pattern(i));
    for (int i = 0; i < 7; ++i)
        zel::ring_get(&ring);
    ASSERT_EQ(ring.refused, 10);
    zel::ring_reset(&ring);
    EXPECT_EQ(zel::ring_count(&ring), 0);
    EXPECT_EQ(ring.refused, 0);
    EXPECT_EQ(ring.storage, storage());
    EXPECT_EQ(ring.capacity, CAP);
    EXPECT_EQ(zel::ring_get(&ring), 0);
    zel::ring_put(&ring, 0x99);
    // After reset the next byte is written at storage()[0], although seven reads had moved the
    // read position forward.
    EXPECT_EQ(storage()[0], 0x99);
    EXPECT_EQ(zel::ring_get(&ring), 0x99);
}

TEST(RingLimits, PositionsWrapAtTheLargestCapacity) {
    std::vector<std::uint8_t> mem(70000, 0);
    zel::byte_ring ring{};
    zel::ring_init(&ring, mem.data(), 70000); // more than 16-bit positions can address
    // ring_init caps the 70000 asked for at RING_CAPACITY_MAX, and mem[RING_CAPACITY_MAX] staying
    // 0 later shows the bytes beyond that are never touched.
    ASSERT_EQ(ring.capacity, zel::RING_CAPACITY_MAX);
    for (int i = 0; i < zel::RING_CAPACITY_MAX; ++i)
        zel::ring_put(&ring, static_cast<std::uint8_t>(i));
    EXPECT_EQ(ring.head, 0);
    zel::ring_put(&ring, 0xAB);
    EXPECT_EQ(ring.refused, 1);
    // This read frees position 0, the one head wrapped to, so the next put is accepted there
    // instead of being refused.
    EXPECT_EQ(zel::ring_get(&ring), 0);
    zel::ring_put(&ring, 0xCD); // lands at position 0 again
    EXPECT_EQ(mem[0], 0xCD);
    EXPECT_EQ(mem[zel::RING_CAPACITY_MAX], 0) << "wrote past the usable storage";
    for (int i = 1; i < zel::RING_CAPACITY_MAX; ++i)
        ASSERT_EQ(zel::ring_get(&ring), static_cast<std::uint8_t>(i)) << i;
    EXPECT_EQ(zel::ring_get(&ring), 0xCD);
    EXPECT_EQ(zel::ring_count(&ring), 0);
}

} // namespace
