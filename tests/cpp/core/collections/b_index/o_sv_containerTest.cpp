#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <core/collections/b_index/o_sv_container.hpp>
#include <core/collections/b_index/v_sorted_vector.hpp>
#include <core/vspace/v_ptr.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "SortedVectorItems.hpp"

namespace hvk
{

    namespace
    {
        using testing::ItemKind;
        using testing::itemsOf;
        using testing::keysOf;
        using testing::passiveTag;
        using testing::rawOf;

        using U64Vector = v_sorted_vector<std::uint64_t>;
        using TagVector = v_sorted_vector<TagAddress>;

        // The block is sized by its allocation, not by its type.
        static_assert(v_ptr<o_sv_container<std::uint64_t>>::c_fixed_size == 0);
        static_assert(sizeof(o_sv_container<std::uint64_t>) == 12);

        std::vector<std::uint64_t> u64s(std::initializer_list<std::uint64_t> items) { return items; }

        template <typename T> struct SvContainerTest : public ::testing::Test
        {
            testing::TestMemspace tm;
            Memspace &ms = tm.memspace();

            using Kind = ItemKind<T>;

            v_sorted_vector<T> make(const std::vector<int> &numbers, std::optional<std::uint64_t> capacity = {})
            {
                std::vector<T> items;
                for (int n : numbers) {
                    items.push_back(Kind::make(n));
                }
                return v_sorted_vector<T>(ms, items.begin(), items.end(), capacity);
            }

            std::vector<std::int64_t> keys(const std::vector<int> &numbers)
            {
                std::vector<std::int64_t> result;
                for (int n : numbers) {
                    result.push_back(Kind::key(Kind::make(n)));
                }
                return result;
            }
        };

        using ItemTypes = ::testing::Types<std::uint64_t, std::int64_t, std::uint32_t, UniqueAddress, Address, TagAddress>;
        TYPED_TEST_SUITE(SvContainerTest, ItemTypes);

        // Where the search of a lookup and an insert lands: the equivalent item that the halving
        // meets (not always the first of a run), else the first item not less than the key.
        TYPED_TEST(SvContainerTest, SearchPositions)
        {
            struct Case
            {
                std::vector<int> items;
                int key;
                std::uint32_t index;
                bool found;
            };
            const Case cases[] = {
                {{1, 5, 5, 5, 9}, 5, 2, true},  // the halving meets the middle 5
                {{1, 5, 9}, 5, 1, true},
                {{5, 5}, 5, 0, true},           // short range: the first of the two
                {{}, 7, 0, false},
                {{1, 3}, 4, 2, false},
                {{1, 3, 5, 7, 9, 11, 13}, 0, 0, false},
                {{1, 3, 5, 7, 9, 11, 13}, 14, 7, false},
                {{1, 3, 5, 7, 9, 11, 13}, 8, 4, false},
                {{1, 3, 5, 7, 9, 11, 13}, 7, 3, true},
                {{1, 3, 5, 7, 9, 11, 13}, 13, 6, true},
                {{2, 4, 6, 8}, 5, 2, false},
                {{2, 2, 2, 2, 2, 2, 2, 2}, 2, 4, true},
                {{5, 5, 5, 9, 9, 9, 9}, 5, 2, true},  // a greater middle item stays in the range
            };
            using Block = typename v_sorted_vector<TypeParam>::Block;
            for (const auto &c : cases) {
                SCOPED_TRACE(::testing::Message() << c.items.size() << " items, key " << c.key);
                auto vector = this->make(c.items, 16);
                const TypeParam key = TestFixture::Kind::make(c.key);
                const Block &block = *vector.getData();
                EXPECT_EQ(block.search(0, block.m_size, key), c.index);
                EXPECT_EQ(block.find(key), c.found ? block.slot(c.index) : nullptr);
                EXPECT_EQ(vector.find(key), block.slot(c.found ? c.index : block.m_size));

                const std::uint8_t *stored = vector.modify()->insert(key);
                EXPECT_EQ(stored, vector.begin() + c.index * Block::c_item_size);
                std::vector<int> expected = c.items;
                expected.insert(expected.begin() + c.index, c.key);
                EXPECT_EQ(keysOf(vector), this->keys(expected));
            }
        }

        // An insert among equivalent tag addresses lands where the search puts it, next to the
        // stored ones, and keeps both forms.
        TEST(SvContainerTagTest, InsertAmongEquivalentsKeepsBothForms)
        {
            testing::TestMemspace tm;
            const std::vector<TagAddress> items = {TagAddress(1), TagAddress(5), passiveTag(5), TagAddress(5),
                                                   TagAddress(9)};
            TagVector vector(tm.memspace(), items.begin(), items.end());
            vector.insert(passiveTag(5));
            const auto stored = itemsOf(vector);
            ASSERT_EQ(stored.size(), 6u);
            EXPECT_EQ(rawOf(stored[1]), 5u);
            EXPECT_EQ(rawOf(stored[2]), rawOf(passiveTag(5)));  // the new one, before the passive 5 met
            EXPECT_EQ(rawOf(stored[3]), rawOf(passiveTag(5)));
            EXPECT_EQ(rawOf(stored[4]), 5u);
            TagAddress probe(5);
            EXPECT_TRUE(vector.findOne(probe));
            EXPECT_EQ(rawOf(probe), rawOf(passiveTag(5)));
        }

        // The stored record: little-endian header fields at bytes 0, 4 and 8, items from byte
        // 12 with no padding, 12 + capacity * item size bytes in all.
        TEST(SvContainerLayoutTest, StoredBytes)
        {
            testing::TestMemspace tm;
            const std::vector<std::uint32_t> items = {0x04030201, 0x08070605};
            v_sorted_vector<std::uint32_t> vector(tm.memspace(), items.begin(), items.end(), 3, 1);
            ASSERT_EQ(tm.allocator().allocCalls().size(), 1u);
            EXPECT_EQ(tm.allocator().allocCalls()[0].size, 24u);
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(vector.getData());
            const std::uint8_t expected[] = {3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
            EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + sizeof(expected)),
                      std::vector<std::uint8_t>(expected, expected + sizeof(expected)));
            EXPECT_EQ(vector.getData()->sizeOf(), 24u);
            EXPECT_EQ(o_sv_container<std::uint64_t>::measure(510), 4092u);
        }

        // The maximum a b-index passes: the page size taken down to a multiple of 4, less the
        // header, divided by the item size.
        TEST(SvContainerLayoutTest, PageCapacity)
        {
            EXPECT_EQ(o_sv_container<std::uint64_t>::pageCapacity(4096), 510u);
            EXPECT_EQ(o_sv_container<std::uint64_t>::pageCapacity(4099), 510u);
            EXPECT_EQ(o_sv_container<std::uint64_t>::pageCapacity(8192), 1022u);
            EXPECT_EQ(o_sv_container<std::uint32_t>::pageCapacity(4096), 1021u);
            EXPECT_EQ((o_sv_container<std::array<std::uint8_t, 16>>::pageCapacity(4096)), 255u);
            EXPECT_EQ((o_sv_container<std::array<std::uint8_t, 27>>::pageCapacity(4096)), 151u);
            EXPECT_EQ(o_sv_container<std::uint64_t>::pageCapacity(8), 0u);
        }

        // The block operations write only into slots the capacity has: each refuses, before
        // changing anything, work that needs more room than is left.
        TEST(SvContainerLayoutTest, FullBlockIsRefused)
        {
            testing::TestMemspace tm;
            const auto items = u64s({10, 20, 30, 40});
            U64Vector vector(tm.memspace(), items.begin(), items.end());
            ASSERT_EQ(vector.capacity(), 4u);
            const std::string full = "Sorted vector block is full, capacity: 4";
            auto &block = *vector.modify();
            testing::expectError<InternalException>([&] { block.insert(25); }, full);
            const auto two = u64s({35, 5});
            testing::expectError<InternalException>([&] { block.bulkInsertReverseSorted(two.begin(), 2); }, full);
            testing::expectError<InternalException>([&] { block.bulkInsertUnique(two.begin(), two.end(), 2, nullptr); },
                                                    full);
            EXPECT_EQ(itemsOf(vector), items);

            // an input made only of stored items still needs room for all of them
            vector.eraseItem(vector.begin());
            const auto stored = u64s({20, 30});
            testing::expectError<InternalException>(
                [&] { vector.modify()->bulkInsertUnique(stored.begin(), stored.end(), 2, nullptr); },
                "Sorted vector block is full, capacity: 4");
            EXPECT_EQ(itemsOf(vector), u64s({20, 30, 40}));
        }

        // The unique merge adds each item that has no equivalent stored or earlier in the
        // input, in order, and tells the callback of each one it adds.
        TEST(SvContainerBulkTest, InsertUnique)
        {
            struct Case
            {
                const char *name;
                std::vector<std::uint64_t> stored;
                std::vector<std::uint64_t> input;
                std::vector<std::uint64_t> result;
                std::vector<std::uint64_t> added;
            };
            const Case cases[] = {
                {"duplicates in and out", {1, 3}, {5, 3, 5}, {1, 3, 5}, {5}},
                {"empty block", {}, {4, 2, 4, 1, 2}, {1, 2, 4}, {1, 2, 4}},
                {"empty input", {1, 2}, {}, {1, 2}, {}},
                {"between and around", {10, 20, 30}, {35, 5, 25, 20, 15, 40, 35}, {5, 10, 15, 20, 25, 30, 35, 40},
                 {5, 15, 25, 35, 40}},
                {"all stored", {1, 2, 3}, {3, 1, 2, 2}, {1, 2, 3}, {}},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                testing::TestMemspace tm;
                U64Vector vector(tm.memspace(), c.stored.begin(), c.stored.end(), 16);
                std::vector<std::uint64_t> added;
                const U64Vector::ItemCallback callback = [&](std::uint64_t item) { added.push_back(item); };
                EXPECT_EQ(vector.modify()->bulkInsertUnique(c.input.begin(), c.input.end(), c.input.size(), &callback),
                          c.added.size());
                EXPECT_EQ(itemsOf(vector), c.result);
                EXPECT_EQ(added, c.added);
            }
        }

        // An input item equivalent to a stored one overwrites it (not counted); of equivalent
        // input items the one popped last stays.
        TEST(SvContainerBulkTest, InsertUniqueOverwritesEquivalents)
        {
            testing::TestMemspace tm;
            const std::vector<TagAddress> stored = {TagAddress(3), TagAddress(8)};
            TagVector vector(tm.memspace(), stored.begin(), stored.end(), 8);
            const std::vector<TagAddress> input = {passiveTag(3), TagAddress(6), passiveTag(6)};
            EXPECT_EQ(vector.modify()->bulkInsertUnique(input.begin(), input.end(), input.size(), nullptr), 1u);
            const auto items = itemsOf(vector);
            ASSERT_EQ(items.size(), 3u);
            EXPECT_EQ(rawOf(items[0]), rawOf(passiveTag(3)));
            EXPECT_EQ(ItemKind<TagAddress>::key(items[1]), 6);
            EXPECT_EQ(rawOf(items[2]), 8u);
        }

        // The reverse merge on a block with room: old items move once, from the top down.
        TEST(SvContainerBulkTest, InsertReverseSortedIntoRoom)
        {
            testing::TestMemspace tm;
            const auto stored = u64s({10, 20, 30});
            U64Vector vector(tm.memspace(), stored.begin(), stored.end(), 8);
            const auto input = u64s({40, 25, 25, 15, 1});
            vector.modify()->bulkInsertReverseSorted(input.begin(), input.size());
            EXPECT_EQ(itemsOf(vector), u64s({1, 10, 15, 20, 25, 25, 30, 40}));
            EXPECT_EQ(vector.capacity(), 8u);
        }

    }

}
