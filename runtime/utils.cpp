#include "runtime/utils.h"

#include "runtime/log.h"

#include <climits>
#include <cstdlib>
#include <new>

namespace zel {
namespace {

std::uint8_t* data_area(memblk* blk) {
    return reinterpret_cast<std::uint8_t*>(blk) + MEMBLK_HEADER;
}

// Smallest power of two that is at least 4096 and holds the header and the piece.
std::uint32_t block_size_for(std::uint32_t piece) {
    std::uint32_t size = MEMBLK_MIN_BLOCK;
    while (size < piece + MEMBLK_HEADER)
        size <<= 1;
    return size;
}

} // namespace

void* memblk_alloc(memblk_pool* pool, std::uint32_t size) {
    // 64-bit arithmetic so that sizes near 4 GiB cannot wrap round to a small request.
    const std::uint64_t rounded = (std::uint64_t{size} + 3) & ~std::uint64_t{3};
    if (rounded > MEMBLK_MAX_REQUEST) {
        // Sizes past INT_MAX (only from a wild caller) show as INT_MAX.
        const int shown = rounded > INT_MAX ? INT_MAX : static_cast<int>(rounded);
        ZEL_LOG("requested block size exceeds the maximun limit(%d): %d",
                static_cast<int>(MEMBLK_MAX_REQUEST), shown);
        std::abort();
    }
    // Pieces are carved in multiples of MEMBLK_ALIGN so that every piece stays
    // aligned; on the appliance that is the 4-byte rounding itself.
    const auto piece =
        static_cast<std::uint32_t>((rounded + MEMBLK_ALIGN - 1) & ~std::uint64_t{MEMBLK_ALIGN - 1});

    for (memblk* blk = pool->newest; blk; blk = blk->next) {
        if (blk->free >= piece) {
            std::uint8_t* p = data_area(blk) + (blk->capacity - blk->free);
            blk->free -= piece;
            return p;
        }
    }

    const std::uint32_t block_size = block_size_for(piece);
    void* raw = std::calloc(1, block_size);
    if (!raw)
        return nullptr;
    auto* blk = new (raw) memblk{pool->newest, block_size - MEMBLK_HEADER, 0};
    blk->free = blk->capacity - piece;
    pool->newest = blk;
    return data_area(blk);
}

datalist* datalist_create() {
    memblk_pool pool{};
    void* p = memblk_alloc(&pool, sizeof(datalist));
    if (!p)
        return nullptr;
    auto* list = new (p) datalist{};
    list->pool = pool;
    return list;
}

int datalist_append(datalist* list, void* data) {
    datalist_node* node = list->spare;
    if (node) {
        list->spare = node->next;
    } else {
        void* p = memblk_alloc(&list->pool, sizeof(datalist_node));
        if (!p)
            return -1;
        node = new (p) datalist_node{};
    }
    node->data = data;
    node->next = nullptr;
    if (list->last)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
    return 0;
}

int datalist_remove(datalist* list, void* data) {
    datalist_node* prev = nullptr;
    datalist_node* node = list->first;
    while (node && node->data != data) {
        prev = node;
        node = node->next;
    }
    if (!node)
        return -1;

    if (prev)
        prev->next = node->next;
    else
        list->first = node->next;
    if (list->last == node)
        list->last = prev;

    node->data = nullptr;
    node->next = list->spare;
    list->spare = node;
    return 0;
}

datalist_node* datalist_first(datalist* list) {
    return list->first;
}
datalist_node* datalist_next(datalist_node* node) {
    return node->next;
}
void* datalist_data(datalist_node* node) {
    return node->data;
}

} // namespace zel
