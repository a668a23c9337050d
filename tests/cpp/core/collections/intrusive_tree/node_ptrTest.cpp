#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <core/collections/intrusive_tree/node_ptr.hpp>
#include <core/collections/intrusive_tree/o_sgtree_node.hpp>
#include <core/memory/CacheRecycler.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <core/serialization/simple.hpp>
#include <core/storage/Storage0.hpp>
#include <core/vspace/v_object.hpp>
#include <support/BumpAllocator.hpp>
#include <support/TestMemspace.hpp>

namespace hvk
{

    namespace
    {
        using record_type = o_simple<std::uint64_t>;
        using ptr_type = v_ptr<record_type>;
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
#pragma pack(push, 1)
        struct Key
        {
            std::uint64_t m_key;
            explicit Key(std::uint64_t key) : m_key(key) {}
            std::uint64_t get_key() const { return m_key; }
        };
#pragma pack(pop)
        using node_type = o_sgtree_node<Key>;
        std::atomic<std::uint64_t> dirty = 0;
        CacheRecycler recycler(std::uint64_t(1) << 24, dirty);
        Memspace memspace(std::make_shared<PrefixImpl>("cursor", dirty, recycler, std::make_shared<Storage0>(4096)),
                          std::make_shared<testing::BumpAllocator>(std::uint64_t(1) << 20));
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

}
