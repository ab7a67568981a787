// Data lists: singly linked lists of the caller's pointers, whose nodes are
// carved from a pool of heap blocks of their own. Pieces are never given back
// one by one; nodes that leave a list wait on its spare chain for the next
// append, so a list's memory only grows, in blocks of 4 KiB and more.
//
// Use: datalist_create() once per list; datalist_append() and
// datalist_remove(); walk with datalist_first(), datalist_next() and
// datalist_data(). The list never touches what its pointers point to: their
// owner frees them. A list lives as long as the process (there is no destroy).
#pragma once

#include <cstdint>

namespace zel {

// One heap block: this header, then the data area. The block size is the
// smallest power of two of at least 4096 that holds the header and the piece
// that made the block. On the 32-bit appliance the header is 12 bytes (4084
// bytes fill a 4096-byte block, 4088 make an 8192-byte one, 65528 a 131072-byte
// one); on a 64-bit host `next` is 8 bytes wide, the header 16 bytes and every
// piece a multiple of 8, so there 4080 bytes fill a 4096-byte block.
struct memblk {
    memblk* next;           // the block made before this one, null for the oldest
    std::uint32_t capacity; // bytes in the data area: block size minus the header
    std::uint32_t free;     // bytes at the end of the data area not handed out yet
};

inline constexpr std::uint32_t MEMBLK_HEADER = sizeof(memblk);
inline constexpr std::uint32_t MEMBLK_MIN_BLOCK = 4096;
// Largest request after rounding; anything above is a programming error.
inline constexpr std::uint32_t MEMBLK_MAX_REQUEST = 65528;
// Alignment of every piece: 4 bytes on the appliance, the width of a pointer
// where that is wider, since list nodes hold pointers.
inline constexpr std::uint32_t MEMBLK_ALIGN = alignof(void*) > 4 ? alignof(void*) : 4;

static_assert(MEMBLK_HEADER % MEMBLK_ALIGN == 0, "pieces must stay aligned");
static_assert(sizeof(void*) != 4 || MEMBLK_HEADER == 12, "12-byte header on 32-bit targets");

// A chain of blocks, newest first; zero-initialise for an empty pool.
struct memblk_pool {
    memblk* newest;
};

struct datalist_node {
    void* data;          // the caller's pointer; the list never touches what it points to
    datalist_node* next; // the following node, null at the end
};

// A singly linked list of data pointers; the record is the first piece of its own pool.
struct datalist {
    memblk_pool pool;
    datalist_node* first; // null exactly when last is null
    datalist_node* last;
    datalist_node* spare; // cleared nodes that left the list, most recently removed first
};

// A new empty list, or null if the heap is exhausted.
datalist* datalist_create();
// Appends data at the end; 0, or -1 with the list unchanged if no node could be had.
int datalist_append(datalist* list, void* data);
// Removes the first node holding exactly that pointer; 0, or -1 if there is none.
int datalist_remove(datalist* list, void* data);
// Walking: first, then next until null.
datalist_node* datalist_first(datalist* list);
datalist_node* datalist_next(datalist_node* node);
void* datalist_data(datalist_node* node);

// Test seam: the pool's own allocation, which the lists call with their fixed
// node sizes only; tests reach the block sizes and the limit through it.
//
// Zero-filled memory of at least size bytes, aligned to MEMBLK_ALIGN, owned by
// the pool; null if the heap is exhausted. Aborts the process (after a log
// line) when the size, rounded up to a multiple of 4, exceeds 65528.
void* memblk_alloc(memblk_pool* pool, std::uint32_t size);

} // namespace zel
