#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <core/collections/intrusive_tree/node_ptr.hpp>
#include <core/collections/intrusive_tree/o_sgtree_node.hpp>
#include <core/collections/intrusive_tree/v_map_node_traits.hpp>
#include <core/memory/CacheRecycler.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <core/serialization/simple.hpp>
#include <core/storage/Storage0.hpp>
#include <core/vspace/v_object.hpp>
#include <support/FakeStorage.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        using record_type = o_simple<std::uint64_t>;
        using ptr_type = v_ptr<record_type>;

#pragma pack(push, 1)
        struct Key
        {
            std::uint64_t m_key;
            explicit Key(std::uint64_t key) : m_key(key) {}
            std::uint64_t get_key() const { return m_key; }
        };
#pragma pack(pop)
        using node_type = o_sgtree_node<Key>;

        // A memspace whose recycled pages fill the fast page table (the null storage keeps
        // nothing, so the cache budget must hold every page), allocating from start on.
        struct CursorSpace
        {
            std::atomic<std::uint64_t> dirty = 0;
            CacheRecycler recycler;
            std::shared_ptr<testing::CountingAllocator> allocator;
            Memspace memspace;

            // storage: the null storage unless given (whose commits keep the pages in the table)
            explicit CursorSpace(std::uint64_t cache_bytes, std::uint64_t start = 16,
                                 std::shared_ptr<BaseStorage> storage = std::make_shared<Storage0>(4096))
                : recycler(cache_bytes, dirty),
                  allocator(std::make_shared<testing::CountingAllocator>(std::uint64_t(1) << 20, start)),
                  memspace(std::make_shared<PrefixImpl>("cursor", dirty, recycler, std::move(storage)), allocator)
            {
            }
        };

        using map_traits = v_map_node_traits<o_simple<std::uint32_t>>;
        using map_node = map_traits::node_type;
        using map_cursor = node_cursor<map_traits::node_ptr>;

        std::string keyOf(const map_cursor &cursor)
        {
            return std::string(map_traits::key_of::key(cursor));
        }
    }

    TEST(NodePtrTest, SameNodeComparesMemspaceAndAddressOnly)
    {
        testing::TestMemspace a;
        testing::TestMemspace b;
        const ptr_type plain(a.memspace(), Address(64));
        EXPECT_TRUE(same_node(plain, ptr_type(a.memspace(), Address(64), AccessOptions::no_cache)));
        EXPECT_FALSE(same_node(plain, ptr_type(a.memspace(), Address(72))));
        EXPECT_FALSE(same_node(plain, ptr_type(b.memspace(), Address(64))));
        EXPECT_TRUE(same_node(ptr_type(), ptr_type()));
        EXPECT_FALSE(same_node(ptr_type(a.memspace(), Address(0)), ptr_type()));
    }

    TEST(NodePtrTest, AsNodePtrSharesTheMapping)
    {
        testing::TestMemspace tm;
        v_object<record_type> record(tm.memspace(), std::uint64_t(5));
        const long owners = record.use_count();
        const auto view = as_node_ptr<v_ptr<std::uint64_t>>(record);
        EXPECT_TRUE(same_node(view, record));
        EXPECT_EQ(view.getState(), record.getState());
        EXPECT_EQ(record.use_count(), owners + 1);
        EXPECT_EQ(*view, 5u);
    }

    TEST(NodePtrTest, ReloadedSeesWritesThatAnOlderReadMappingMisses)
    {
        testing::TestMemspace tm;
        v_object<record_type> record(tm.memspace(), std::uint64_t(1));
        const Address at = record.getAddress();
        record.commit();
        tm.commit();

        const ptr_type early(tm.memspace(), at);
        EXPECT_EQ(early->value(), 1u);
        ptr_type writer(tm.memspace(), at);
        const std::uint64_t two = 2;
        record_type::__new(writer.modify(), two);

        EXPECT_EQ(early->value(), 1u) << "a read mapping keeps the page version it mapped";
        const ptr_type fresh = reloaded(early);
        EXPECT_FALSE(fresh.isAttached());
        EXPECT_EQ(fresh->value(), 2u);
        EXPECT_TRUE(reloaded(ptr_type()).isNull());
    }

    // A cursor reads a node of a page mapped in this state in place, without a mapping of its
    // own, and always the state's newest bytes: a write through another handle shows at once.
    TEST(NodePtrTest, CursorReadsTheCurrentBytesInPlace)
    {
        CursorSpace space(std::uint64_t(1) << 24);
        Memspace &memspace = space.memspace;
        v_object<node_type> first(memspace, std::uint64_t(7));
        v_object<node_type> second(memspace, std::uint64_t(8));
        node_type *links = first.modify();
        links->m_links.setRight(second.getAddress());
        first.commit();
        second.commit();
        memspace.commit();

        node_cursor<v_ptr<node_type>> cursor(memspace, first.getAddress());
        EXPECT_EQ(cursor->get_key(), 7u);
        EXPECT_EQ(cursor.getRight(), second.getAddress());
        EXPECT_EQ(cursor.getLeft(), Address(0));
        // the first read mapped the page, which the next one finds in the fast page table
        cursor.moveTo(second.getAddress());
        node_cursor<v_ptr<node_type>> again(memspace, first.getAddress());
        EXPECT_EQ(again->get_key(), 7u);

        v_ptr<node_type> writer(memspace, first.getAddress());
        writer.modify()->m_data = Key(9);
        again.moveTo(first.getAddress());
        EXPECT_EQ(again->get_key(), 9u);
        EXPECT_EQ(again.handle()->get_key(), 9u);
        again.moveTo(Address(0));
        EXPECT_TRUE(again.isNull());
    }

    // Pages mapped between two hops (by a key reader, a size lookup or a write) can make the fast
    // page table grow: the next hop still reads through the table as it is then.
    TEST(NodePtrTest, CursorHopsAfterTheTableGrewUnderIt)
    {
        // room for every page, so that none is evicted
        CursorSpace space(std::uint64_t(1) << 26);
        Memspace &memspace = space.memspace;
        v_object<node_type> first(memspace, std::uint64_t(7));
        v_object<node_type> second(memspace, std::uint64_t(8));
        first.modify()->m_links.setRight(second.getAddress());
        first.commit();
        second.commit();
        memspace.commit();

        node_cursor<v_ptr<node_type>> cursor(memspace, first.getAddress());
        const Address right = cursor.getRight();
        std::vector<MemLock> held;
        for (std::uint64_t page = 16; page < 3072; ++page) {
            held.push_back(memspace.getPrefix().mapRange(Address(page * 4096), 8, AccessOptions::read));
        }
        cursor.moveTo(right);
        EXPECT_EQ(cursor->get_key(), 8u);
        cursor.moveTo(first.getAddress());
        EXPECT_EQ(cursor->get_key(), 7u);
    }

    // A node over two pages mapped in this state is read from both pages, unless a boundary
    // lock is alive: a write through one is not in the pages yet, so the cursor maps the node.
    TEST(NodePtrTest, CursorReadsANodeOverTwoPagesFromBoth)
    {
        // the second node takes the last 16 bytes of page 0 and the first 16 of page 1
        CursorSpace space(std::uint64_t(1) << 24, 4096 - 48);
        Memspace &memspace = space.memspace;
        v_object<node_type> before(memspace, std::uint64_t(1));
        v_object<node_type> across(memspace, std::uint64_t(7));
        v_object<node_type> after(memspace, std::uint64_t(3));
        ASSERT_EQ(across.getAddress(), Address(4096 - 16));
        across.modify()->m_links.setLeft(before.getAddress());
        across.modify()->m_links.setRight(after.getAddress());
        before.commit();
        across.commit();
        after.commit();
        memspace.commit();
        const Address at = across.getAddress();
        across = v_object<node_type>();

        using cursor_type = node_cursor<v_ptr<node_type>>;
        // map both pages
        EXPECT_EQ(cursor_type(memspace, before.getAddress())->get_key(), 1u);
        EXPECT_EQ(cursor_type(memspace, after.getAddress())->get_key(), 3u);
        {
            const cursor_type cursor(memspace, at);
            EXPECT_FALSE(cursor.mapped());
            EXPECT_EQ(cursor->get_key(), 7u);
            EXPECT_EQ(cursor.getLeft(), before.getAddress());
            EXPECT_EQ(cursor.getRight(), after.getAddress());
        }
        {
            v_ptr<node_type> writer(memspace, at);
            writer.modify()->m_data = Key(9);
            const cursor_type cursor(memspace, at);
            EXPECT_TRUE(cursor.mapped());
            EXPECT_EQ(cursor->get_key(), 9u);
        }
        // the boundary lock handed its change to the pages as it went
        const cursor_type cursor(memspace, at);
        EXPECT_FALSE(cursor.mapped());
        EXPECT_EQ(cursor->get_key(), 9u);
        EXPECT_EQ(cursor.getRight(), after.getAddress());
    }

    // A map node's size comes from its key length, read where the node lies: in one page, or
    // over two the table holds; the allocation is asked for only when the node must be mapped,
    // and the mapping then covers the allocation, as its handles' do.
    TEST(NodePtrTest, CursorMeasuresMapNodesFromTheirKeys)
    {
        // the second node (24 + 1 + 20 + 4 bytes) starts 20 bytes before the end of page 0; a
        // commit moves the state on, so that the table holds no page after it
        CursorSpace space(std::uint64_t(1) << 24, 4096 - 20 - 32, std::make_shared<testing::FakeStorage>(4096));
        Memspace &memspace = space.memspace;
        const std::string long_key(20, 'k');
        v_object<map_node> before(memspace, "abc", std::uint32_t(1));
        v_object<map_node> across(memspace, long_key, std::uint32_t(2));
        v_object<map_node> after(memspace, "xyz", std::uint32_t(3));
        ASSERT_EQ(across.getAddress(), Address(4096 - 20));
        for (const auto *node : {&before, &across, &after}) {
            node->commit();
        }
        memspace.commit();

        space.allocator->clearCalls();
        {
            // the state moved on, so the pages are mapped first, with the allocation's size
            const map_cursor cursor(memspace, before.getAddress());
            EXPECT_TRUE(cursor.mapped());
            EXPECT_EQ(cursor.getCachedSize(), 32u);
            EXPECT_EQ(keyOf(cursor), "abc");
        }
        EXPECT_EQ(space.allocator->sizeCalls().size(), 1u);
        EXPECT_EQ(map_cursor(memspace, after.getAddress()).getCachedSize(), 32u);

        space.allocator->clearCalls();
        struct Case
        {
            Address at;
            std::string key;
            std::uint32_t size;
        };
        const Case cases[] = {{before.getAddress(), "abc", 32},
                              {across.getAddress(), long_key, 49},
                              {after.getAddress(), "xyz", 32}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.key);
            const map_cursor cursor(memspace, c.at);
            EXPECT_FALSE(cursor.mapped());
            EXPECT_EQ(cursor.getCachedSize(), c.size);
            EXPECT_EQ(keyOf(cursor), c.key);
        }
        EXPECT_TRUE(space.allocator->sizeCalls().empty());
    }

    // A damaged key length in a page the table holds: one that passes the page sends the
    // cursor to the allocation, which bounds the key; one longer than 5 bytes is bad data;
    // one within the page is read there as it stands.
    TEST(NodePtrTest, CursorBoundsADamagedKeyLength)
    {
        CursorSpace space(std::uint64_t(1) << 24, 64);
        Memspace &memspace = space.memspace;
        v_object<map_node> node(memspace, "abc", std::uint32_t(1));
        const Address at = node.getAddress();
        struct Case
        {
            std::vector<std::uint8_t> length;
            const char *error;
            std::uint64_t key_size;
        };
        const Case cases[] = {
            {{0x9F, 0x7F}, "Data decoding error: corrupt data detected", 0},
            {{0x80, 0x80, 0x80, 0x80, 0x80}, "bad data", 0},
            {{0x08}, nullptr, 8},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.length.size());
            std::memcpy(reinterpret_cast<std::uint8_t *>(node.modify()) + 24, c.length.data(), c.length.size());
            if (!c.error) {
                const map_cursor cursor(memspace, at);
                EXPECT_FALSE(cursor.mapped());
                EXPECT_EQ(map_traits::key_of::key(cursor).size(), c.key_size);
            } else if (c.length.size() == 5) {
                testing::expectError<InternalException>([&] { map_cursor(memspace, at); }, c.error);
            } else {
                const map_cursor cursor(memspace, at);
                EXPECT_TRUE(cursor.mapped());
                testing::expectError<IOException>([&] { map_traits::key_of::key(cursor); }, c.error);
            }
        }
    }

}
