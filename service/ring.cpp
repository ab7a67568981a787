/*
 * Keeps a first-in first-out byte queue in storage the caller owns: ring_put writes at head and
 * ring_get reads at tail, each wrapping modulo capacity, and only count tells a full ring from an
 * empty one.
 */
#include "service/ring.h"

namespace zel {

void ring_init(byte_ring* ring, std::uint8_t* storage, int capacity) {
    ring->storage = storage;
    // Clamping keeps every usable byte reachable by the 16-bit head and tail.
    ring->capacity = capacity > RING_CAPACITY_MAX ? RING_CAPACITY_MAX : capacity;
    ring_reset(ring);
}

void ring_reset(byte_ring* ring) {
    ring->head = 0;
    ring->tail = 0;
    ring->count = 0;
    ring->refused = 0;
}

void ring_put(byte_ring* ring, std::uint8_t byte) {
    // With capacity 0 every byte is refused, so the modulo below never divides by zero.
    if (ring->count < ring->capacity) {
        ring->storage[ring->head] = byte;
        ring->head = static_cast<std::uint16_t>((ring->head + 1) % ring->capacity);
        ++ring->count;
    } else if (ring->refused < 255) {
        ++ring->refused;
    }
}

int ring_get(byte_ring* ring) {
    if (ring->count <= 0)
        return 0;
    const std::uint8_t byte = ring->storage[ring->tail];
    ring->tail = static_cast<std::uint16_t>((ring->tail + 1) % ring->capacity);
    --ring->count;
    return byte;
}

int ring_count(const byte_ring* ring) {
    return ring->count;
}

} // namespace zel
