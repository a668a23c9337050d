/*
 * Exercises a pool that keeps one copy of a text as an item in one memspace and finds it through a
 * map whose nodes, in a second memspace, hold the key, the item's 32-bit handle and a reference
 * count. The fixture puts both memspaces over one prefix with an allocator apiece, so allocation
 * sizes, stored bytes and frees can be checked on either side. Pools are created afresh, or opened
 * from their head address after a commit and a reopen. The last test replays random operations
 * against a std::map and watches when lookups consult the index allocator.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <core/collections/pools/RC_LimitedStringPool.hpp>
#include <core/memory/CacheRecycler.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <support/FakeStorage.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        using pools::RC_LimitedStringPool;
        using PtrT = RC_LimitedStringPool::PtrT;
        using Bytes = std::vector<std::uint8_t>;

        // 2^24 + 64 = 16777280. CachedSpace ends its index allocator at c_pool_start - 64 = 2^24,
        // so an address tells which of the two allocators it came from.
        constexpr std::uint64_t c_pool_start = (std::uint64_t(1) << 24) + 64;

        // The index memspace is a TestMemspace; the pool memspace shares its prefix over an
        // allocator of its own, above the index's addresses, as a slab of the prefix would.
        class StringPoolTest : public ::testing::Test
        {
        protected:
            // Both arguments are addresses: limit is where the range ends, not its size, and
            // CountingAllocator takes the two in the opposite order. Assigning m_pool_memspace
            // destroys the earlier memspace, so a test that wants another range calls this before
            // create().
            void usePoolAllocator(std::uint64_t start, std::uint64_t limit)
            {
                m_pool_allocator = std::make_shared<testing::CountingAllocator>(limit, start);
                m_pool_memspace = std::make_unique<Memspace>(ms.getPrefixPtr(), m_pool_allocator);
            }

            RC_LimitedStringPool create() { return RC_LimitedStringPool(*m_pool_memspace, ms); }

            // Nothing checks that the node lower_bound stops at holds text itself, so the text
            // must be in the pool; for an absent one this would read a neighbour's count or
            // dereference the end.
            std::uint32_t refCount(const RC_LimitedStringPool &pool, const std::string &text) const
            {
                const auto it = pool.getMap().lower_bound(text);
                return (*it)->value().getRefCount();
            }
            // What a damaged or very busy record holds: the count written into the node.
            void setRefCount(const RC_LimitedStringPool &pool, const std::string &text, std::uint32_t count) const
            {
                // The write goes through the node's own handle, which is why a const pool is
                // enough here. As in refCount, the text must be present.
                auto node = *pool.getMap().lower_bound(text);
                node.modify()->value().setRefCount(count);
            }
            std::uint32_t nodeCount(const RC_LimitedStringPool &pool) const { return pool.getMap()->getCount(); }

            // size bytes from offset of the allocation, mapped whole as its handles map it
            Bytes stored(Memspace &memspace, Address allocation, std::uint64_t offset, std::uint64_t size) const
            {
                // The allocator gives the size to map, so offset + size has to stay within that
                // allocation. The bytes are copied out while the lock still holds the mapping, and
                // the result stays usable after it is released.
                const std::uint64_t allocated = memspace.getAllocator().getAllocSize(allocation);
                const MemLock lock = memspace.getPrefix().mapRange(allocation, allocated, AccessOptions::read);
                const auto *bytes = static_cast<const std::uint8_t *>(lock.m_buffer) + offset;
                return Bytes(bytes, bytes + size);
            }

            // Declaration order matters: ms refers into tm, and members are destroyed in reverse,
            // so the pool memspace goes before its allocator and both go before tm.
            testing::TestMemspace tm;
            Memspace &ms = tm.memspace();
            std::shared_ptr<testing::CountingAllocator> m_pool_allocator;
            std::unique_ptr<Memspace> m_pool_memspace;

            // The default range runs from 2^24 + 64 up to 2^25, nearly 16 MiB. Tests that need a
            // full or a high range replace it by calling usePoolAllocator again.
            void SetUp() override { usePoolAllocator(c_pool_start, std::uint64_t(1) << 25); }
            // handles go before the memspaces they map
            void TearDown() override { m_pool_memspace.reset(); }
        };
    }

    // The flag works in both directions. Going in, it says whether a text that is already present
    // should gain a reference; coming out, it says whether one was added. A new text is inserted
    // with count 1 and reported as true even when the flag went in as false.
    TEST_F(StringPoolTest, TheAddFlagSaysWhetherAPresentTextGainsAReference)
    {
        RC_LimitedStringPool pool = create();
        bool added = false;
        const PtrT handle = pool.add(added, "name");
        EXPECT_NE(handle, 0u);
        EXPECT_TRUE(added);
        EXPECT_EQ(refCount(pool, "name"), 1u);

        added = false;
        EXPECT_EQ(pool.add(added, "name"), handle);
        EXPECT_FALSE(added);
        EXPECT_EQ(refCount(pool, "name"), 1u);

        // With the flag true the present text goes from 1 to 2 and keeps its handle; the
        // std::string and C string overloads reach the same item.
        added = true;
        EXPECT_EQ(pool.add(added, std::string("name")), handle);
        EXPECT_TRUE(added);
        EXPECT_EQ(refCount(pool, "name"), 2u);

        const PtrT other = pool.addRef("other");
        EXPECT_EQ(refCount(pool, "other"), 1u);
        EXPECT_EQ(pool.addRef(std::string("other")), other);
        EXPECT_EQ(refCount(pool, "other"), 2u);
        pool.addRefByAddr(other);
        EXPECT_EQ(refCount(pool, "other"), 3u);

        // Handle 0 means absent, and a failed lookup leaves no node behind: the count stays at the
        // two texts added above.
        EXPECT_EQ(pool.get("absent"), 0u);
        EXPECT_EQ(nodeCount(pool), 2u);
        EXPECT_EQ(pool.get("name"), handle);
    }

    TEST_F(StringPoolTest, HandlesAreItemAddressesAndItemsNameTheirNodes)
    {
        RC_LimitedStringPool pool = create();
        const PtrT handle = pool.addRef("abc");
        const auto it = pool.getMap().lower_bound("abc");
        // The node's address is needed because the item's first 8 bytes must repeat it; that link
        // is what leads from a bare handle back to the count.
        const std::uint64_t node = (*it).getAddress();
        // the item: its node's address, then the text; allocated to its exact size
        EXPECT_EQ(handle, c_pool_start);
        // For "abc" this is 8 bytes of node address, 1 byte of packed length and 3 of text, 12 in
        // all, with no padding.
        EXPECT_EQ(m_pool_allocator->allocCalls().back().size, 8u + 1 + 3);
        const Bytes item = stored(*m_pool_memspace, RC_LimitedStringPool::toAddress(handle), 0, 12);
        Bytes expected(8);
        std::memcpy(expected.data(), &node, 8);
        expected.insert(expected.end(), {3, 'a', 'b', 'c'});
        EXPECT_EQ(item, expected);
        // the node: links, the key, then the handle and the count
        const Bytes tail = stored(ms, Address(node), 24, 12);
        Bytes node_tail = {3, 'a', 'b', 'c'};
        const std::uint32_t count = 1;
        node_tail.insert(node_tail.end(), reinterpret_cast<const std::uint8_t *>(&handle),
                         reinterpret_cast<const std::uint8_t *>(&handle) + 4);
        node_tail.insert(node_tail.end(), reinterpret_cast<const std::uint8_t *>(&count),
                         reinterpret_cast<const std::uint8_t *>(&count) + 4);
        EXPECT_EQ(tail, node_tail);
        // The handle must be widened as an unsigned value; sign extension would turn this one into
        // an address near the top of the 64-bit range.
        EXPECT_EQ(RC_LimitedStringPool::toAddress(0xFFFFFFFFu), 4294967295u);
    }

    TEST_F(StringPoolTest, TheLastUnrefFreesTheItemAndTheNode)
    {
        RC_LimitedStringPool pool = create();
        pool.addRef("keep");
        const PtrT handle = pool.addRef("text");
        pool.addRef("text");
        // Taken while the node still exists, since after the second unRef the map can no longer
        // lead to it. The two unRef calls match the two addRef calls: the first leaves count 1 and
        // the text findable, the second frees both allocations.
        const std::uint64_t node = (*pool.getMap().lower_bound("text")).getAddress();
        pool.unRef(handle);
        EXPECT_EQ(pool.get("text"), handle);
        pool.unRef(handle);
        EXPECT_EQ(pool.get("text"), 0u);
        EXPECT_EQ(nodeCount(pool), 1u);
        EXPECT_FALSE(m_pool_allocator->isAllocated(RC_LimitedStringPool::toAddress(handle), nullptr));
        EXPECT_FALSE(tm.allocator().isAllocated(Address(node), nullptr));
        EXPECT_EQ(pool.fetch(pool.get("keep")), "keep");
        // a later insertion makes a new item
        EXPECT_NE(pool.addRef("text"), 0u);
        EXPECT_EQ(nodeCount(pool), 2u);
    }

    // The count is a u32: the reference that would wrap it to 0, which one unRef later would
    // free a text still in use, is refused by every way of adding one, and the count stays.
    TEST_F(StringPoolTest, AReferenceThatWouldWrapTheCountIsRefused)
    {
        constexpr std::uint32_t c_max = std::numeric_limits<std::uint32_t>::max();
        Address head;
        PtrT handle;
        {
            RC_LimitedStringPool pool = create();
            head = pool.getAddress();
            handle = pool.addRef("busy");
            // Writing the count straight into the node avoids four billion calls. From c_max - 1
            // one more addRef reaches 4294967295, the largest value a u32 holds.
            setRefCount(pool, "busy", c_max - 1);
            EXPECT_EQ(pool.addRef("busy"), handle) << "the last reference that fits";
            pool.commit();
            tm.commit();
        }
        const auto reopened = tm.reopen(AccessType::READ_WRITE);
        // The allocator is carried over from before the reopen, so the item's allocation is still
        // known to it; only the memspace is rebuilt, over the reopened prefix.
        Memspace pool_memspace(reopened->memspace().getPrefixPtr(), m_pool_allocator);
        RC_LimitedStringPool pool(pool_memspace, mptr(reopened->memspace(), head));
        ASSERT_EQ(refCount(pool, "busy"), c_max);
        // The flag has to be true, or add would not ask for a reference and would have nothing to
        // refuse. It is checked again after the loop to show that the refused call left it alone.
        bool added = true;
        const std::function<void()> references[] = {
            [&] { pool.addRef("busy"); },
            [&] { pool.addRef(std::string("busy")); },
            [&] { pool.add(added, "busy"); },
            [&] { pool.addRefByAddr(handle); },
        };
        for (const auto &reference : references) {
            testing::expectError<InternalException>(reference, "RC_LimitedPool: reference count overflow");
            EXPECT_EQ(refCount(pool, "busy"), c_max);
        }
        EXPECT_TRUE(added);
        added = false;
        EXPECT_EQ(pool.add(added, "busy"), handle) << "a lookup that adds no reference still answers";
        // A full count can still go down: one unRef brings it to c_max - 1, and the text remains
        // stored.
        pool.unRef(handle);
        EXPECT_EQ(refCount(pool, "busy"), c_max - 1);
        EXPECT_EQ(pool.get("busy"), handle);
        EXPECT_EQ(pool.fetch(handle), "busy");
    }

    TEST_F(StringPoolTest, TextsOfEveryLengthAreStoredAndFetched)
    {
        RC_LimitedStringPool pool = create();
        struct Case
        {
            std::string text;
            Bytes length;
        };
        // Lengths are packed in groups of 7 bits, highest group first, with the top bit set on
        // each byte but the last. 128 = 1 * 128 + 0 gives 81 00, 16383 = 127 * 128 + 127 gives FF
        // 7F, and 16384 needs a third byte. The cases sit on both sides of each step.
        const Case cases[] = {
            {"", {0x00}},
            {std::string(23, 'q'), {23}},
            {std::string(127, 'a'), {0x7F}},
            {std::string(128, 'b'), {0x81, 0x00}},
            {std::string(16383, 'c'), {0xFF, 0x7F}},
            {std::string(16384, 'd'), {0x81, 0x80, 0x00}},
            {std::string("z\0y", 3), {3}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.text.size());
            const PtrT handle = pool.addRef(c.text);
            EXPECT_EQ(pool.fetch(handle), c.text);
            // The texts differ from one another, so each addRef allocates and back() is this
            // case's item. For 128 bytes that is 8 + 2 + 128 = 138.
            EXPECT_EQ(m_pool_allocator->allocCalls().back().size, 8 + c.length.size() + c.text.size());
            EXPECT_EQ(stored(*m_pool_memspace, RC_LimitedStringPool::toAddress(handle), 8, c.length.size()),
                      c.length);
            EXPECT_EQ(pool.get(c.text), handle);
        }
        // a null C string is the empty text; a C string ends at its zero byte
        EXPECT_EQ(pool.get(static_cast<const char *>(nullptr)), pool.get(""));
        // As a C string "z\0y" would be cut to "z", which was not added; the 3-byte std::string
        // finds the stored text.
        EXPECT_EQ(pool.get("z"), 0u);
        EXPECT_NE(pool.get(std::string("z\0y", 3)), 0u);
    }

    TEST_F(StringPoolTest, TextsOrderByUnsignedBytesWithPrefixesFirst)
    {
        const o_base_string<>::comp_t less;
        // With signed chars "\x80" would be -128 and sort before "A". The list pins unsigned
        // order, and each neighbouring pair is tried both ways and against itself to show the
        // comparison is strict.
        const std::vector<std::string> order = {"", "A", "B", "a", "ab", "b", "\x7F", "\x80", "\xFF"};
        for (std::size_t i = 0; i + 1 < order.size(); ++i) {
            EXPECT_TRUE(less(order[i], order[i + 1])) << i;
            EXPECT_FALSE(less(order[i + 1], order[i])) << i;
            EXPECT_FALSE(less(order[i], order[i])) << i;
        }
        RC_LimitedStringPool pool = create();
        std::vector<std::string> shuffled = order;
        // The fixed seed repeats the same insertion order on each run with a given standard
        // library, so a failure can be reproduced. The map has to give back the sorted order
        // whatever order the texts arrived in.
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
        for (const std::string &text : shuffled) {
            pool.addRef(text);
        }
        std::vector<std::string> keys;
        for (auto it = pool.getMap().begin(); !(it == pool.getMap().end()); ++it) {
            keys.emplace_back(it->key().data(), it->key().size());
        }
        EXPECT_EQ(keys, order);
    }

    TEST_F(StringPoolTest, TextsSurviveReopen)
    {
        Address head;
        PtrT handle;
        {
            // The pool lives in a block of its own so that it is gone before the reopen. Only its
            // head address and the handle are carried over, and both must still be valid
            // afterwards.
            RC_LimitedStringPool pool = create();
            head = pool.getAddress();
            handle = pool.addRef("persistent");
            pool.addRef("persistent");
            pool.commit();
            tm.commit();
        }
        const auto reopened = tm.reopen(AccessType::READ_WRITE);
        Memspace pool_memspace(reopened->memspace().getPrefixPtr(), m_pool_allocator);
        RC_LimitedStringPool pool(pool_memspace, mptr(reopened->memspace(), head));
        EXPECT_EQ(pool.get("persistent"), handle);
        EXPECT_EQ(pool.fetch(handle), "persistent");
        // Two references were committed, so the first unRef must leave the text findable and the
        // second must remove it; a count lost in the reopen would show here.
        pool.unRef(handle);
        EXPECT_EQ(pool.get("persistent"), handle);
        pool.unRef(handle);
        EXPECT_EQ(pool.get("persistent"), 0u);
    }

    TEST_F(StringPoolTest, AnItemThatDoesNotFitItsAllocationIsRefused)
    {
        RC_LimitedStringPool pool = create();
        pool.addRef("x");
        // on the page of that item, as a handle from a damaged record could name
        const Address short_item = m_pool_memspace->alloc(4);
        testing::expectError<BadAddressException>([&] { pool.fetch(static_cast<PtrT>(short_item)); },
                                                  "Invalid address access");
        testing::expectError<BadAddressException>([&] { pool.unRef(static_cast<PtrT>(short_item)); },
                                                  "Invalid address access");
    }

    // The pool is one fixed slab: when it has no room for an item, the node made for it goes
    // too, so the text stays absent instead of being found with handle 0.
    TEST_F(StringPoolTest, AFailedItemStoreLeavesNoNode)
    {
        // This leaves 64 bytes for items. "fits" takes 8 + 1 + 4 = 13 of them, and the 100-byte
        // text would need 109.
        usePoolAllocator(c_pool_start, c_pool_start + 64);
        RC_LimitedStringPool pool = create();
        const PtrT small = pool.addRef("fits");
        // Forgets the calls made so far, so that the frees counted below belong to the failed
        // insertions alone: two attempts with two calls apiece make 4.
        tm.allocator().clearCalls();
        const std::string big(100, 'x');
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool added = false;
            testing::expectError<InternalException>([&] { pool.add(added, big); }, "Allocator: out of memory");
            EXPECT_FALSE(added);
            testing::expectError<InternalException>([&] { pool.addRef(big); }, "Allocator: out of memory");
        }
        EXPECT_EQ(pool.get(big), 0u);
        EXPECT_EQ(nodeCount(pool), 1u);
        // every node made for the text was freed
        EXPECT_EQ(tm.allocator().freeCalls().size(), 4u);
        for (const Address node : tm.allocator().freeCalls()) {
            EXPECT_FALSE(tm.allocator().isAllocated(node, nullptr));
        }
        EXPECT_EQ(pool.fetch(small), "fits");
    }

    // A pool memspace above 4 GiB: the handle would lose the address's high bits and name
    // another allocation, so the item is freed and the insertion refused.
    TEST_F(StringPoolTest, AnAddressAbove32BitsIsRefused)
    {
        // 2^32 + 64 = 4294967360; cut to 32 bits it would become 64.
        const std::uint64_t start = (std::uint64_t(1) << 32) + 64;
        usePoolAllocator(start, start + 4096);
        RC_LimitedStringPool pool = create();
        bool added = false;
        testing::expectError<InternalException>([&] { pool.add(added, "tag"); },
                                                "LimitedPool: address does not fit in 32 bits: 4294967360");
        EXPECT_FALSE(added);
        // Checked before the second attempt, while the item of the first is the one allocation
        // that can have been freed.
        EXPECT_EQ(m_pool_allocator->freeCalls(), (std::vector<Address>{Address(start)}));
        EXPECT_EQ(nodeCount(pool), 0u);
        EXPECT_EQ(pool.get("tag"), 0u);
        // The second address is 12 higher: the item for "tag" takes 8 + 1 + 3 bytes, and the
        // allocator moves on instead of reusing the freed space.
        testing::expectError<InternalException>([&] { pool.addRef("tag"); },
                                                "LimitedPool: address does not fit in 32 bits: 4294967372");
    }

    namespace
    {
        // Both memspaces of a pool over one prefix whose recycled pages fill the fast page table,
        // so that searches read the map's nodes in place; reopen drops the prefix as a crash would.
        class CachedSpace
        {
        public:
            CachedSpace()
                : m_index_allocator(std::make_shared<testing::CountingAllocator>(c_pool_start - 64)),
                  m_pool_allocator(std::make_shared<testing::CountingAllocator>(std::uint64_t(1) << 26, c_pool_start))
            {
                open(std::make_shared<testing::FakeStorage>(4096));
            }

            Memspace &index() { return *m_index; }
            Memspace &pool() { return *m_pool; }
            testing::CountingAllocator &indexAllocator() { return *m_index_allocator; }

            // Both memspaces are over the same prefix, so a single commit through the index
            // memspace is made for the two.
            bool commit() { return m_index->commit(); }
            void reopen() { open(m_storage->reopen(AccessType::READ_WRITE)); }

        private:
            void open(std::shared_ptr<testing::FakeStorage> storage)
            {
                // The old memspaces are dropped before m_storage is replaced, so the old prefix
                // does not outlive the storage it was opened on. Pools over them must be gone by
                // then. The allocators stay, which keeps earlier addresses allocated across a
                // reopen.
                m_pool.reset();
                m_index.reset();
                m_storage = std::move(storage);
                auto prefix = std::make_shared<PrefixImpl>("pool", m_dirty, m_recycler, m_storage);
                m_index = std::make_unique<Memspace>(prefix, m_index_allocator);
                m_pool = std::make_unique<Memspace>(prefix, m_pool_allocator);
            }

            // The recycler and the prefixes are given m_dirty, and the prefixes the recycler too,
            // so both are declared ahead of the memspaces and destroyed after them.
            std::atomic<std::uint64_t> m_dirty = 0;
            CacheRecycler m_recycler{std::uint64_t(1) << 26, m_dirty};
            std::shared_ptr<testing::CountingAllocator> m_index_allocator;
            std::shared_ptr<testing::CountingAllocator> m_pool_allocator;
            std::shared_ptr<testing::FakeStorage> m_storage;
            std::unique_ptr<Memspace> m_index;
            std::unique_ptr<Memspace> m_pool;
        };
    }

    // Random adds, references and unreferences against a plain map of counts, with texts of up
    // to 300 bytes so that map nodes lie in one page, over two and past the searches' copy,
    // committed and reopened as they go. Once gets have mapped the pages, they read the map in
    // place: they ask the index allocator only for the size of a node that must be mapped, one
    // over two pages (longer than a search copies, or with a page the table doesn't hold).
    TEST(StringPoolModelTest, MatchesAMapOfCountsAcrossCommitAndReopen)
    {
        for (const unsigned seed : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            std::mt19937 rng(seed);
            std::vector<std::string> texts;
            for (int i = 0; i < 120; ++i) {
                // About a quarter of the texts get 200 to 299 filler bytes, the rest 0 to 39. The
                // number and colon in front keep them distinct even without filler: i = 7 with
                // three times 'c' gives "7:ccc".
                const std::size_t length = rng() % 4 == 0 ? 200 + rng() % 100 : rng() % 40;
                std::string text = std::to_string(i) + ":";
                text.resize(length + text.size(), static_cast<char>('a' + rng() % 26));
                texts.push_back(text);
            }
            CachedSpace space;
            // This pool is a temporary that ends with the statement; each round opens the same one
            // again from head.
            Address head = RC_LimitedStringPool(space.pool(), space.index()).getAddress();
            std::map<std::string, std::pair<PtrT, std::uint32_t>> model;
            for (int round = 0; round < 6; ++round) {
                // Rounds 2 and 4 start from storage, the others go on over the pages still held.
                // The previous round ended with a commit, so the model stays right either way.
                if (round % 2 == 0 && round > 0) {
                    space.reopen();
                }
                RC_LimitedStringPool pool(space.pool(), mptr(space.index(), head));
                for (int step = 0; step < 150; ++step) {
                    const std::string &text = texts[rng() % texts.size()];
                    const auto it = model.find(text);
                    switch (rng() % 4) {
                    case 0: {
                        bool added = rng() % 2 == 0;
                        // add overwrites the flag, so the request is kept to check the answer and
                        // to update the model's count.
                        const bool add_ref = added;
                        const PtrT handle = pool.add(added, text);
                        if (it == model.end()) {
                            EXPECT_TRUE(added);
                            model[text] = {handle, 1};
                        } else {
                            EXPECT_EQ(handle, it->second.first);
                            EXPECT_EQ(added, add_ref);
                            it->second.second += add_ref ? 1 : 0;
                        }
                        break;
                    }
                    case 1: {
                        const PtrT handle = pool.addRef(text);
                        if (it == model.end()) {
                            model[text] = {handle, 1};
                        } else {
                            EXPECT_EQ(handle, it->second.first);
                            ++it->second.second;
                        }
                        break;
                    }
                    case 2:
                        if (it != model.end()) {
                            pool.unRef(it->second.first);
                            // The model drops its entry at the same moment the pool frees the
                            // item, so a handle that has been freed is not used again.
                            if (--it->second.second == 0) {
                                model.erase(it);
                            }
                        }
                        break;
                    default:
                        ASSERT_EQ(pool.get(text), it == model.end() ? 0u : it->second.first);
                    }
                }
                std::vector<std::string> keys;
                for (auto node = pool.getMap().begin(); !(node == pool.getMap().end()); ++node) {
                    keys.emplace_back(node->key().data(), node->key().size());
                }
                std::vector<std::string> expected;
                for (const auto &[text, entry] : model) {
                    expected.push_back(text);
                    EXPECT_EQ(pool.fetch(entry.first), text);
                }
                ASSERT_EQ(keys, expected);
                // the second pass finds every page the first one mapped (the items' pages may have
                // pushed some out of the table)
                for (int pass = 0; pass < 2; ++pass) {
                    // Cleared at the start of both passes, so the calls examined below come from
                    // the second one.
                    space.indexAllocator().clearCalls();
                    for (const std::string &text : texts) {
                        const auto found = model.find(text);
                        EXPECT_EQ(pool.get(text), found == model.end() ? 0u : found->second.first);
                    }
                }
                for (const auto &call : space.indexAllocator().sizeCalls()) {
                    const std::uint64_t size = space.indexAllocator().getAllocSize(call.address);
                    // A node passes when it runs over the end of its page: at offset 4000, 200
                    // bytes reach 4200 and may be asked about, while 90 bytes end at 4090 and
                    // should have been read in place.
                    EXPECT_GT(call.address % 4096 + size, 4096u) << call.address << " " << size;
                }
                pool.commit();
                space.commit();
            }
        }
    }

}
