/*
 * Exercises a range tree of (key, address) pairs and null objects against plain std::set models.
 * Small helpers build items and read trees back; a randomly drawn Query computes from the model
 * what a range or a sort must yield, and Live carries iterators over a change by detaching them
 * before it and resuming them after it. The fixed tests pin the stored root, the splitting and
 * dropping of ranges, callbacks, walks, refusal of bad roots and the freeing of storage. The last
 * test combines these pieces in seeded random rounds, where the model must be updated in the same
 * order as the builder's flush applies its changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <core/collections/range_tree/RT_SortIterator.hpp>
#include <core/collections/range_tree/RangeIteratorFactory.hpp>
#include <core/collections/range_tree/RangeTree.hpp>
#include <core/collections/range_tree/RangeTreeBuilder.hpp>
#include <core/exception/Exceptions.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "RangeQueryTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;
        using Tree = RangeTree<std::int64_t>;
        using Item = Tree::item_t;
        using Builder = RangeTreeBuilder<std::int64_t>;

        // Object addresses follow from keys unless given.
        Item pair(std::int64_t key, std::uint64_t address = 0)
        {
            // Address 0 is the mark for "derive it", so a test cannot ask for a real address 0
            // here. Key -3 gives 997 and key 40 gives 1040, the values the expectations below
            // spell out.
            return Item{key, ua(address != 0 ? address : std::uint64_t(1000 + key))};
        }

        // Keeps the order and the duplicates of the given keys, so a test can hand over unsorted
        // or repeating batches on purpose.
        std::vector<Item> pairs(const std::vector<std::int64_t> &keys)
        {
            std::vector<Item> items;
            for (const std::int64_t key : keys) {
                items.push_back(pair(key));
            }
            return items;
        }

        // The first key of each range in tree order, which shows where the ranges begin without
        // looking at the rest of their pairs.
        std::vector<std::int64_t> entryKeys(const Tree &tree)
        {
            std::vector<std::int64_t> keys;
            for (const auto &entry : entriesOf(tree)) {
                keys.push_back(entry.first);
            }
            return keys;
        }

        // A bound's key, copied out of the packed pair.
        std::int64_t keyOf(const std::optional<Item> &bound)
        {
            // The bound is dereferenced unchecked, so callers must ask only for a bound that
            // exists. The local copy gives the expectation macros a plain integer, as they take
            // their arguments by reference and a packed field cannot be bound to one.
            const std::int64_t key = bound->m_key;
            return key;
        }

        // What the callbacks heard, in order: "+address" and "-address".
        struct Heard
        {
            std::vector<std::string> events;
            // Both callbacks capture this, so a Heard must stay where it was built: a copied or
            // moved one would still push into the events of the first.
            Tree::callback_t added = [this](UniqueAddress a) { events.push_back("+" + std::to_string(a.getValue())); };
            Tree::callback_t erased = [this](UniqueAddress a) { events.push_back("-" + std::to_string(a.getValue())); };
        };

        using RangeTreeTest = FilePrefixTest;

        using Model = Pairs<std::int64_t>;
        using Range = RT_Range<std::int64_t>;

        // A range and a sort over the tree, drawn at random.
        struct Query
        {
            // An unset bound leaves that side of the range open. null_first names the end at which
            // the nulls sit in ascending order, and a descending sort turns that around with the
            // keys.
            Range range;
            bool null_first;
            bool ascending;

            static Query draw(std::mt19937 &random)
            {
                // One draw in four leaves the side open, the others give -22 to 22. The random
                // model's keys run from -20 to 20, so a bound can also fall just outside them.
                // Both bounds are drawn independently, so the minimum may exceed the maximum.
                const auto bound = [&random]() -> std::optional<std::int64_t> {
                    if (random() % 4 == 0) {
                        return std::nullopt;
                    }
                    return static_cast<std::int64_t>(random() % 45) - 22;
                };
                // Each draw is its own statement, which fixes the order in which the generator is
                // consumed; a seed therefore gives the same queries again.
                Query query;
                query.range.m_min = bound();
                query.range.m_min_inclusive = random() % 2 == 0;
                query.range.m_max = bound();
                query.range.m_max_inclusive = random() % 2 == 0;
                query.null_first = random() % 2 == 0;
                query.ascending = random() % 2 == 0;
                return query;
            }

            // Nulls lie beyond one end of the keys, so a range reaches them only when it is open
            // on that end: with null_first that takes a missing minimum, otherwise a missing
            // maximum.
            bool takesNulls() const { return null_first ? !range.m_min : !range.m_max; }

            // The objects of the range, a pair or null entry each, ascending.
            Keys objects(const Model &model, const Objects &nulls) const
            {
                // An object is listed once per pair and once more as a null: pairs (1, 5) and (3,
                // 5) with a null 5 give 5, 5, 5 for an open range. The final sort is needed by
                // std::includes and by the comparisons with sorted results.
                Keys objects;
                for (const auto &[key, object] : model) {
                    if (range.contains(key)) {
                        objects.push_back(object);
                    }
                }
                if (takesNulls()) {
                    objects.insert(objects.end(), nulls.begin(), nulls.end());
                }
                std::sort(objects.begin(), objects.end());
                return objects;
            }

            // Every object in the sort's order: keys, ties by address, in its direction; the
            // null objects by descending address before or after.
            Keys inOrder(const Model &model, const Objects &nulls) const
            {
                Keys order;
                for (const auto &entry : model) {
                    order.push_back(entry.second);
                }
                if (!ascending) {
                    std::reverse(order.begin(), order.end());
                }
                // The nulls go in front when both flags agree. With pairs (1, 5), (2, 3), nulls 7,
                // 9 and null_first set, ascending gives 9, 7, 5, 3 and descending gives 3, 5, 9,
                // 7. The reverse iterators keep the nulls descending by address in both
                // directions.
                order.insert(null_first == ascending ? order.begin() : order.end(), nulls.rbegin(), nulls.rend());
                return order;
            }
        };

        // The iterators of a query started on the tree before a change, detached across it.
        struct Live
        {
            Query query;
            Model model;
            Objects nulls;
            std::unique_ptr<FT_IteratorBase> base, ft, sort;
            Keys base_seen, ft_seen, sort_seen;

            // The model and the nulls are copied, because the caller changes its own sets before
            // finish() compares the state before the flush with the one after it.
            Live(Tree &tree, const Query &q, const Model &m, const Objects &n, std::mt19937 &random)
                : query(q), model(m), nulls(n)
            {
                const mptr index(tree.getMemspace(), tree.getAddress());
                const SharedPtrWrapper<std::int64_t> holder(std::shared_ptr<void>(), &tree);
                const RangeIteratorFactory<std::int64_t> factory(index, holder, q.range, q.null_first);
                base = factory.createBaseIterator();
                ft = factory.createFTIterator();
                sort = std::make_unique<RT_SortIterator<std::int64_t>>(index, holder, q.ascending, q.null_first);
                // Each iterator is asked for 0 to 7 items of its own, so the three are detached at
                // different places, including before their first item.
                take(*base, base_seen, random() % 8);
                take(*ft, ft_seen, random() % 8);
                take(*sort, sort_seen, random() % 8);
                // Detaching has to come before the caller's flush, since that may split, rewrite
                // or drop the blocks the iterators stand on.
                base->detach();
                ft->detach();
                sort->detach();
            }

            // The rest after the change: every object of a pair or null entry that stayed, none
            // that was in neither state, nothing twice; the joinable form by descending address,
            // each object counted once; the sort, after the item it stood on, in the order the
            // tree now gives.
            void finish(const Model &now, const Objects &now_nulls)
            {
                // kept becomes what is in both states, either what is in at least one. With (1,
                // 5), (2, 6) before and (2, 6), (3, 7) now, kept is (2, 6) and either holds all
                // three. A pair erased and inserted again in one flush counts as kept.
                Model kept, either(model);
                std::set_intersection(model.begin(), model.end(), now.begin(), now.end(),
                                      std::inserter(kept, kept.begin()));
                either.insert(now.begin(), now.end());
                Objects kept_nulls, either_nulls(nulls);
                std::set_intersection(nulls.begin(), nulls.end(), now_nulls.begin(), now_nulls.end(),
                                      std::inserter(kept_nulls, kept_nulls.begin()));
                either_nulls.insert(now_nulls.begin(), now_nulls.end());
                // These are the lower and upper limits for a resumed walk. An object that came or
                // went during the flush may appear or not, depending on where the iterator stood,
                // so only the limits can be checked and not an exact list.
                const Keys least = query.objects(kept, kept_nulls);
                const Keys most = query.objects(either, either_nulls);
                // the joinable form counts objects, not their copies under several keys
                const auto distinct = [](Keys keys) {
                    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
                    return keys;
                };
                // seen is taken by value because the rest is appended to it, while ft_seen is
                // still needed unchanged further down. With copies false, repeats are collapsed on
                // all three sides before comparing.
                const auto expectBetween = [&](const char *which, Keys seen, const Keys &rest, bool copies) {
                    SCOPED_TRACE(std::string(which) + ": " + ::testing::PrintToString(seen) + " before the detach, " +
                                 ::testing::PrintToString(rest) + " after");
                    seen.insert(seen.end(), rest.begin(), rest.end());
                    const Keys got = copies ? sorted(seen) : distinct(sorted(seen));
                    const Keys low = copies ? least : distinct(least);
                    const Keys high = copies ? most : distinct(most);
                    // std::includes counts repeats in sorted input: a low of 4, 4 is not covered
                    // by a single 4. In the check below, an object delivered more often than high
                    // holds it fails for the same reason.
                    EXPECT_TRUE(std::includes(got.begin(), got.end(), low.begin(), low.end()))
                        << "a kept object is missed: " << ::testing::PrintToString(got) << " lacks some of "
                        << ::testing::PrintToString(low);
                    EXPECT_TRUE(std::includes(high.begin(), high.end(), got.begin(), got.end()))
                        << "an object comes twice or from nowhere: " << ::testing::PrintToString(got);
                };
                expectBetween("plain", base_seen, walkNext(*base), true);
                const Keys ft_rest = walkNext(*ft);
                expectBetween("joinable", ft_seen, ft_rest, false);
                ft_seen.insert(ft_seen.end(), ft_rest.begin(), ft_rest.end());
                // Reading backwards turns the ascending check into a descending one. It runs over
                // both parts joined, so the step from the last item before the detach to the first
                // one after it is checked too.
                EXPECT_TRUE(std::is_sorted(ft_seen.rbegin(), ft_seen.rend())) << ::testing::PrintToString(ft_seen);
                const Keys rest = walkNext(*sort);
                const Keys order = query.inOrder(now, now_nulls);
                // The first item after the detach may be one the flush erased, so it is left out
                // and the others must be the tail of the new order. For an order of 9, 7, 5, 3 a
                // rest of 8, 5, 3 passes, as 5, 3 ends it. The empty check keeps size() - 1 from
                // wrapping, and the assertion keeps the tail's start inside the order.
                if (!rest.empty()) {
                    ASSERT_LE(rest.size() - 1, order.size());
                    EXPECT_TRUE(std::equal(rest.begin() + 1, rest.end(), order.end() - (rest.size() - 1)))
                        << ::testing::PrintToString(rest) << " does not end " << ::testing::PrintToString(order);
                }
            }
        };

        // Both range iterators and a sort against the model.
        void expectQueries(Tree &tree, const Model &model, const Objects &nulls, const Query &query)
        {
            const mptr index(tree.getMemspace(), tree.getAddress());
            const SharedPtrWrapper<std::int64_t> holder(std::shared_ptr<void>(), &tree);
            const RangeIteratorFactory<std::int64_t> factory(index, holder, query.range, query.null_first);
            const Keys objects = query.objects(model, nulls);
            // The plain iterator is compared after sorting, so its order is left open. The
            // joinable one must come out descending by itself, which is why it is reversed rather
            // than sorted.
            EXPECT_EQ(sorted(walkNext(*factory.createBaseIterator())), objects);
            const Keys joined = walkNext(*factory.createFTIterator());
            EXPECT_EQ(Keys(joined.rbegin(), joined.rend()), objects);
            // The sort is built without the range, so it is held against every object in the model
            // and not against the query's objects.
            RT_SortIterator<std::int64_t> sort(index, holder, query.ascending, query.null_first);
            EXPECT_EQ(walkNext(sort), query.inOrder(model, nulls));
        }
    }

    TEST_F(RangeTreeTest, KeepsItsRootPairsAndNullsAcrossCommitAndReopen)
    {
        Address address;
        {
            Tree tree(memspace(), 262144);
            address = tree.getAddress();
            const v_object<o_range_tree> root(mptr(memspace(), address));
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(root.getData());
            // Reading at raw offsets pins the stored form itself: a field that moved would still
            // read back well through the tree, but not here. Offset 2 holds the maximum block size
            // passed to the constructor.
            EXPECT_EQ(loadUnaligned<std::uint16_t>(bytes, 0), 0);
            EXPECT_EQ(loadUnaligned<std::uint32_t>(bytes, 2), 262144u);
            EXPECT_NE(loadUnaligned<std::uint64_t>(bytes, 6), 0u);
            EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes, 14), 0u) << "no null block before the first null";
            EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes, 22), 0u);

            auto batch = pairs({5, -3, 40, 7});
            EXPECT_EQ(tree.bulkInsert(batch.begin(), batch.end()), 4u);
            std::vector<UniqueAddress> nulls{ua(9), ua(2)};
            EXPECT_EQ(tree.bulkInsertNull(nulls.begin(), nulls.end()), 2u);
            EXPECT_NE(root->getNullBlock(), 0u);
            EXPECT_EQ(tree.size(), 6u);
        }
        commit();
        // The reader is opened between the first commit and the later insert and stays open over
        // the writer's reopen, so its view can be compared before and after the refresh.
        auto reading = reader();
        {
            Tree tree(mptr(memspace(), address));
            auto more = pairs({8});
            tree.bulkInsert(more.begin(), more.end());
        }
        // The insert of key 8 above was not committed, so dropping the file loses it and the tree
        // is back at four pairs and two nulls. The same key is then inserted again and committed,
        // which makes five pairs and a size of 7.
        reopen();
        {
            const Tree tree(mptr(memspace(), address));
            EXPECT_EQ(pairsOf(tree), (Pairs<std::int64_t>{{-3, 997}, {5, 1005}, {7, 1007}, {40, 1040}}))
                << "what was not committed is lost";
            EXPECT_EQ(nullsOf(tree), (Objects{2, 9}));
            EXPECT_EQ(tree.size(), 6u);
            Tree writer(mptr(memspace(), address));
            auto more = pairs({8});
            writer.bulkInsert(more.begin(), more.end());
        }
        commit();
        reading->refresh();
        const Tree seen(mptr(reading->memspace(), address));
        EXPECT_EQ(pairsOf(seen).size(), 5u) << "a reader sees the new commit after its refresh";
        EXPECT_EQ(seen.size(), 7u);
    }

    TEST_F(RangeTreeTest, RangesFormAndGoAsBatchesArrive)
    {
        struct Step
        {
            // One batch: its keys are erased when set and inserted otherwise.
            bool erase;
            std::vector<std::int64_t> keys;
        };
        struct Case
        {
            const char *name;
            std::uint32_t max;
            std::vector<Step> steps;
            // The first keys of the ranges expected at the end; the field after it lists the keys
            // of all pairs.
            std::vector<std::int64_t> entries;
            std::vector<std::int64_t> keys;
        };
        // With a maximum of 2, keys 10, 11, 20, 21 form two full ranges; 12 belongs to the first,
        // which splits into 10 and 11, 12, so the entries are 10, 11, 20. In the full last range
        // 10, 30 a 20 leaves 10, 20 and 30. Absent keys such as 5 or 99 are put into erase batches
        // to show that they change nothing.
        const std::vector<Case> cases = {
            {"one range at the first batch's smallest pair", 8, {{false, {5, 3, 9}}}, {3}, {3, 5, 9}},
            {"a single range takes smaller pairs", 8, {{false, {10, 20}}, {false, {5}}}, {5}, {5, 10, 20}},
            {"below two ranges a new first range", 2, {{false, {10, 11, 20}}, {false, {1, 2}}}, {1, 10, 20},
             {1, 2, 10, 11, 20}},
            {"ascending pairs fill ranges", 2, {{false, {1, 2, 3, 4, 5}}}, {1, 3, 5}, {1, 2, 3, 4, 5}},
            {"a full range that is not the last splits", 2, {{false, {10, 11, 20, 21}}, {false, {12}}},
             {10, 11, 20}, {10, 11, 12, 20, 21}},
            {"a full last range splits for a pair inside it", 2, {{false, {10, 30}}, {false, {20}}}, {10, 30},
             {10, 20, 30}},
            {"a pair below every range is erased from the first", 2, {{false, {10, 12, 20, 21}}, {true, {5, 12}}},
             {10, 20}, {10, 20, 21}},
            {"erasing a range's last pair drops it", 2, {{false, {10, 11, 20}}, {true, {20, 99}}}, {10}, {10, 11}},
            {"erasing every pair drops every range", 2, {{false, {1, 2, 3}}, {true, {3, 2, 1}}}, {}, {}},
            {"an erase after the last range goes stops", 2, {{false, {1, 2, 3}}, {true, {1, 2, 3, 4, 5}}}, {}, {}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Tree tree(memspace(), c.max);
            for (const Step &step : c.steps) {
                auto batch = pairs(step.keys);
                if (step.erase) {
                    tree.bulkErase(batch.begin(), batch.end());
                } else {
                    tree.bulkInsert(batch.begin(), batch.end());
                }
                expectLayout(tree);
            }
            commit();
            // A second Tree opened at the address reads what was stored, so the result does not
            // rest on anything the first object holds in memory.
            const Tree stored(mptr(memspace(), tree.getAddress()));
            EXPECT_EQ(entryKeys(stored), c.entries);
            Pairs<std::int64_t> expected;
            for (const std::int64_t key : c.keys) {
                expected.emplace(key, 1000 + key);
            }
            EXPECT_EQ(pairsOf(stored), expected);
        }
    }

    TEST_F(RangeTreeTest, CallbacksAndCountFollowWhatChanges)
    {
        Tree tree(memspace(), 4);
        Heard heard;
        auto first = pairs({1, 2, 3});
        EXPECT_EQ(tree.bulkInsert(first.begin(), first.end(), &heard.added), 3u);
        heard.events.clear();
        // Only 4 is new: 3 and the doubled 2 are present already, so the count is 1 and a single
        // callback is heard.
        auto again = pairs({2, 2, 3, 4});
        EXPECT_EQ(tree.bulkInsert(again.begin(), again.end(), &heard.added), 1u) << "present pairs stay once";
        EXPECT_EQ(heard.events, (std::vector<std::string>{"+1004"}));
        auto absent = pairs({-8, 9});
        // Key 2 is present with address 1002. An erase must match key and address together, so (2,
        // 77) removes nothing.
        absent.push_back(pair(2, 77));
        EXPECT_EQ(tree.bulkErase(absent.begin(), absent.end(), &heard.erased), 0u);
        EXPECT_EQ(heard.events.size(), 1u);
        EXPECT_EQ(tree.size(), 4u);

        // a pair pending both ways ends up present, erased first
        Builder builder;
        builder.erase(pair(2));
        builder.insert(pair(2));
        builder.insertNull(ua(50));
        builder.flush(tree, &heard.added, &heard.erased);
        EXPECT_TRUE(builder.empty());
        // The flush erases before it inserts and handles pairs before the null, hence -1002,
        // +1002, +50 after the +1004 left from earlier. The size goes from 4 to 5 through the null
        // alone.
        EXPECT_EQ(heard.events, (std::vector<std::string>{"+1004", "-1002", "+1002", "+50"}));
        EXPECT_EQ(tree.size(), 5u);

        builder.eraseNull(ua(50));
        // Object 51 was not a null of this tree, so it must cause no callback; otherwise -50 would
        // not be the last event.
        builder.eraseNull(ua(51));
        builder.flush(tree, &heard.added, &heard.erased);
        EXPECT_EQ(heard.events.back(), "-50");
        ASSERT_TRUE(tree.getNullBlock().has_value()) << "an emptied null block stays";
        EXPECT_EQ(tree.getNullBlock()->size(), 0u);
        expectLayout(tree);
    }

    TEST_F(RangeTreeTest, WalksFindTheirFirstRange)
    {
        Tree tree(memspace(), 2);
        EXPECT_TRUE(tree.beginRange(true).isEnd());
        EXPECT_TRUE(tree.beginRange(false).isEnd());
        EXPECT_TRUE(tree.lowerBound(0).isEnd());
        auto batch = pairs({10, 11, 20, 21, 30});
        tree.bulkInsert(batch.begin(), batch.end());
        ASSERT_EQ(entryKeys(tree), (std::vector<std::int64_t>{10, 20, 30}));
        struct Case
        {
            std::int64_t key;
            std::int64_t lower;
        };
        // The ranges are 10, 11 then 20, 21 then 30. Key 20 finds the range at 10, because (20, 0)
        // sorts before the entry (20, 1020). Keys beyond either end give the first or the last
        // range instead of an end.
        for (const Case c : std::vector<Case>{{-100, 10}, {10, 10}, {19, 10}, {20, 10}, {21, 20}, {99, 30}}) {
            SCOPED_TRACE(c.key);
            // a probe of (key, 0): pairs of the key may begin in the range before
            auto range = tree.lowerBound(c.key);
            EXPECT_EQ(keyOf(range.getLowerBound()), c.lower);
        }
        auto ascending = tree.beginRange(true);
        EXPECT_TRUE(ascending.isFirst());
        // A range's upper bound is the first pair of the next one, so it reads 20 although the
        // largest key inside is 11.
        EXPECT_EQ(keyOf(ascending.getUpperBound()), 20);
        ascending.next();
        EXPECT_FALSE(ascending.isFirst());
        auto descending = tree.beginRange(false);
        EXPECT_EQ(keyOf(descending.getLowerBound()), 30);
        EXPECT_EQ(descending->size(), 1u);
        descending.next();
        descending.next();
        EXPECT_EQ(keyOf(descending.getLowerBound()), 10);
        descending.next();
        EXPECT_TRUE(descending.isEnd());
    }

    TEST_F(RangeTreeTest, UnsignedKeysCompareUnsigned)
    {
        RangeTree<std::uint64_t> tree(memspace(), 2);
        // As a signed number the largest value would be -1 and sort first. Compared unsigned, 1
        // and 2 fill the first range and the largest value starts the second.
        std::vector<BlockItemT<std::uint64_t>> batch{{~std::uint64_t(0), ua(1)}, {1, ua(2)}, {2, ua(3)}};
        tree.bulkInsert(batch.begin(), batch.end());
        EXPECT_EQ(entriesOf(tree).front().first, 1u);
        EXPECT_EQ(entriesOf(tree).back().first, ~std::uint64_t(0));
        expectLayout(tree);
    }

    TEST_F(RangeTreeTest, ADamagedRootIsRefused)
    {
        Tree tree(memspace(), 4);
        const Address address = tree.getAddress();
        auto batch = pairs({1, 2});
        tree.bulkInsert(batch.begin(), batch.end());
        // Writes into the stored root behind the tree's back. The type of the value decides how
        // many bytes are replaced, so callers spell it out to match the field.
        const auto patch = [&](std::size_t offset, auto value) {
            v_object<o_range_tree> root(mptr(memspace(), address));
            storeUnaligned(reinterpret_cast<std::uint8_t *>(root.modify()), offset, value);
        };
        patch(2, std::uint32_t(1));
        expectError<BadAddressException>([&] { const Tree opened(mptr(memspace(), address)); }, "Invalid address access");
        // The maximum of 4 is put back first, so the next refusal comes from the changed address
        // at offset 6 and not from the block size.
        patch(2, std::uint32_t(4));
        patch(6, std::uint64_t(address) + 3);
        expectError<BadAddressException>([&] { const Tree opened(mptr(memspace(), address)); }, "Invalid address access");
        expectError<BadAddressException>([&] { const Tree opened(mptr(memspace(), Address(address + 1))); },
                                         "Invalid address access");
    }

    TEST(RangeTreeSpaceTest, DestroyFreesEveryBlockAndACopyStandsAlone)
    {
        TestMemspace space(16, std::uint64_t(1) << 26, 7);
        // Measured before the tree exists, so the comparison after destroy() covers the root as
        // well as the blocks.
        const std::uint64_t before = space.allocator().liveBytes();
        std::optional<Tree> tree(std::in_place, space.memspace(), 3);
        std::vector<Item> batch;
        for (std::int64_t key = 0; key < 40; ++key) {
            // 7 and 40 share no factor, so this visits each key from 0 to 39 once in scrambled
            // order: 0, 7, 14, 21, 28, 35, 2 and so on.
            batch.push_back(pair(key * 7 % 40));
        }
        tree->bulkInsert(batch.begin(), batch.end());
        std::vector<UniqueAddress> nulls{ua(5)};
        tree->bulkInsertNull(nulls.begin(), nulls.end());
        // Forty pairs at three per block need at least 14 blocks; the check makes sure there are
        // many to free.
        ASSERT_GT(entriesOf(*tree).size(), 5u);

        TestMemspace other(16, std::uint64_t(1) << 26, 8);
        Tree copy(other.memspace(), *tree);
        // The copy lives in another memspace and is read only after the source is gone, so a block
        // still shared between the two would show up below.
        tree->destroy();
        tree.reset();
        EXPECT_EQ(space.allocator().liveBytes(), before) << "blocks, null block, index and root are freed";
        EXPECT_EQ(pairsOf(copy).size(), 40u);
        EXPECT_EQ(nullsOf(copy), (Objects{5}));
        EXPECT_EQ(copy.size(), 41u);
        expectLayout(copy);
    }

    // Batches of inserts and erases, with and without keys, against a set of pairs; after every
    // flush the tree must hold exactly the model's pairs in a valid layout, across reopens, and
    // range and sort queries must give the model's objects, also those detached across a flush.
    TEST_F(RangeTreeTest, FollowsAModelThroughBatchesAndReopens)
    {
        for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::mt19937 random(seed);
            // Gives maxima from 2 to 5 (seed 1 gives 3, seed 4 gives 2), small enough for a few
            // dozen pairs to split and drop ranges often.
            const std::uint32_t max = 2 + seed % 4;
            Address address;
            {
                const Tree tree(memspace(), max);
                address = tree.getAddress();
            }
            Pairs<std::int64_t> model;
            Objects nulls;
            // The net number of callbacks per object: one up for each that came, one down for each
            // that went.
            std::map<std::uint64_t, int> refs;
            Tree::callback_t added = [&](UniqueAddress a) { ++refs[a.getValue()]; };
            Tree::callback_t erased = [&](UniqueAddress a) { --refs[a.getValue()]; };
            for (int round = 0; round < 40; ++round) {
                // Each round opens the tree from its address, so nothing may depend on an object
                // kept from the round before.
                auto tree = std::make_unique<Tree>(mptr(memspace(), address));
                Builder builder;
                Pairs<std::int64_t> inserts, erases;
                Objects null_inserts, null_erases;
                const int count = 1 + static_cast<int>(random() % 12);
                for (int i = 0; i < count; ++i) {
                    const std::int64_t key = static_cast<std::int64_t>(random() % 41) - 20;
                    // Starts at 1 because pair() takes address 0 as a request to derive one.
                    // Thirty objects over 41 keys make it common for an object to stand under
                    // several keys.
                    const std::uint64_t object = 1 + random() % 30;
                    // Three of the six outcomes insert a pair and one erases one, so the tree
                    // tends to grow while erases still hit.
                    switch (random() % 6) {
                    case 0:
                        builder.erase(pair(key, object));
                        erases.emplace(key, object);
                        break;
                    case 1:
                        builder.insertNull(ua(object));
                        null_inserts.insert(object);
                        break;
                    case 2:
                        builder.eraseNull(ua(object));
                        null_erases.insert(object);
                        break;
                    default:
                        builder.insert(pair(key, object));
                        inserts.emplace(key, object);
                    }
                }
                std::optional<Live> live;
                // Rounds 1, 4, 7 and so on start iterators here, before the flush and while model
                // and nulls still describe the old state.
                if (round % 3 == 1) {
                    live.emplace(*tree, Query::draw(random), model, nulls, random);
                }
                builder.flush(*tree, &added, &erased);
                // Erases are applied before inserts, as the flush does it; the other order would
                // lose a pair or null that was pending both ways.
                for (const auto &p : erases) {
                    model.erase(p);
                }
                for (const std::uint64_t o : null_erases) {
                    nulls.erase(o);
                }
                model.insert(inserts.begin(), inserts.end());
                nulls.insert(null_inserts.begin(), null_inserts.end());
                SCOPED_TRACE("round " + std::to_string(round));
                expectLayout(*tree);
                ASSERT_EQ(pairsOf(*tree), model);
                ASSERT_EQ(nullsOf(*tree), nulls);
                // An object under three keys that is also a null must have a count of 4.
                std::map<std::uint64_t, int> expected_refs;
                for (const auto &p : model) {
                    ++expected_refs[p.second];
                }
                for (const std::uint64_t o : nulls) {
                    ++expected_refs[o];
                }
                // Objects that came and went leave zeros behind, while the expected map has none,
                // and map equality compares the keys too. A stray erase callback would leave -1,
                // which is not removed and fails the check.
                std::erase_if(refs, [](const auto &entry) { return entry.second == 0; });
                ASSERT_EQ(refs, expected_refs) << "one callback per pair that came or went";
                if (live) {
                    SCOPED_TRACE("detached across the flush");
                    live->finish(model, nulls);
                }
                expectQueries(*tree, model, nulls, Query::draw(random));
                // After every eighth round the tree is dropped before the file is closed, then the
                // next round continues from what was committed. In the other rounds the changes
                // are carried on uncommitted in the same memspace.
                if (round % 8 == 7) {
                    tree.reset();
                    commit();
                    reopen();
                }
            }
            commit();
        }
    }

}
