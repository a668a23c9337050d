/*
 * Checks how a range of items, given as a pair of iterators over a plain vector, counts, inserts
 * and erases against several forms of a morphing index. A test builds forms in its own test
 * memspace, wraps the input in a Range and calls it through the base that matches the form's
 * number. The counting helpers do the wrapping and the cast for the count test, while the bulk
 * tests cast for themselves. A bulk insert answers with a pair, the items given and the items
 * added, and reports each added item to a callback when one is passed, which Told gathers for
 * comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include <core/collections/b_index/mb_index.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "MorphingIndexSupport.hpp"

namespace hvk::generic_input_range_test
{

    namespace
    {
        using testing::expectError;
        using testing::TestMemspace;

        using Index = MorphingBIndex<UniqueAddress>;
        using Definition = Index::Definition;
        using Items = std::vector<UniqueAddress>;
        using Range = bindex::GenericInputRange<Items::const_iterator, Definition>;
        template <int N> using Form = Index::form<N>;
        // The range has a separate base for each form number, with methods typed for that form, so
        // a call has to go through a reference to the base that fits.
        template <int N> using Base = Definition::IContainerInputRange<Form<N>>;
        using Values = std::vector<std::uint64_t>;

        Items itemsOf(const Values &values) { return testing::itemsOf<UniqueAddress>(values); }

        // Both ends are included: range(10, 100, 10) gives ten values, and a first above last
        // gives none. The step must be above 0, or the loop does not end.
        Values range(std::uint64_t first, std::uint64_t last, std::uint64_t step = 1)
        {
            Values values;
            for (std::uint64_t v = first; v <= last; v += step) {
                values.push_back(v);
            }
            return values;
        }

        // The range is built for this one call from the caller's vector, which outlives it, so its
        // iterators stay valid while counting.
        template <int N> std::size_t countNew(const Form<N> &form, const Items &items, std::size_t cap)
        {
            const Range range(items.begin(), items.end());
            return static_cast<const Base<N> &>(range).countNew(form, cap);
        }

        template <int N> std::size_t countExisting(const Form<N> &form, const Items &items, std::size_t cap)
        {
            const Range range(items.begin(), items.end());
            return static_cast<const Base<N> &>(range).countExisting(form, cap);
        }

        struct Told
        {
            Values values;
            // The lambda holds the address of this object, so a copy of a Told would still add to
            // the values of the one it was copied from.
            Index::ItemCallback callback = [this](UniqueAddress item) { values.push_back(item.getValue()); };
        };

        // Counts look each item up by itself, repeats included, and stop at the cap; the empty
        // form counts from the range's length alone.
        TEST(MorphingBIndexRangeTest, CountsStopAtTheCap)
        {
            TestMemspace tm;
            Memspace &ms = tm.memspace();
            const Form<0> empty(ms);
            const Items five = itemsOf({1, 2, 3, 4, 5});
            EXPECT_EQ(countNew<0>(empty, five, 3), 3u);
            EXPECT_EQ(countNew<0>(empty, five, 10), 5u);
            EXPECT_EQ(countNew<0>(empty, five, 0), 0u);
            EXPECT_EQ(countNew<0>(empty, itemsOf({7, 7}), 10), 2u);
            EXPECT_EQ(countExisting<0>(empty, five, 10), 0u);

            const Form<1> one(ms, UniqueAddress::fromValue(7));
            const Items xyx = itemsOf({7, 8, 7});
            // Of 7, 8, 7 only the 8 is new, while both 7s count as existing, so the two counts add
            // up to the three items given. With a cap of 1 the second 7 is not counted.
            EXPECT_EQ(countNew<1>(one, xyx, 3), 1u);
            EXPECT_EQ(countExisting<1>(one, xyx, 3), 2u);
            EXPECT_EQ(countExisting<1>(one, xyx, 1), 1u);

            const Items abc = itemsOf({20, 30, 40});
            const Form<3> sequence(ms, abc.data(), abc.data() + 3);
            // In both orders 30 and 40 are held and 10 and 50 are not, so an unsorted input must
            // give the same two counts as a sorted one.
            for (const Values &order : {Values{10, 30, 40, 50}, Values{50, 40, 10, 30}}) {
                EXPECT_EQ(countNew<3>(sequence, itemsOf(order), 10), 2u);
                EXPECT_EQ(countExisting<3>(sequence, itemsOf(order), 10), 2u);
            }
        }

        // The small forms refuse a bulk change of any item, even one they hold; an empty range
        // changes nothing.
        TEST(MorphingBIndexRangeTest, SmallFormsRefuseBulkChanges)
        {
            TestMemspace tm;
            Memspace &ms = tm.memspace();
            const Items held = itemsOf({20});
            Form<0> empty(ms);
            Form<1> one(ms, held.front());
            const Items two = itemsOf({20, 30});
            Form<2> sequence(ms, two.data(), two.data() + 2);
            const Items none;
            const Range nothing(none.begin(), none.end());
            const Range some(held.begin(), held.end());
            // One body serves three form types: base_of turns a Range into the base for the form
            // at hand, which the generic lambda could not name by number itself.
            const auto check = [&](auto &form, const auto &base_of) {
                const auto &empty_range = base_of(nothing);
                const auto &range = base_of(some);
                EXPECT_EQ(empty_range.insert(form, nullptr), (Definition::Counts{0, 0}));
                EXPECT_EQ(empty_range.erase(form, nullptr), 0u);
                // The range holds only 20, which the one-item and two-item forms already have. An
                // insert that would change nothing is therefore refused as well.
                expectError<InternalException>([&] { range.insert(form, nullptr); },
                                               "Insert not supported in immutable container");
                expectError<InternalException>([&] { range.erase(form, nullptr); },
                                               "Erase not supported in immutable container");
            };
            check(empty, [](const Range &r) -> const Base<0> & { return r; });
            check(one, [](const Range &r) -> const Base<1> & { return r; });
            check(sequence, [](const Range &r) -> const Base<2> & { return r; });
        }

        // A sorted vector grows for the whole range, then adds only the new items, each once;
        // the b-index adds only new items too. Erasures remove only what is held.
        TEST(MorphingBIndexRangeTest, VectorsAndBIndexesTakeTheNewItems)
        {
            TestMemspace tm;
            Memspace &ms = tm.memspace();
            const Items ten = itemsOf(range(10, 100, 10));
            Form<5> vector(ms, ten.begin(), ten.end());
            // 20 items, 3 of them new
            Values mixed = range(10, 100, 10);
            // Ten held values, then 15, 25 and 35, then 10 to 70 again make 20 items. The new ones
            // sit in the middle, so neither order nor position gives them away.
            for (const std::uint64_t v : {15, 25, 35}) {
                mixed.push_back(v);
            }
            for (const std::uint64_t v : range(10, 70, 10)) {
                mixed.push_back(v);
            }
            const Items twenty = itemsOf(mixed);
            ASSERT_EQ(twenty.size(), 20u);
            Told told;
            const Range add(twenty.begin(), twenty.end());
            EXPECT_EQ(static_cast<const Base<5> &>(add).insert(vector, &told.callback), (Definition::Counts{20, 3}));
            // Sorting first keeps the check free of the order in which the callback was told.
            std::sort(told.values.begin(), told.values.end());
            EXPECT_EQ(told.values, (Values{15, 25, 35}));
            // Room is made for 10 held plus 20 given items before it is known that only 3 are new,
            // hence at least 30 slots for 13 items.
            EXPECT_GE(vector.capacity(), 30u);
            EXPECT_EQ(vector.size(), 13u);

            const Items twice = itemsOf({77, 77});
            const Range dup(twice.begin(), twice.end());
            // The second 77 finds the first one already taken, so two items are given and one is
            // added.
            EXPECT_EQ(static_cast<const Base<5> &>(dup).insert(vector, nullptr), (Definition::Counts{2, 1}));

            const Items hundred = itemsOf(range(1, 100));
            Form<6> index(ms, hundred.data(), hundred.data() + hundred.size());
            Told none;
            const Range again(hundred.begin(), hundred.end());
            EXPECT_EQ(static_cast<const Base<6> &>(again).insert(index, &none.callback), (Definition::Counts{100, 0}));
            EXPECT_TRUE(none.values.empty());
            EXPECT_EQ(index.size(), 100u);
            const Items twice_new = itemsOf({500, 500});
            const Range dup_new(twice_new.begin(), twice_new.end());
            EXPECT_EQ(static_cast<const Base<6> &>(dup_new).insert(index, nullptr), (Definition::Counts{2, 1}));
            EXPECT_EQ(index.size(), 101u);

            const Items some_absent = itemsOf({5, 6, 1000, 2000, 15});
            // One range is used on both forms. The vector has only 15 of these values, while the
            // b-index, holding 1 to 100 and 500, has 5, 6 and 15, which takes it from 101 items to
            // 98.
            const Range erase(some_absent.begin(), some_absent.end());
            Told gone_vector;
            EXPECT_EQ(static_cast<const Base<5> &>(erase).erase(vector, &gone_vector.callback), 1u);
            EXPECT_EQ(gone_vector.values, Values{15});
            Told gone_index;
            EXPECT_EQ(static_cast<const Base<6> &>(erase).erase(index, &gone_index.callback), 3u);
            std::sort(gone_index.values.begin(), gone_index.values.end());
            EXPECT_EQ(gone_index.values, (Values{5, 6, 15}));
            EXPECT_EQ(index.size(), 98u);
            // Both forms are still in scope when the live bytes are read, so their memory has to
            // be given back by hand before that check.
            vector.destroy();
            index.destroy();
            EXPECT_EQ(tm.allocator().liveBytes(), 0u);
        }

    }

}
