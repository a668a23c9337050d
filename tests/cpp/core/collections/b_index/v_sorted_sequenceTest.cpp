/*
 * Exercises v_sorted_sequence, a block of exactly N items that refuses inserts and erases, on a
 * TestMemspace that records allocations and mappings. Sequences are built from unsorted input and
 * read back through itemsOf (by copyAll) and walk (by beginJoin); other tests look items up,
 * overwrite them in place or destroy the block. Where persistence matters, memspace and handle are
 * both committed and a new handle is opened from the saved address on a reopened memspace.
 * Recorded calls are cleared before the step of interest, so that what is counted afterwards
 * belongs to that step.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include <core/collections/b_index/v_sorted_sequence.hpp>
#include <support/SortedTestItems.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        using testing::c_passive_mark;
        using testing::TestMemspace;

        // Copies into a buffer one item longer than N, whose last slot stays zero as a guard. The
        // guard is compared byte by byte and then removed, so the result holds exactly N items.
        template <typename T, std::size_t N> std::vector<T> itemsOf(const v_sorted_sequence<T, N> &sequence)
        {
            // Building the zero item from raw bytes needs no default constructor and gives memcmp
            // a known byte pattern.
            const T zero = std::bit_cast<T>(std::array<std::uint8_t, sizeof(T)>{});
            std::vector<T> out(N + 1, zero);
            EXPECT_EQ(sequence.copyAll(out.data()), N);
            EXPECT_EQ(std::memcmp(&out[N], &zero, sizeof(T)), 0) << "written past the items";
            out.pop_back();
            return out;
        }

        // A positive direction starts the iterator for ++, another one for --. The step must agree
        // with the direction given to beginJoin.
        template <typename T, std::size_t N> std::vector<T> walk(const v_sorted_sequence<T, N> &sequence, int direction)
        {
            std::vector<T> items;
            for (auto it = sequence.beginJoin(direction); !it.isEnd(); direction > 0 ? ++it : --it) {
                items.push_back(*it);
            }
            return items;
        }

        // Creates a sequence from the values given in descending order, and checks that it holds
        // them ascending, walks them both ways and keeps them across commit and reopen.
        template <std::size_t N> void checkCreateSorts(TestMemspace &tm)
        {
            SCOPED_TRACE(::testing::Message() << N << " items");
            std::array<UniqueAddress, N> input;
            std::vector<UniqueAddress> ascending;
            for (std::size_t i = 0; i < N; ++i) {
                // For N = 3 the input is 30, 20, 10 and the expected order 10, 20, 30, so storing
                // the input as given would fail.
                input[i] = UniqueAddress::fromValue(10 * (N - i));
                ascending.push_back(UniqueAddress::fromValue(10 * (i + 1)));
            }
            // The memspace is shared by several instantiations, so earlier allocations must be
            // forgotten before the single one is counted.
            tm.allocator().clearCalls();
            v_sorted_sequence<UniqueAddress, N> sequence(tm.memspace(), input.data(), input.data() + N);
            const auto allocs = tm.allocator().allocCalls();
            ASSERT_EQ(allocs.size(), 1u);
            // The block holds items only, with no header: three addresses take 3 * 8 = 24 bytes.
            EXPECT_EQ(allocs[0].size, N * 8);
            EXPECT_EQ(sequence.size(), N);
            EXPECT_FALSE(sequence.empty());
            EXPECT_EQ(sequence.getStorageSize(), N * 8);
            EXPECT_EQ(itemsOf(sequence), ascending);
            EXPECT_EQ(walk(sequence, 1), ascending);
            EXPECT_EQ(walk(sequence, -1), std::vector<UniqueAddress>(ascending.rbegin(), ascending.rend()));

            const Address address = sequence.getAddress();
            ASSERT_TRUE(tm.commit());
            sequence.commit();
            EXPECT_EQ(itemsOf(sequence), ascending);
            const auto reopened = tm.reopen(AccessType::READ_ONLY);
            tm.allocator().clearCalls();
            // N is part of the type, so the address alone is enough to open the block.
            const v_sorted_sequence<UniqueAddress, N> opened(mptr(reopened->memspace(), address));
            EXPECT_EQ(opened.getAddress(), address);
            EXPECT_EQ(itemsOf(opened), ascending);
            EXPECT_EQ(walk(opened, -1).front(), ascending.back());
            // the size is known without the allocator
            EXPECT_TRUE(tm.allocator().sizeCalls().empty());
        }

        std::vector<TagAddress> tags(std::initializer_list<std::uint64_t> values)
        {
            return {values.begin(), values.end()};
        }

        // Compares the raw m_value, which tells a passive tag from its plain form. The size
        // assertion returns early, so that the loop does not index past the shorter vector.
        void expectSameBits(const std::vector<TagAddress> &actual, const std::vector<TagAddress> &expected)
        {
            ASSERT_EQ(actual.size(), expected.size());
            for (std::size_t i = 0; i < actual.size(); ++i) {
                EXPECT_EQ(actual[i].m_value, expected[i].m_value) << "item " << i;
            }
        }
    }

    // The memspace starts at an odd address, so that the items are not aligned.
    TEST(VSortedSequenceTest, CreateSortsAndPersists)
    {
        TestMemspace tm(17);
        checkCreateSorts<2>(tm);
        checkCreateSorts<3>(tm);
        checkCreateSorts<4>(tm);
    }

    TEST(VSortedSequenceTest, FindTestsEquivalence)
    {
        TestMemspace tm(17);
        const std::uint64_t values[] = {30, 10, 20};
        const v_sorted_sequence<std::uint64_t, 3> sequence(tm.memspace(), values);
        struct Case
        {
            std::uint64_t key;
            bool found;
        };
        // The misses lie below the first item, in the gap between 20 and 30, and above the last
        // item.
        const Case cases[] = {{10, true}, {20, true}, {30, true}, {5, false}, {25, false}, {40, false}};
        for (const auto &c : cases) {
            EXPECT_EQ(sequence.find(c.key), c.found) << c.key;
            // findOne takes the key and returns the stored item through the same variable, so a
            // miss has to leave it as it was.
            std::uint64_t item = c.key;
            EXPECT_EQ(sequence.findOne(item), c.found) << c.key;
            EXPECT_EQ(item, c.key);
        }
    }

    // Under the tag rule a passive tag and its plain address are equivalent but differ in their
    // bytes: findOne and updateExisting hand out and overwrite the stored item whole.
    TEST(VSortedSequenceTest, UpdateExistingOverwritesInPlace)
    {
        TestMemspace tm(17);
        // Sorting goes by the address without the mark, so the marked 7 is stored between 3 and 9.
        const std::vector<TagAddress> input = tags({c_passive_mark | 7, 3, 9});
        v_sorted_sequence<TagAddress, 3> sequence(tm.memspace(), input.data(), input.data() + 3);
        const Address address = sequence.getAddress();

        TagAddress found(7);
        ASSERT_TRUE(sequence.findOne(found));
        EXPECT_EQ(found.m_value, c_passive_mark | 7);

        TagAddress old(0);
        // The plain 7 replaces the marked one, and old receives the bytes that were stored before.
        ASSERT_TRUE(sequence.updateExisting(TagAddress(7), &old));
        EXPECT_EQ(old.m_value, c_passive_mark | 7);
        // The pointer for the old item may be left out.
        ASSERT_TRUE(sequence.updateExisting(TagAddress(c_passive_mark | 9)));
        expectSameBits(itemsOf(sequence), tags({3, 7, c_passive_mark | 9}));
        EXPECT_EQ(sequence.getAddress(), address);

        ASSERT_TRUE(tm.commit());
        sequence.commit();
        // Creation and the updates above needed write mappings. After the commit only the mappings
        // of the failed update are recorded.
        tm.prefix().clearCalls();
        const std::size_t modified = tm.memspace().getModifiedList().size();
        TagAddress untouched(1);
        EXPECT_FALSE(sequence.updateExisting(TagAddress(5), &untouched));
        EXPECT_EQ(untouched.m_value, 1u);
        EXPECT_EQ(tm.memspace().getModifiedList().size(), modified);
        // The search may map the block for reading; a miss must not ask for write access, nor
        // lengthen the modified list.
        for (const auto &call : tm.prefix().mapCalls()) {
            EXPECT_FALSE(call.options[AccessOptions::write]);
        }

        const auto reopened = tm.reopen(AccessType::READ_ONLY);
        const v_sorted_sequence<TagAddress, 3> opened(mptr(reopened->memspace(), address));
        expectSameBits(itemsOf(opened), tags({3, 7, c_passive_mark | 9}));
    }

    TEST(VSortedSequenceTest, InsertAndEraseAreRefused)
    {
        TestMemspace tm;
        const std::uint64_t values[] = {2, 1};
        v_sorted_sequence<std::uint64_t, 2> sequence(tm.memspace(), values);
        testing::expectError<InternalException>([&] { sequence.insert(3); }, "Cannot insert to immutable collection");
        // Key 1 is stored and 5 is not: the refusal is the same, whether or not there is something
        // to erase.
        for (const std::uint64_t key : {1, 5}) {
            testing::expectError<InternalException>(
                [&] { sequence.erase(key); }, "Operation not permitted, v_sorted_sequence is immutable collection");
        }
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        EXPECT_EQ(itemsOf(sequence), (std::vector<std::uint64_t>{1, 2}));
    }

    TEST(VSortedSequenceTest, DestroyFreesTheRecord)
    {
        TestMemspace tm;
        const std::uint64_t values[] = {4, 3, 2, 1};
        v_sorted_sequence<std::uint64_t, 4> sequence(tm.memspace(), values);
        // The address is saved first, because destroy resets the handle to a null address.
        const Address address = sequence.getAddress();
        std::uint64_t size = 0;
        ASSERT_TRUE(tm.allocator().isAllocated(address, &size));
        EXPECT_EQ(size, 32u);
        sequence.destroy();
        EXPECT_FALSE(tm.allocator().isAllocated(address, nullptr));
        EXPECT_EQ(sequence.getAddress(), Address(0));
    }

}
