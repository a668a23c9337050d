#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <core/collections/intrusive_tree/node_ptr.hpp>
#include <core/serialization/simple.hpp>
#include <core/vspace/v_object.hpp>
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

}
