// Memory pools: block sizes, piece placement, the size limit; data lists:
// order, removal, reuse of spare nodes.
#include "runtime/utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using zel::memblk;
using zel::memblk_pool;

constexpr bool k32bit = sizeof(void*) == 4;

// A block's data area starts MEMBLK_HEADER bytes past the block's own address, so header and data
// share one allocation.
std::uint8_t* data_of(memblk* blk) {
    return reinterpret_cast<std::uint8_t*>(blk) + zel::MEMBLK_HEADER;
}
// Gives the whole allocation size. On a 64-bit host a 4096-byte block has a capacity of 4080.
std::uint32_t block_size(const memblk* blk) {
    return blk->capacity + zel::MEMBLK_HEADER;
}
int block_count(const memblk_pool& pool) {
    int n = 0;
    // Blocks are chained from the newest through `next` to a null link.
    for (const memblk* b = pool.newest; b; b = b->next)
        ++n;
    return n;
}
// The block whose data area holds [p, p + size), or null.
memblk* owner_of(const memblk_pool& pool, const void* p, std::uint32_t size) {
    // An empty range (size 0) at the very end of a data area still counts as inside it, since q +
    // 0 <= end. This lets the zero-byte piece returned at the current end pass the check.
    const auto* q = static_cast<const std::uint8_t*>(p);
    for (memblk* b = pool.newest; b; b = b->next)
        if (q >= data_of(b) && q + size <= data_of(b) + b->capacity)
            return b;
    return nullptr;
}
// Frees a pool's blocks; the system never does, the tests do so for the leak checker.
void release(memblk_pool& pool) {
    // Takes the newest block's `next` before freeing it, so the chain is never read from freed
    // memory.
    while (memblk* b = pool.newest) {
        pool.newest = b->next;
        std::free(b);
    }
}
void release(zel::datalist* list) {
    // The pool is copied out first because the list record sits in the pool's first block. Reading
    // list->pool while the blocks are being freed would touch freed memory.
    memblk_pool pool = list->pool; // the list record lives inside it
    release(pool);
}

TEST(Memblk, HeaderSize) {
    // The appliance's layout; a 64-bit host needs room for a wide `next`.
    EXPECT_EQ(zel::MEMBLK_HEADER, k32bit ? 12u : 16u);
    // Alignment equals the pointer size on both hosts.
    EXPECT_EQ(zel::MEMBLK_ALIGN, k32bit ? 4u : 8u);
}

TEST(Memblk, FirstBlockSizeFollowsTheRequest) {
    struct tcase {
        std::uint32_t size;
        std::uint32_t block;
    };
    // Each expected block is the smallest power of two, at least 4096, that holds the header plus
    // the request rounded up to MEMBLK_ALIGN. For example, 4084 on a 64-bit host rounds to 4088;
    // adding 16 gives 4104, so the block is 8192.
    const tcase cases[] = {
        {0, 4096},
        {1, 4096},
        {12, 4096},
        {4080, 4096},                   // the largest that fits a 4096-byte block on any host
        {4084, k32bit ? 4096u : 8192u}, // fills a 4096-byte block exactly on the appliance
        {4088, 8192},
        {8180, k32bit ? 8192u : 16384u},
        {65525, 131072},
        {65528, 131072},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.size);
        memblk_pool pool{};
        void* p = zel::memblk_alloc(&pool, c.size);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(block_count(pool), 1);
        EXPECT_EQ(block_size(pool.newest), c.block);
        EXPECT_EQ(p, data_of(pool.newest));
        // Rounds up with a mask, which works because MEMBLK_ALIGN is a power of two. A size of 0
        // stays 0, and 12 becomes 16 on a 64-bit host.
        const std::uint32_t piece = (c.size + zel::MEMBLK_ALIGN - 1) & ~(zel::MEMBLK_ALIGN - 1);
        EXPECT_EQ(pool.newest->free, pool.newest->capacity - piece);
        const auto* whole = reinterpret_cast<const std::uint8_t*>(data_of(pool.newest));
        // The whole data area must read as zero, not only the first piece.
        EXPECT_TRUE(std::all_of(whole, whole + pool.newest->capacity,
                                [](std::uint8_t b) { return b == 0; }));
        release(pool);
    }
}

TEST(Memblk, ZeroBytesReturnTheCurrentEndWithoutUsingIt) {
    memblk_pool pool{};
    auto* a = static_cast<std::uint8_t*>(zel::memblk_alloc(&pool, 10));
    const std::uint32_t free_before = pool.newest->free;
    auto* z = static_cast<std::uint8_t*>(zel::memblk_alloc(&pool, 0));
    // The 10-byte piece took 12 or 16 bytes after rounding, so the zero-byte request returns the
    // address just past it.
    EXPECT_EQ(z, a + (k32bit ? 12 : 16));
    EXPECT_EQ(pool.newest->free, free_before);
    // A zero-byte request reserves nothing, so the next real piece starts at the same address.
    EXPECT_EQ(zel::memblk_alloc(&pool, 4), z);
    EXPECT_EQ(block_count(pool), 1);
    release(pool);
}

TEST(Memblk, PiecesAreAlignedZeroedDisjointAndInsideTheirBlocks) {
    memblk_pool pool{};
    // 3000 then 2000 needs a second block; 1000 and 1050 fill the newest one
    // down to a few bytes, so 1076 goes back to the oldest block, which still
    // has room; the rest mixes tiny and block-sized requests.
    const std::uint32_t sizes[] = {3000, 2000, 1000, 1050, 1076, 1,     2,  3, 5,   0,
                                   9000, 7,    4084, 4088, 64,   65528, 33, 4, 100, 17};
    std::vector<std::pair<std::uint8_t*, std::uint32_t>> pieces;
    for (std::uint32_t size : sizes) {
        auto* p = static_cast<std::uint8_t*>(zel::memblk_alloc(&pool, size));
        ASSERT_NE(p, nullptr);
        // Each piece must be aligned and lie wholly inside one block's data area.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % zel::MEMBLK_ALIGN, 0u) << size;
        EXPECT_NE(owner_of(pool, p, size), nullptr) << size;
        EXPECT_TRUE(std::all_of(p, p + size, [](std::uint8_t b) { return b == 0; })) << size;
        // Each piece is filled with its own index plus one (1 to 20, which fits a byte). A later
        // overlapping piece would then show up as foreign bytes in the final check.
        std::memset(p, static_cast<int>(pieces.size() + 1), size);
        pieces.emplace_back(p, size);
    }
    // 1076 fitted into the first block, behind the 3000-byte piece.
    EXPECT_EQ(pieces[4].first, pieces[0].first + 3000);
    EXPECT_EQ(owner_of(pool, pieces[4].first, 1076), owner_of(pool, pieces[0].first, 3000));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto [p, size] = pieces[i];
        EXPECT_TRUE(std::all_of(p, p + size, [&](std::uint8_t b) { return b == i + 1; }))
            << "piece " << i << " was overwritten";
    }
    release(pool);
}

TEST(MemblkDeathTest, RequestAboveTheLimitLogsAndAborts) {
    memblk_pool pool{};
    // 65528 is accepted by the first-block test, so one byte more is the smallest request that
    // must abort.
    EXPECT_EXIT(zel::memblk_alloc(&pool, 65529), testing::KilledBySignal(SIGABRT),
                "^  memblk_alloc\\(\\): utils\\.cpp: [0-9]+: requested block size exceeds the "
                "maximun limit\\(65528\\): 65532\n");
    // Rounding up must not wrap a huge request round to a small one.
    EXPECT_EXIT(zel::memblk_alloc(&pool, 0xFFFFFFFFu), testing::KilledBySignal(SIGABRT),
                "maximun limit\\(65528\\)");
    // Death tests run the aborting call in a child process, so the parent's pool never gains a
    // block.
    EXPECT_EQ(pool.newest, nullptr);
}

std::vector<void*> items(zel::datalist* list) {
    std::vector<void*> out;
    // Collects the data pointers in list order, front to back.
    for (zel::datalist_node* n = zel::datalist_first(list); n; n = zel::datalist_next(n))
        out.push_back(zel::datalist_data(n));
    return out;
}

class Datalist : public testing::Test {
  protected:
    // The list is built in the member initializer. SetUp stops any test whose create failed, and
    // TearDown skips the release when the list is null.
    void SetUp() override { ASSERT_NE(list, nullptr); }
    void TearDown() override {
        if (list)
            release(list);
    }
    zel::datalist* list = zel::datalist_create();
    // These are only distinct addresses to store as list data; their values are never read.
    int p = 0, q = 0, r = 0, s = 0, t = 0;
};

TEST_F(Datalist, CreatedEmptyAsTheFirstPieceOfItsOwnPool) {
    EXPECT_EQ(zel::datalist_first(list), nullptr);
    EXPECT_EQ(list->last, nullptr);
    EXPECT_EQ(list->spare, nullptr);
    ASSERT_EQ(block_count(list->pool), 1);
    EXPECT_EQ(block_size(list->pool.newest), 4096u);
    // The list record itself is the first piece of its own pool's first block.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(list), data_of(list->pool.newest));
    ASSERT_EQ(zel::datalist_append(list, &p), 0);
    EXPECT_EQ(owner_of(list->pool, zel::datalist_first(list), sizeof(zel::datalist_node)),
              list->pool.newest);
    EXPECT_EQ(block_count(list->pool), 1);
}

TEST_F(Datalist, RemovedNodesAreReusedMostRecentFirst) {
    for (int* x : {&p, &q, &r})
        ASSERT_EQ(zel::datalist_append(list, x), 0);
    zel::datalist_node* node_q = zel::datalist_next(zel::datalist_first(list));
    zel::datalist_node* node_r = list->last;

    // Removing from the middle must keep p linked to r.
    ASSERT_EQ(zel::datalist_remove(list, &q), 0);
    EXPECT_EQ(items(list), (std::vector<void*>{&p, &r}));
    ASSERT_EQ(zel::datalist_remove(list, &r), 0);
    EXPECT_EQ(items(list), (std::vector<void*>{&p}));
    EXPECT_EQ(list->last, zel::datalist_first(list));
    // Spare chain: R's node, then Q's, both cleared apart from the chain link.
    ASSERT_EQ(list->spare, node_r);
    EXPECT_EQ(node_r->data, nullptr);
    EXPECT_EQ(node_r->next, node_q);
    EXPECT_EQ(node_q->data, nullptr);
    EXPECT_EQ(node_q->next, nullptr);

    // Free space is recorded here so the test can show that the next two appends take no new room
    // from the pool.
    const std::uint32_t free_before = list->pool.newest->free;
    ASSERT_EQ(zel::datalist_append(list, &s), 0);
    EXPECT_EQ(items(list), (std::vector<void*>{&p, &s}));
    EXPECT_EQ(list->last, node_r);
    ASSERT_EQ(zel::datalist_append(list, &t), 0);
    EXPECT_EQ(list->last, node_q);
    EXPECT_EQ(list->spare, nullptr);
    EXPECT_EQ(list->pool.newest->free, free_before) << "spare nodes must be used first";
    EXPECT_EQ(items(list), (std::vector<void*>{&p, &s, &t}));
}

TEST_F(Datalist, RemovingTheOnlyNodeEmptiesTheList) {
    ASSERT_EQ(zel::datalist_append(list, &p), 0);
    zel::datalist_node* node = zel::datalist_first(list);
    // The removed node goes onto the spare chain, so the next append below gets that same node
    // back as both first and last.
    ASSERT_EQ(zel::datalist_remove(list, &p), 0);
    EXPECT_EQ(zel::datalist_first(list), nullptr);
    EXPECT_EQ(list->last, nullptr);
    ASSERT_EQ(zel::datalist_append(list, &q), 0);
    EXPECT_EQ(zel::datalist_first(list), node);
    EXPECT_EQ(list->last, node);
    EXPECT_EQ(items(list), (std::vector<void*>{&q}));
}

TEST_F(Datalist, RemoveTakesOnlyTheFirstOccurrenceAndRefusesAbsentPointers) {
    // Remove returns -1 for data not in the list, null included, and leaves the spare chain
    // untouched.
    EXPECT_EQ(zel::datalist_remove(list, &p), -1);
    EXPECT_EQ(zel::datalist_remove(list, nullptr), -1);
    for (int* x : {&p, &q, &p})
        ASSERT_EQ(zel::datalist_append(list, x), 0);
    EXPECT_EQ(zel::datalist_remove(list, &r), -1);
    EXPECT_EQ(list->spare, nullptr);
    EXPECT_EQ(items(list), (std::vector<void*>{&p, &q, &p}));
    // Among equal pointers, only the frontmost node is unlinked.
    ASSERT_EQ(zel::datalist_remove(list, &p), 0);
    EXPECT_EQ(items(list), (std::vector<void*>{&q, &p}));
    ASSERT_EQ(zel::datalist_remove(list, &p), 0);
    EXPECT_EQ(items(list), (std::vector<void*>{&q}));
    EXPECT_EQ(list->last, zel::datalist_first(list));
    EXPECT_EQ(zel::datalist_remove(list, &p), -1);
}

TEST_F(Datalist, GrowsAcrossBlocksAndEmptiesWhileWalking) {
    // 1500 nodes cannot fit in the list's first 4096-byte block, so the pool must grow.
    std::vector<int> records(1500);
    std::vector<void*> expect;
    for (int& rec : records) {
        ASSERT_EQ(zel::datalist_append(list, &rec), 0);
        expect.push_back(&rec);
    }
    EXPECT_GT(block_count(list->pool), 1);
    EXPECT_EQ(items(list), expect);

    // Take the next node before removing the current record, as the channel does.
    for (zel::datalist_node* n = zel::datalist_first(list); n;) {
        // Removal relinks the node into the spare chain through its `next` (as the reuse test
        // shows), so the successor must be read beforehand.
        zel::datalist_node* next = zel::datalist_next(n);
        ASSERT_EQ(zel::datalist_remove(list, zel::datalist_data(n)), 0);
        n = next;
    }
    EXPECT_EQ(zel::datalist_first(list), nullptr);
    EXPECT_EQ(list->last, nullptr);

    // Refilling to the same size needs no new memory.
    const int blocks = block_count(list->pool);
    const std::uint32_t free_before = list->pool.newest->free;
    for (int& rec : records)
        ASSERT_EQ(zel::datalist_append(list, &rec), 0);
    EXPECT_EQ(block_count(list->pool), blocks);
    EXPECT_EQ(list->pool.newest->free, free_before);
    EXPECT_EQ(items(list), expect);
}

} // namespace
