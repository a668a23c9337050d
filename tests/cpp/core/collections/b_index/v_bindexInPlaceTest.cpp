// Lookups that search a block in place, over the pages the fast page table holds: they must see
// exactly what a mapped block shows, in one page or over two, whatever was written in the cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/key_value.hpp>
#include <core/memory/BoundaryLock.hpp>
#include <core/memory/CacheRecycler.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <support/FakeStorage.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "BIndexTestSupport.hpp"

namespace hvk::v_bindex_in_place_test
{

    namespace
    {
        using KV = key_value<std::uint64_t, char>;
        using Index = v_bindex<KV>;
        using tree = Index::tree;

        constexpr std::uint64_t c_page = 4096;
        constexpr std::uint32_t c_capacity = 8;
        constexpr std::uint64_t c_block_bytes = 12 + c_capacity * sizeof(KV);
        // keys 2, 4, .. 2 * c_items; odd keys are misses
        constexpr std::uint64_t c_items = 40;

        // A memspace whose recycled page locks fill the fast page table, with its allocations
        // from the given offset on, so that the tests choose where blocks meet a page boundary.
        struct Space
        {
            std::atomic<std::uint64_t> dirty = 0;
            CacheRecycler recycler{std::uint64_t(1) << 24, dirty};
            std::shared_ptr<testing::CountingAllocator> allocator;
            Memspace ms;

            explicit Space(std::uint64_t start)
                : allocator(std::make_shared<testing::CountingAllocator>(std::uint64_t(1) << 20, start)),
                  ms(std::make_shared<PrefixImpl>("in-place", dirty, recycler, std::make_shared<testing::FakeStorage>(c_page)),
                     allocator)
            {
            }
        };

        Index build(Memspace &ms, char value)
        {
            std::vector<KV> items;
            for (std::uint64_t i = 1; i <= c_items; ++i) {
                items.emplace_back(2 * i, value);
            }
            Index index(ms, testing::pageFor<KV>(c_capacity));
            index.bulkPushBack(items.data(), items.data() + items.size());
            return index;
        }

        std::vector<Address> blocksOf(const Index &index)
        {
            std::vector<Address> blocks;
            for (auto it = index.getTree().begin(); it != index.getTree().end(); ++it) {
                blocks.push_back((*it)->m_data.getBlock());
            }
            return blocks;
        }

        // Every stored key found with the value, every other key missed, by find and findOne.
        void expectValues(const Index &index, char value)
        {
            for (std::uint64_t key = 0; key <= 2 * c_items + 1; ++key) {
                SCOPED_TRACE(::testing::Message() << "key " << key);
                const bool stored = key >= 2 && key % 2 == 0;
                KV probe{key, 'x'};
                ASSERT_EQ(index.findOne(probe), stored);
                EXPECT_EQ(probe.m_value, stored ? value : 'x');
                const auto it = index.find(key);
                ASSERT_EQ(it == index.end(), !stored);
                if (stored) {
                    EXPECT_EQ((*it).m_key, key);
                    EXPECT_EQ((*it).m_value, value);
                }
            }
        }

        // Blocks starting at every offset near the end of the first page, the boundary falling
        // in headers, between items and inside items.
        std::vector<std::uint64_t> layouts()
        {
            std::vector<std::uint64_t> starts;
            for (std::uint64_t back = 0; back < c_block_bytes + 48; back += 7) {
                starts.push_back(c_page - back - 74);
            }
            return starts;
        }
    }

    TEST(BIndexInPlaceTest, LookupsSeeEveryWriteOfTheCycle)
    {
        std::size_t straddling = 0;
        for (const std::uint64_t start : layouts()) {
            SCOPED_TRACE(::testing::Message() << "allocations from " << start);
            Space space(start);
            Memspace &ms = space.ms;
            Index index = build(ms, 'a');
            ASSERT_TRUE(ms.commit());
            index.commit();
            const std::vector<Address> blocks = blocksOf(index);
            // a walk maps every page, so the blocks are read in place from then on
            testing::walk(index);
            for (const Address block : blocks) {
                const std::uint64_t offset = block & (c_page - 1);
                straddling += offset + c_block_bytes > c_page ? 1 : 0;
                EXPECT_TRUE(tree::probeBlock(ms, block, std::uint64_t(0)).m_read) << block;
            }
            expectValues(index, 'a');

            // a write through a block handle, seen while the handle (and over a boundary its
            // boundary lock) is alive and after it is gone
            for (std::uint64_t key = 2; key <= 2 * c_items; key += 2) {
                {
                    auto it = index.find(key);
                    ASSERT_FALSE(it == index.end());
                    it.modifyItem()[offsetof(KV, m_value)] = 'b';
                    KV probe{key, 'x'};
                    EXPECT_TRUE(index.findOne(probe));
                    EXPECT_EQ(probe.m_value, 'b') << key;
                    EXPECT_EQ((*index.find(key)).m_value, 'b') << key;
                }
                KV probe{key, 'x'};
                EXPECT_TRUE(index.findOne(probe));
                EXPECT_EQ(probe.m_value, 'b') << key;
            }
            expectValues(index, 'b');
            ASSERT_TRUE(ms.commit());
            index.commit();
            expectValues(index, 'b');

            // a cancelled section leaves the values of before it, an ended one its own
            for (const auto &[value, keep] : {std::pair{'c', false}, std::pair{'d', true}}) {
                ms.beginAtomic();
                for (std::uint64_t key = 2; key <= 2 * c_items; key += 2) {
                    EXPECT_TRUE(index.updateExisting({key, value}));
                }
                expectValues(index, value);
                if (keep) {
                    ms.endAtomic();
                } else {
                    ms.cancelAtomic();
                    index.detach();
                }
                expectValues(index, keep ? value : 'b');
            }
            ASSERT_TRUE(ms.commit());
            index.commit();
            testing::walk(index);
            expectValues(index, 'd');
        }
        EXPECT_GT(straddling, 5u);
    }

    // A range mapped across another page boundary keeps a boundary lock alive there; blocks over
    // the first boundary are still read in place, and a write over the first one is still seen.
    TEST(BIndexInPlaceTest, ABoundaryLockElsewhereLeavesLookupsInPlace)
    {
        std::size_t straddling = 0;
        for (const std::uint64_t start : layouts()) {
            SCOPED_TRACE(::testing::Message() << "allocations from " << start);
            Space space(start);
            Index index = build(space.ms, 'a');
            ASSERT_TRUE(space.ms.commit());
            index.commit();
            testing::walk(index);
            const Address elsewhere(4 * c_page);
            const MemLock held = space.ms.getPrefix().mapRange(Address(elsewhere - 8), 16, AccessOptions::write);
            ASSERT_FALSE(BoundaryLock::noneAliveAt(elsewhere));
            ASSERT_TRUE(BoundaryLock::noneAliveAt(Address(c_page)));
            for (const Address block : blocksOf(index)) {
                straddling += (block & (c_page - 1)) + c_block_bytes > c_page ? 1 : 0;
                EXPECT_TRUE(tree::probeBlock(space.ms, block, std::uint64_t(0)).m_read) << block;
            }
            expectValues(index, 'a');
            for (std::uint64_t key = 2; key <= 2 * c_items; key += 2) {
                auto it = index.find(key);
                it.modifyItem()[offsetof(KV, m_value)] = 'b';
                KV probe{key, 'x'};
                EXPECT_TRUE(index.findOne(probe));
                EXPECT_EQ(probe.m_value, 'b') << key;
            }
            expectValues(index, 'b');
        }
        EXPECT_GT(straddling, 5u);
    }

    // An iterator a lookup found in place maps its node and block on its first use, and then
    // reads, steps, writes and erases as one that was mapped at once; copies and moves of it,
    // and it after the index object is gone, do the same.
    TEST(BIndexInPlaceTest, FoundIteratorsMapOnFirstUse)
    {
        for (const std::uint64_t start : layouts()) {
            SCOPED_TRACE(::testing::Message() << "allocations from " << start);
            Space space(start);
            auto index = std::make_unique<Index>(build(space.ms, 'a'));
            ASSERT_TRUE(space.ms.commit());
            index->commit();
            testing::walk(*index);
            const Address block = blocksOf(*index).front();
            const bool straddles = (block & (c_page - 1)) + c_block_bytes > c_page;

            space.allocator->clearCalls();
            auto found = index->find(std::uint64_t(4));
            ASSERT_FALSE(found == index->end());
            // nothing asked for the block's size or mapped it over its two pages yet
            EXPECT_TRUE(space.allocator->sizeCalls().empty());
            EXPECT_TRUE(BoundaryLock::noneAlive());
            auto copy = found;
            const auto moved = std::move(found);
            EXPECT_EQ((*copy).m_key, 4u);
            EXPECT_EQ(BoundaryLock::noneAlive(), !straddles);
            EXPECT_TRUE(copy == moved);
            index.reset();
            ++copy;
            EXPECT_EQ((*copy).m_key, 6u);
            EXPECT_FALSE(copy == moved);
            --copy;
            EXPECT_TRUE(copy == moved);
            EXPECT_EQ((*moved).m_value, 'a');
        }

        Space space(c_page - 100);
        Index index = build(space.ms, 'a');
        ASSERT_TRUE(space.ms.commit());
        index.commit();
        testing::walk(index);
        // a write and an erase through found iterators
        auto written = index.find(std::uint64_t(30));
        written.modifyItem()[offsetof(KV, m_value)] = 'b';
        KV probe{30, 'x'};
        EXPECT_TRUE(index.findOne(probe));
        EXPECT_EQ(probe.m_value, 'b');
        for (const std::uint64_t key : {std::uint64_t(2), std::uint64_t(16), std::uint64_t(18)}) {
            auto erased = index.find(key);
            index.erase(erased);
            EXPECT_TRUE(index.find(key) == index.end());
        }
        EXPECT_EQ(index.size(), c_items - 3);
        EXPECT_EQ(testing::walk(index).size(), c_items - 3);
    }

    // A joinable iterator reads a block that lies in one page of the table in place, asking for
    // no size; it, its copies and its moves keep what they read valid while the recycler drops
    // every page nobody holds and other pages are mapped and written in their buffers; a plain
    // iterator taken from it maps the block at the same item.
    TEST(BIndexInPlaceTest, JoinableIteratorsReadingInPlaceOutliveEvictions)
    {
        std::size_t in_place = 0;
        for (const std::uint64_t start : layouts()) {
            SCOPED_TRACE(::testing::Message() << "allocations from " << start);
            Space space(start);
            Index index = build(space.ms, 'a');
            ASSERT_TRUE(space.ms.commit());
            index.commit();
            testing::walk(index);
            const Address first = blocksOf(index).front();
            const bool one_page = (first & (c_page - 1)) + c_block_bytes <= c_page;
            in_place += one_page ? 1 : 0;

            space.allocator->clearCalls();
            auto it = index.beginJoin(1);
            EXPECT_EQ(space.allocator->sizeCalls().empty(), one_page);
            ASSERT_TRUE(it.join(std::uint64_t(3), 1));
            auto copy = it;
            auto moved = std::move(copy);
            auto back = index.beginJoin(-1);
            ASSERT_TRUE(back.join(std::uint64_t(5), -1));

            space.recycler.clear();
            for (std::uint64_t page = 16; page < 48; ++page) {
                MemLock other = space.ms.getPrefix().mapRange(Address(page * c_page), c_page, AccessOptions::write);
                std::memset(other.modify(), 0xEE, c_page);
            }
            const auto keysFrom = [](auto &walk, bool forward) {
                std::vector<std::uint64_t> keys;
                for (; !walk.isEnd(); forward ? ++walk : --walk) {
                    EXPECT_EQ((*walk).m_value, 'a');
                    keys.push_back((*walk).m_key);
                }
                return keys;
            };
            std::vector<std::uint64_t> expected;
            for (std::uint64_t key = 4; key <= 2 * c_items; key += 2) {
                expected.push_back(key);
            }
            EXPECT_EQ(keysFrom(moved, true), expected);
            EXPECT_EQ(keysFrom(back, false), (std::vector<std::uint64_t>{4, 2}));
            const auto plain = index.beginJoin(1);
            Index::joinable_iterator joined(plain);
            ASSERT_TRUE(joined.join(std::uint64_t(7), 1));
            EXPECT_EQ((*joined.getIterator()).m_key, 8u);
            EXPECT_EQ(keysFrom(it, true), expected);
        }
        EXPECT_GT(in_place, 5u);
    }

    // A header that contradicts itself is refused in place as when mapped. The allocation is not
    // asked for in place: a capacity past it but within the pages at hand is read as it stands,
    // and the block's first mapping (a found item's first use) refuses it.
    TEST(BIndexInPlaceTest, DamagedBlocksRaiseInPlaceOrWhenMapped)
    {
        struct Case
        {
            const char *what;
            std::uint32_t capacity;
            std::uint32_t size;
            bool refused_in_place;
        };
        const Case cases[] = {
            {"no items", c_capacity, 0, true},
            {"more items than slots", c_capacity, c_capacity + 1, true},
            {"slots past the pages at hand", 1000, c_capacity + 1, true},
            {"no slots", 0, 0, true},
            {"slots past the allocation", c_capacity + 1, c_capacity + 1, false},
        };
        const auto bad = [](auto &&call) { testing::expectError<BadAddressException>(call, "Invalid address access"); };
        for (const std::uint64_t start : layouts()) {
            for (const Case &c : cases) {
                SCOPED_TRACE(::testing::Message() << c.what << ", allocations from " << start);
                Space space(start);
                Index index = build(space.ms, 'a');
                ASSERT_TRUE(space.ms.commit());
                index.commit();
                const Address block = blocksOf(index).front();
                {
                    v_object<tree::Block> raw(mptr(space.ms, block));
                    std::uint32_t header[2] = {c.capacity, c.size};
                    std::memcpy(static_cast<void *>(raw.modify()), header, sizeof(header));
                }
                // the writes left the pages in the table
                if (c.refused_in_place) {
                    for (const std::uint64_t key : {std::uint64_t(2), std::uint64_t(3)}) {
                        bad([&] { static_cast<void>(index.find(key)); });
                        KV probe{key, 'x'};
                        bad([&] { static_cast<void>(index.findOne(probe)); });
                        EXPECT_EQ(probe.m_value, 'x');
                    }
                } else {
                    EXPECT_TRUE(index.find(3) == index.end());
                    KV probe{2, 'x'};
                    EXPECT_TRUE(index.findOne(probe));
                    EXPECT_EQ(probe.m_value, 'a');
                    const auto it = index.find(2);
                    ASSERT_FALSE(it == index.end());
                    bad([&] { static_cast<void>(*it); });
                }
            }
        }
    }

    TEST(BIndexInPlaceTest, ANodeWithoutABlockRaises)
    {
        Space space(c_page - 100);
        Index index = build(space.ms, 'a');
        ASSERT_TRUE(space.ms.commit());
        index.commit();
        testing::walk(index);
        auto node = reloaded(*index.getTree().begin());
        node.modify()->m_data.setBlock(Address(0));
        index.detach();
        testing::expectError<BadAddressException>([&] { static_cast<void>(index.find(std::uint64_t(3))); },
                                                  "Invalid address access");
        KV probe{2, 'x'};
        testing::expectError<BadAddressException>([&] { static_cast<void>(index.findOne(probe)); },
                                                  "Invalid address access");
    }

}
