/*
 * Tests an in-memory sparse matrix by itself, then a cache that keeps such a matrix filled from a
 * stored VLimitedMatrix. The adapter turns the key and Field of a stored cell into a Member, and a
 * callback sees the converted Members. The cache notices change by comparing item counts, so the
 * second test adds one cell and renames another through a separate writer handle to show which of
 * the two a refresh sees. Its steps build on one another: the expected counts and names follow
 * from the steps before.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <core/collections/vector/LimitedMatrix.hpp>
#include <core/collections/vector/LimitedMatrixCache.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
#pragma pack(push, 1)
        struct Field
        {
            std::uint16_t m_zero;
            std::uint32_t m_name;
        };
#pragma pack(pop)

        using Key = LimitedMatrix<int>::key_type;

        struct Member
        {
            std::uint32_t m_field_id;
            std::string m_name;
        };

        // field id = row * 64 + column + 1, the name from the record's handle
        struct Adapter
        {
            // Lies outside the adapter, so that calls made through a copy of it are counted too.
            unsigned *m_calls;
            Member operator()(Key key, const Field &field) const
            {
                ++*m_calls;
                // Ids stay distinct while columns are below 64: {1, 1} gives 1 * 64 + 1 + 1 = 66.
                return Member{key.first * 64 + key.second + 1, "m" + std::to_string(field.m_name)};
            }
        };

        using Cache = LimitedMatrixCache<Field, Member, Adapter>;

        // Compares the text as well, so that an out_of_range with another message does not pass.
        void expectNotFound(const std::function<void()> &call)
        {
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const std::out_of_range &e) {
                EXPECT_STREQ(e.what(), "Item not found");
            }
        }
    }

    TEST(LimitedMatrixTest, CellsRowsAndCount)
    {
        LimitedMatrix<int> matrix;
        matrix.set({3, 5}, 35);
        EXPECT_EQ(matrix.rowCount(), 4u);
        EXPECT_EQ(matrix.size(), 1u);
        EXPECT_EQ(matrix.get({3, 5}), 35);
        // A gap inside row 3, a row without cells, a row past the end, and a column past the last
        // set one of row 3.
        for (const Key &key : {Key{3, 2}, Key{2, 0}, Key{9, 0}, Key{3, 6}}) {
            expectNotFound([&] { matrix.get(key); });
            EXPECT_FALSE(matrix.hasItem(key));
        }
        matrix.set({3, 5}, 36);
        EXPECT_EQ(matrix.size(), 1u);
        // The second set turned 35 into 36, so this leaves the 37 expected below.
        matrix.modifyItem({3, 5}) += 1;
        matrix.set({1, 0}, 10);
        matrix.set({3, 0}, 30);
        matrix.set({3, 1}, 31);
        std::vector<std::pair<Key, int>> cells;
        // Visits go by row, then by column, whatever the order of the sets.
        matrix.forEach([&](Key key, int value) { cells.emplace_back(key, value); });
        EXPECT_EQ(cells, (std::vector<std::pair<Key, int>>{{{1, 0}, 10}, {{3, 0}, 30}, {{3, 1}, 31}, {{3, 5}, 37}}));
        EXPECT_EQ(matrix.size(), 4u);
        matrix.clear();
        EXPECT_EQ(matrix.size(), 0u);
        EXPECT_FALSE(matrix.hasItem({1, 0}));

        LimitedMatrix<int>::column_vector columns;
        EXPECT_TRUE(columns.set(4, 1));
        EXPECT_EQ(columns.size(), 5u);
        // False tells that the slot was filled already; the first call grew the vector to 4 + 1
        // slots.
        EXPECT_FALSE(columns.set(4, 2));
        EXPECT_FALSE(columns[0].has_value());
    }

    TEST(LimitedMatrixCacheTest, FollowsTheStoredTableByCount)
    {
        testing::TestMemspace tm;
        VLimitedMatrix<Field> stored(tm.memspace());
        stored.set({0, 0}, Field{0, 1});
        stored.set({0, 1}, Field{0, 2});
        stored.set({1, 0}, Field{0, 3});
        unsigned calls = 0;
        std::vector<std::uint32_t> seen;
        Cache cache(stored, Adapter{&calls}, [&](const Member &member) { seen.push_back(member.m_field_id); });
        EXPECT_EQ(cache.getMatrix().size(), 3u);
        EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 65}));
        EXPECT_TRUE(cache.isRefreshPending());

        // equal counts: the stored head is read, nothing is walked
        stored.detach();
        tm.prefix().clearCalls();
        EXPECT_FALSE(cache.refresh());
        EXPECT_EQ(cache.tryGet({7, 7}), nullptr);
        // The refresh and the missed tryGet together cost one mapping.
        EXPECT_EQ(tm.prefix().mapCount(), 1u);

        // a cell added elsewhere is converted alone on the first miss
        VLimitedMatrix<Field> writer(mptr(tm.memspace(), stored.getAddress()));
        writer.set({1, 1}, Field{0, 4});
        stored.detach();
        seen.clear();
        const Member *added = cache.tryGet({1, 1});
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(added->m_field_id, 66u);
        EXPECT_EQ(added->m_name, "m4");
        EXPECT_EQ(seen, (std::vector<std::uint32_t>{66}));
        // Three conversions when the cache was built, one for the new cell.
        EXPECT_EQ(calls, 4u);

        // a rename leaves the count: only reload sees it
        writer.modifyItem({0, 1}).m_name = 9;
        stored.detach();
        EXPECT_FALSE(cache.refresh());
        EXPECT_EQ(cache.tryGet({0, 1})->m_name, "m2");
        // Converts this one cell again and replaces its Member, so the count stays 4.
        cache.reload({0, 1});
        EXPECT_EQ(cache.tryGet({0, 1})->m_name, "m9");
        EXPECT_EQ(cache.getMatrix().size(), 4u);

        testing::expectError<InternalException>([&] { cache.reload({5, 5}); }, "Index (5,5) not found");
        EXPECT_EQ(cache.getMatrix().size(), 4u);
        cache.setRefreshPending(false);
        EXPECT_FALSE(cache.isRefreshPending());
    }

}
