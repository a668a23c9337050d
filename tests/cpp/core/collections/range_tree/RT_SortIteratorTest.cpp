/*
 * Tests an iterator that hands out a range tree's objects in key order, either direction,
 * optionally restricted by a filter or layered over another sort whose order then breaks ties.
 * Expected sequences come from model(), which sorts plain pairs, or are written out where sorts
 * are nested. The fixture opens one small index with ties and null objects, and read() turns
 * serialized bytes back into a sort. Storage, refusal of bad bytes, signatures and going on after
 * the tree changed under a detached sort are covered too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <core/collections/full_text/FT_Serialization.hpp>
#include <core/collections/range_tree/RT_Serialization.hpp>
#include <core/collections/range_tree/RT_SortIterator.hpp>
#include <core/collections/range_tree/RangeIteratorFactory.hpp>
#include <core/exception/Exceptions.hpp>
#include <testing/ExpectError.hpp>

#include "RangeQueryTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;
        using Index = TestIndex<std::int64_t>;
        using Sort = RT_SortIterator<std::int64_t>;
        using Filter = std::unique_ptr<FT_Iterator<UniqueAddress>>;

        // An empty list still gives a filter, one that matches nothing. That differs from
        // constructing a sort without a filter argument, which walks the whole index.
        Filter only(const Keys &objects)
        {
            std::vector<UniqueAddress> addresses;
            for (const std::uint64_t object : objects) {
                addresses.push_back(ua(object));
            }
            return std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(addresses.data(),
                                                                        addresses.data() + addresses.size(), -1, false);
        }

        // Ties and signed keys across blocks of three; objects 90 and 91 have no key.
        KeyedObjects<std::int64_t> pairs()
        {
            // In ascending order this reads 13 | 12 | 11 18 | 15 16 | 10 14 17 | 19, with bars
            // between the keys -8, -1, 0, 3, 5 and 12.
            return {{5, 14}, {-1, 12}, {0, 11}, {5, 10}, {5, 17}, {3, 16}, {-8, 13}, {3, 15}, {12, 19}, {0, 18}};
        }

        // The order a sort must give, from the model: keys in the direction, ties by address in
        // the direction, null objects (descending addresses) before or after.
        Keys model(const KeyedObjects<std::int64_t> &keyed, const Keys &nulls, bool ascending, bool null_first,
                   const std::set<std::uint64_t> *filter = nullptr)
        {
            auto sorted = keyed;
            std::sort(sorted.begin(), sorted.end());
            // Pairs sort by key and then by object, so reversing the whole list turns the ties
            // around along with the keys.
            if (!ascending) {
                std::reverse(sorted.begin(), sorted.end());
            }
            Keys order;
            for (const auto &[key, object] : sorted) {
                if (!filter || filter->count(object)) {
                    order.push_back(object);
                }
            }
            Keys null_order;
            // The nulls must be passed in ascending order, since walking them backwards is what
            // makes them descend: {90, 91} gives 91, 90 in both directions.
            for (auto it = nulls.rbegin(); it != nulls.rend(); ++it) {
                if (!filter || filter->count(*it)) {
                    null_order.push_back(*it);
                }
            }
            // null_first speaks of the ascending order, and a descending sort turns it over. Nulls
            // therefore lead when ascending with null_first true or descending with it false, and
            // trail in the other two cases.
            order.insert(null_first == ascending ? order.begin() : order.end(), null_order.begin(), null_order.end());
            return order;
        }

        struct SortTest : IndexTest<std::int64_t>
        {
            void SetUp() override
            {
                IndexTest::SetUp();
                open(3, pairs(), Keys{90, 91});
            }

            // The reader advances position, and the check that it reached the end catches a form
            // that leaves bytes unread. When the bytes are refused the exception passes straight
            // through, before that check.
            std::unique_ptr<SortedIterator> read(const Bytes &bytes)
            {
                auto position = bytes.cbegin();
                auto result = deserializeSortedIterator(snapshot, position, bytes.cend());
                EXPECT_TRUE(position == bytes.cend());
                return result;
            }
        };
    }

    TEST_F(SortTest, SortsByKeyThenAddressWithTheNullsOnTheirSide)
    {
        for (const bool ascending : {true, false}) {
            for (const bool null_first : {true, false}) {
                SCOPED_TRACE(std::string(ascending ? "ascending" : "descending") + (null_first ? ", nulls first" : ""));
                Sort all(index->index(), index->holder(), ascending, null_first);
                EXPECT_EQ(walkNext(all), model(pairs(), {90, 91}, ascending, null_first));
                // Object 99 is not in the index and must simply not appear. Ascending with nulls
                // first, this filter gives 91, 12, 18, 10, 17.
                const std::set<std::uint64_t> some{10, 12, 17, 18, 91, 99};
                Sort filtered(index->index(), index->holder(), only({10, 12, 17, 18, 91, 99}), ascending, null_first);
                EXPECT_EQ(walkNext(filtered), model(pairs(), {90, 91}, ascending, null_first, &some));
                const std::set<std::uint64_t> fewer{17, 18, 90};
                // The filter passed in replaces the sort's own instead of being combined with it:
                // 90 is not among the first filter's objects and still comes out. begin(), in
                // contrast, starts over with the original filter.
                EXPECT_EQ(walkNext(*filtered.beginSorted(only({17, 18, 90}))),
                          model(pairs(), {90, 91}, ascending, null_first, &fewer))
                    << "restricted to the filter given";
                EXPECT_EQ(walkNext(*filtered.begin()), model(pairs(), {90, 91}, ascending, null_first, &some));
            }
        }
        Sort empty(index->index(), index->holder(), only({}), true, true);
        EXPECT_TRUE(empty.isEnd()) << "an empty filter gives nothing, not even the nulls";
        // A null filter pointer passed explicitly stands for an empty query, not for a missing
        // restriction, so nothing comes out.
        Sort none(index->index(), index->holder(), Filter(), true, true);
        EXPECT_TRUE(none.isEnd());
        EXPECT_TRUE(none.begin()->isEnd()) << "a sort of an empty query stays empty";
        // With no keys at all the null objects still come out, highest address first.
        const Index nulls_only(memspace(), 3, {}, Keys{4, 8});
        EXPECT_EQ(walkNext(*std::make_unique<Sort>(nulls_only.index(), nulls_only.holder(), false, true)), (Keys{8, 4}));
        EXPECT_TRUE(Sort(index->index(), SharedPtrWrapper<std::int64_t>(), true, true).isEnd()) << "no tree";
    }

    // A over a query sorted by B: A's key first, then B's order within each run of equal A keys,
    // A's null objects one run in B's order; members B lacks follow their run.
    TEST_F(SortTest, ANestedSortBreaksTiesByTheEarlierOrder)
    {
        // B keys: 10 -> 3, 14 -> 1, 17 -> 2, 11 -> 5, 18 -> 4; 90 -> 1, 91 -> none (B's null)
        const Index b(memspace(), 2, {{3, 10}, {1, 14}, {2, 17}, {5, 11}, {4, 18}, {1, 90}}, Keys{91});
        for (const bool b_ascending : {true, false}) {
            for (const bool ascending : {true, false}) {
                SCOPED_TRACE(std::to_string(b_ascending) + std::to_string(ascending));
                // B's nulls go last when it ascends and first when it descends, which puts 91
                // after 90 or before it within A's null run.
                auto inner = std::make_unique<Sort>(b.index(), b.holder(), b_ascending, false);
                Sort outer(index->index(), index->holder(), std::move(inner), ascending, true);
                // A's runs: 0 -> {11, 18}, 5 -> {10, 14, 17}; nulls {90, 91} first when ascending
                const Keys zero = b_ascending ? Keys{18, 11} : Keys{11, 18};
                const Keys five = b_ascending ? Keys{14, 17, 10} : Keys{10, 17, 14};
                const Keys nulls = b_ascending ? Keys{90, 91} : Keys{91, 90};
                Keys expected;
                const auto add = [&](const Keys &keys) { expected.insert(expected.end(), keys.begin(), keys.end()); };
                if (ascending) {
                    add(nulls);
                    // B knows neither 12 nor 13, nor 15 and 16 below, so its direction has no
                    // effect on them. They follow A's direction, by key and then by address.
                    add({13, 12});
                    add(zero);
                    add({15, 16});
                    add(five);
                    add({19});
                } else {
                    add({19});
                    add(five);
                    add({16, 15});
                    add(zero);
                    add({12, 13});
                    add(nulls);
                }
                EXPECT_EQ(walkNext(outer), expected);
                // beginSorted with no filter restarts the sort and keeps the nested order;
                // begin(), checked next, falls back to addresses for ties.
                EXPECT_EQ(walkNext(*outer.beginSorted(nullptr)), expected);
                if (ascending) {
                    EXPECT_EQ(walkNext(*outer.begin()), model(pairs(), {90, 91}, true, true))
                        << "begin leaves the nested sort out";
                }
            }
        }
        // B holds only some members of a run: 15 of {15, 16}, 10 of {10, 14, 17}
        const Index partial(memspace(), 2, {{7, 15}, {7, 10}});
        for (const bool ascending : {true, false}) {
            Sort outer(index->index(), index->holder(),
                       std::make_unique<Sort>(partial.index(), partial.holder(), true, true), ascending, false);
            const Keys got = walkNext(outer);
            // In the run of key 5, B supplies 10 first and the members it lacks follow by address
            // in the outer direction: 14, 17 ascending and 17, 14 descending. The nulls, unknown
            // to B as well, come as 90, 91 or 91, 90 by the same rule.
            const Keys expected = ascending ? Keys{13, 12, 11, 18, 15, 16, 10, 14, 17, 19, 90, 91}
                                            : Keys{91, 90, 19, 10, 17, 14, 15, 16, 18, 11, 12, 13};
            EXPECT_EQ(got, expected) << "every object once, those B lacks after their run";
        }
    }

    TEST_F(SortTest, StoredSortsReadBack)
    {
        // Keys from 0 inclusive to 5 exclusive, so the objects with keys 0 and 3 match: 11, 18, 15
        // and 16. The nulls are not among them, as the walk at the end of this test confirms.
        const auto ft = RangeIteratorFactory<std::int64_t>(index->index(), index->holder(),
                                                           {std::int64_t(0), true, std::int64_t(5), false}, true)
                            .createFTIterator();
        std::vector<std::unique_ptr<SortedIterator>> sorts;
        sorts.push_back(std::make_unique<Sort>(index->index(), index->holder(), false, true));
        sorts.push_back(std::make_unique<Sort>(index->index(), index->holder(), only({10, 11, 91}), true, false));
        sorts.push_back(std::make_unique<Sort>(index->index(), index->holder(), ft->beginTyped(-1), true, true));
        sorts.push_back(std::make_unique<Sort>(index->index(), index->holder(), Filter(), true, true));
        sorts.push_back(std::make_unique<Sort>(index->index(), index->holder(),
                                               std::make_unique<Sort>(index->index(), index->holder(),
                                                                      only({10, 14, 17}), false, false),
                                               true, true));
        for (const auto &sort : sorts) {
            const Bytes bytes = bytesOf(*sort);
            SCOPED_TRACE(::testing::PrintToString(bytes));
            // A 2-byte type code comes first and 8-byte fields follow at 2, 10 and 18. These
            // offsets are not multiples of 8, hence the unaligned loads.
            EXPECT_EQ(loadUnaligned<std::uint16_t>(bytes.data(), 0), 1u);
            EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes.data(), 2), 4u);
            EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes.data(), 10), 10u);
            EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes.data(), 18), FILE_UUID);
            const auto restored = read(bytes);
            EXPECT_EQ(bytesOf(*restored), bytes);
            // beginSorted is the right counterpart here because begin() would drop the nested sort
            // of the last case, and the two walks would then differ in their ties.
            EXPECT_EQ(walkNext(*restored), walkNext(*sort->beginSorted(nullptr)));
        }
        EXPECT_EQ(bytesOf(*sorts[0]).size(), 38u);
        EXPECT_EQ(walkNext(*read(bytesOf(*sorts[2]))), (Keys{11, 18, 15, 16}))
            << "a sort over a range query";
        EXPECT_TRUE(read(bytesOf(*sorts[3]))->isEnd());
    }

    TEST_F(SortTest, StoredSortsThatAreCutOrOfAnotherKindAreRefused)
    {
        const Sort nested(index->index(), index->holder(),
                          std::make_unique<Sort>(index->index(), index->holder(), only({10}), false, false), true, true);
        const Bytes good = bytesOf(nested);
        // Makes a copy of the good bytes with one byte changed, so each refusal below has a single
        // cause. Offset 37 is where the nested sort begins, with a type code of its own.
        const auto with = [&](std::size_t at, std::uint8_t value) { return withByte(good, at, value); };
        for (const Refusal &c : std::vector<Refusal>{{with(0, 2), "Unsupported SortedIterator type: 2"},
                                               {with(10, 9), "Key type mismatch: 9"},
                                               {with(2, 9), "RT_SortIterator unsupported key type ID: 9"},
                                               {with(37, 2), "Unsupported SortedIterator type: 2"}}) {
            SCOPED_TRACE(c.message);
            expectError<InternalException>([&] { read(c.bytes); }, c.message);
        }
        // Each proper prefix, from no bytes up to all but the last, must be refused for want of
        // bytes.
        for (std::size_t length = 0; length < good.size(); ++length) {
            SCOPED_TRACE(length);
            expectError<InternalException>([&] { read(Bytes(good.begin(), good.begin() + length)); },
                                           "Not enough bytes to read");
        }
        // Calls the typed reader directly, past the dispatch that picks a reader by the stored key
        // type. It starts at offset 2 because that dispatch would already have consumed the type
        // code.
        const auto typed = [&](const Bytes &bytes) {
            auto position = bytes.cbegin() + 2;
            deserializeRT_SortIterator<std::uint64_t>(snapshot, position, bytes.cend());
        };
        expectError<InputException>([&] { typed(good); }, "Deserialize: invalid key type");
        // With 8 as its key type the form gets past the unsigned reader's key check, so the
        // changed value type at offset 10 is what is refused.
        Bytes unsigned_key = with(2, 8);
        unsigned_key[10] = 9;
        expectError<InputException>([&] { typed(unsigned_key); }, "Deserialize: invalid value type");
        // nested sorts nest only so deep
        Bytes deep;
        // Each 37-byte piece promises a nested sort right after it. The bytes stop after the last
        // piece, yet the error is about depth, so the limit is checked before the next level is
        // read.
        for (std::size_t i = 0; i < FT_MAX_NESTING + 1; ++i) {
            deep.insert(deep.end(), good.begin(), good.begin() + 37);
        }
        expectError<InternalException>([&] { read(deep); }, "Query nesting too deep");
    }

    TEST_F(SortTest, SignaturesAreThoseOfWhatIsSorted)
    {
        const auto filter = only({10, 11});
        // The sort gets an iterator of its own from beginTyped, which leaves filter available for
        // the comparisons below.
        const Sort filtered(index->index(), index->holder(), filter->beginTyped(-1), true, true);
        EXPECT_EQ(signatureOf(filtered), signatureOf(*filter));
        const Sort all(index->index(), index->holder(), false, false);
        const Sort other_way(index->index(), index->holder(), true, true);
        // Direction and placement of nulls do not enter the signature or the comparison: both
        // sorts cover the same objects and compare as 0.0. Against an iterator of another kind the
        // result is 1.0, even when that is the very filter being sorted.
        EXPECT_EQ(signatureOf(all), signatureOf(other_way));
        EXPECT_EQ(all.compareTo(other_way), 0.0);
        EXPECT_EQ(filtered.compareTo(Sort(index->index(), index->holder(), only({10, 11}), false, true)), 0.0);
        EXPECT_EQ(filtered.compareTo(*filter), 1.0);
        EXPECT_EQ(filtered.find(filtered.getUID()), &filtered);
    }

    // Detached mid-way, changed under it (blocks split and freed), a sort hands out the item it
    // stood on and goes on in its order after that item, each object once.
    TEST_F(SortTest, ADetachedSortGoesOnInItsOrder)
    {
        for (const bool ascending : {true, false}) {
            SCOPED_TRACE(ascending);
            Index tree(memspace(), 3, {});
            KeyedObjects<std::int64_t> keyed;
            for (std::int64_t key = 0; key < 30; ++key) {
                // Two objects share each key from 0 to 14. As 7 and 30 have no common factor, the
                // objects are 30 different ones, and ties do not arrive in address order: steps 4
                // and 5 give key 2 the objects 528 and 505.
                keyed.emplace_back(key / 2, static_cast<std::uint64_t>(500 + (key * 7) % 30));
            }
            tree.change(keyed, {}, {1, 2}, {});
            Sort sort(tree.index(), tree.holder(), ascending, false);
            Keys seen;
            // Eight steps leave the sort on its ninth item. Ascending, that item has key 4;
            // descending, the nulls 2 and 1 and six keyed objects have gone by and it has key 11.
            for (int i = 0; i < 8; ++i) {
                std::uint64_t object = 0;
                sort.next(&object);
                seen.push_back(object);
            }
            sort.detach();
            KeyedObjects<std::int64_t> added, erased;
            for (std::int64_t key = 0; key < 15; ++key) {
                added.emplace_back(key, 700 + static_cast<std::uint64_t>(key));
            }
            // Elements 12 to 17 carry the keys 6, 7 and 8. Neither direction stands on one of
            // these, so the current item survives the change and can be found in the new order.
            erased.assign(keyed.begin() + 12, keyed.begin() + 18);
            tree.change(added, erased, {}, {2});
            expectLayout(tree.tree());
            while (!sort.isEnd()) {
                std::uint64_t object = 0;
                sort.next(&object);
                seen.push_back(object);
            }
            // the item it stood on, then what the model gives now after that item
            auto now = keyed;
            now.erase(now.begin() + 12, now.begin() + 18);
            now.insert(now.end(), added.begin(), added.end());
            Keys rest = model(now, {1}, ascending, false);
            // seen[8] is the first item handed out after the change, the one the sort stood on
            // when detached. Its place in the model's new order decides what may still follow;
            // additions that sort before it must not appear.
            const std::size_t at = static_cast<std::size_t>(std::find(rest.begin(), rest.end(), seen[8]) - rest.begin());
            ASSERT_LT(at, rest.size());
            Keys expected(seen.begin(), seen.begin() + 9);
            expected.insert(expected.end(), rest.begin() + static_cast<std::ptrdiff_t>(at) + 1, rest.end());
            EXPECT_EQ(seen, expected);
        }
    }

}
