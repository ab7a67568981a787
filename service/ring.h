// First-in first-out queue of bytes over storage that its owner provides: a
// channel's bytes from the server waiting for the card (to_sim).
//
// Use: embed a byte_ring and its storage in the owner's record; ring_init()
// once; ring_put() a byte at a time; ring_count() then ring_get() to take them
// out in order; ring_reset() to drop what is held. The ring never allocates
// and never frees: the storage belongs to the owner and must outlive the ring.
// A full ring refuses bytes and counts them in refused.
#pragma once

#include <cstdint>

namespace zel {

// Positions are 16-bit, so a ring holds at most this many bytes.
inline constexpr int RING_CAPACITY_MAX = 65535;

// Embedded in its owner's record; owns nothing. The held bytes are the count
// bytes from tail onward, wrapping at the end of the storage.
struct byte_ring {
    std::uint16_t head;    // where the next byte is stored
    std::uint16_t tail;    // the oldest byte
    std::int32_t capacity; // bytes of storage
    std::uint8_t* storage; // the owner's storage, capacity bytes
    std::int32_t count;    // bytes held, 0..capacity
    std::uint8_t refused;  // bytes refused because the ring was full; stops at 255
};

// Attaches the storage and empties the ring. A capacity above 65535 uses only
// the first 65535 bytes.
void ring_init(byte_ring* ring, std::uint8_t* storage, int capacity);
// Empties the ring and clears refused; storage and capacity stay.
void ring_reset(byte_ring* ring);
// Stores the byte, or counts it as refused when the ring is full.
void ring_put(byte_ring* ring, std::uint8_t byte);
// Removes and returns the oldest byte; 0 from an empty ring (ask ring_count first).
int ring_get(byte_ring* ring);
// Bytes held.
int ring_count(const byte_ring* ring);

} // namespace zel
