/*
 * Tests how an object query reads, counts, slices, filters, fetches by index and serialises its
 * results. Objects are named by number and read from the highest key down, so 0 to 9 come out as 9
 * to 0 unless a sort gives another order. A slice is applied by copying an iterable, while
 * data-filter predicates are added in place to the iterable itself. Refusals are checked by
 * exception type and message, among them those of queries whose prefix has been closed under them.
 */
#include "QueryTestSupport.hpp"

#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <core/collections/range_tree/RT_SortIterator.hpp>
#include <core/collections/range_tree/RangeTree.hpp>
#include <core/collections/range_tree/RangeTreeBuilder.hpp>
#include <core/exception/Exceptions.hpp>
#include <core/serialization/bytes.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model::object_iterable_test
{

    using test::key;
    using test::Numbers;
    using testing::expectError;

    namespace
    {
        constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
        const Numbers TEN = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

        class ObjectIterableTest : public test::QueryTest
        {
        protected:
            // Objects with an even number only.
            static bool even(PyObject *object) { return test::numberOf(test::uniqueAddressOf(object)) % 2 == 0; }

            // Changes the iterable it is given and returns the same pointer. No copy is made, so
            // the caller's base is restricted too.
            std::shared_ptr<Iterable> withPredicates(std::shared_ptr<Iterable> iterable,
                                                     Iterable::PredicateList predicates)
            {
                iterable->addDataFilterPredicates(std::move(predicates));
                return iterable;
            }
        };
    }

    // Positions are those of the key stream the query begins (descending keys).
    TEST_F(ObjectIterableTest, ASliceKeepsItsPositions)
    {
        const struct
        {
            // The stop itself is left out: {0, 4, 2} keeps positions 0 and 2 but not 4. A stop
            // before the start, as in {5, 3, 1}, or a start behind the last result, as in {12,
            // MAX, 1}, gives nothing and is no error.
            SliceDef slice;
            Numbers positions;
        } cases[] = {
            {{0, MAX, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
            {{3, 10, 3}, {3, 6, 9}},
            {{5, 3, 1}, {}},
            {{2, MAX, 1}, {2, 3, 4, 5, 6, 7, 8, 9}},
            {{0, 4, 2}, {0, 2}},
            {{9, MAX, 5}, {9}},
            {{12, MAX, 1}, {}},
        };
        const auto source = query(TEN);
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << c.slice.m_start << ":" << c.slice.m_stop << ":" << c.slice.m_step);
            const Iterable sliced(*source, c.slice);
            Numbers expected;
            for (const std::uint64_t position : c.positions) {
                // Ten keys are read from 9 down, so position p holds object 9 - p. The slice {3,
                // 10, 3} keeps positions 3, 6 and 9 and so expects objects 6, 3 and 0.
                expected.push_back(9 - position);
            }
            EXPECT_EQ(results(sliced), expected);
            EXPECT_EQ(sliced.getSize(), expected.size());
            EXPECT_EQ(sliced.empty(), expected.empty());
            EXPECT_EQ(sliced.isSliced(), !c.slice.isDefault());
            // the copy keeps the slice; a default slice changes nothing
            EXPECT_EQ(results(Iterable(sliced, SliceDef())), expected);
            // The row with the default slice is left out, because slicing its copy would be a
            // first slice, which is allowed.
            if (sliced.isSliced()) {
                expectError<InputException>([&] { Iterable(sliced, SliceDef{1, MAX, 1}); },
                                            "Cannot slice an already sliced iterable (Operation not supported)");
            }
        }
    }

    TEST_F(ObjectIterableTest, ANullIterableHasNothingAndOtherTreesAreRefused)
    {
        const Iterable null(m_fixture, std::unique_ptr<FT_IteratorBase>(), nullptr, nullptr, {}, {}, false);
        EXPECT_TRUE(null.isNull());
        EXPECT_EQ(null.getSize(), 0u);
        EXPECT_TRUE(null.empty());
        // On a null iterable both begin calls answer with a null pointer and don't throw, so a
        // caller has to test the walk before using it. beginSorted on a real but unsorted query,
        // at the end of this test, throws instead.
        EXPECT_EQ(null.beginFTQuery(-1), nullptr);
        EXPECT_EQ(null.beginSorted(), nullptr);
        EXPECT_FALSE(null.iter()->next());

        const std::uint64_t plain[] = {1, 2};
        // The constructor takes the untyped FT_IteratorBase, so the compiler accepts a tree with
        // the wrong key type and only the exception at run time shows it. ADD_FAILURE records a
        // failure without throwing, so the catch block can't hide it.
        try {
            Iterable(m_fixture, std::make_unique<FT_FixedKeyIterator<std::uint64_t>>(plain, plain + 2, -1, true),
                     nullptr, nullptr, {}, {}, false);
            ADD_FAILURE() << "a tree of u64 keys was taken";
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ(error.what(), "Invalid query iterator");
        }
        expectError<InputException>([&] { query({1})->beginSorted(); }, "Invalid object iterator");
    }

    // Every result satisfies every predicate; a null predicate restricts nothing, an empty one
    // empties the query, and predicates alone are a query of their own.
    TEST_F(ObjectIterableTest, DataFilterPredicatesIntersect)
    {
        // nullopt stands for a null iterable and Numbers{} for a real query without keys. The
        // table needs both, because they act in opposite ways.
        const std::optional<Numbers> null_predicate;
        const struct
        {
            std::optional<Numbers> base;
            std::vector<std::optional<Numbers>> predicates;
            // Results are expected in descending order, whatever the order of the lists. In the
            // first two rows 1 to 6 with 2, 4, 6, 8 leaves 6, 4, 2, and the further predicate 1,
            // 4, 6 drops 2. The last row has no base, and its two predicates meet at 8 and 4.
            Numbers expected;
        } cases[] = {
            {Numbers{1, 2, 3, 4, 5, 6}, {Numbers{2, 4, 6, 8}}, {6, 4, 2}},
            {Numbers{1, 2, 3, 4, 5, 6}, {Numbers{2, 4, 6, 8}, Numbers{1, 4, 6}}, {6, 4}},
            {Numbers{1, 2, 3}, {null_predicate, Numbers{3, 9}}, {3}},
            {Numbers{1, 2, 3}, {Numbers{}}, {}},
            {Numbers{1, 2, 3}, {Numbers{2}, Numbers{}}, {}},
            {std::nullopt, {Numbers{2, 4, 6, 8}, Numbers{4, 5, 8}}, {8, 4}},
        };
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(i);
            const auto &c = cases[i];
            Iterable::PredicateList predicates;
            for (const auto &keys : c.predicates) {
                predicates.push_back(keys ? query(*keys)
                                          : std::make_shared<Iterable>(m_fixture, std::unique_ptr<FT_IteratorBase>(),
                                                                       nullptr, nullptr, Iterable::ObserverList(),
                                                                       Iterable::FilterList(), true));
            }
            const auto base = c.base ? query(*c.base)
                                     : std::make_shared<Iterable>(m_fixture, std::unique_ptr<FT_IteratorBase>(), nullptr,
                                                                  nullptr, Iterable::ObserverList(),
                                                                  Iterable::FilterList(), false);
            const auto iterable = withPredicates(base, std::move(predicates));
            // This holds for the last row as well: an iterable with a null base no longer counts
            // as null once such predicates are added.
            EXPECT_FALSE(iterable->isNull());
            EXPECT_EQ(results(*iterable), c.expected);
            EXPECT_EQ(iterable->getSize(), c.expected.size());
            EXPECT_EQ(iterable->empty(), c.expected.empty());
        }
    }

    // Without filters keys are counted and nothing is unloaded; with filters only the accepted
    // objects count.
    TEST_F(ObjectIterableTest, SizeUnloadsOnlyWhenFiltersMustJudge)
    {
        const auto plain = query(TEN);
        EXPECT_EQ(plain->getSize(), 10u);
        EXPECT_FALSE(plain->empty());
        EXPECT_EQ(test::loads, 0u);

        const auto filtered = query(TEN, {even});
        EXPECT_EQ(filtered->getSize(), 5u);
        // Ten loads for five results: a rejected object has to be loaded before the filter can
        // judge it. The counter is read before results() runs, so later loads can't blur it.
        EXPECT_EQ(test::loads, 10u);
        EXPECT_EQ(results(*filtered), (Numbers{8, 6, 4, 2, 0}));
        const auto none = query({1, 3, 5}, {even});
        EXPECT_EQ(none->getSize(), 0u);
        EXPECT_TRUE(none->empty());
    }

    // Results by index: callbacks in ascending index order, repeated indexes given the same
    // object; with filters the indexes are those of the accepted objects.
    TEST_F(ObjectIterableTest, ItemsByIndices)
    {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> calls;
        // The first argument is the place in the list of requested indexes, not the index of the
        // result. For {4, 1, 4}, result 1 is reported with place 1, and result 4 with places 0 and
        // 2.
        const auto record = [&](std::uint32_t position, python::shared_py_object object) {
            calls.emplace_back(position, test::numberOf(test::uniqueAddressOf(object.get())));
        };
        const auto five = query({1, 2, 3, 4, 5});
        getItemsByIndices(*five, {4, 1, 4}, record);
        ASSERT_EQ(calls.size(), 3u);
        // The five objects read 5, 4, 3, 2, 1, so index 1 is object 4 and index 4 is object 1. The
        // two requests for index 4 may be answered in either order, so only the sum of their
        // places, 0 + 2, is checked.
        EXPECT_EQ(calls[0], (std::pair<std::uint32_t, std::uint64_t>{1, 4}));
        EXPECT_EQ(calls[1].second, 1u);
        EXPECT_EQ(calls[2].second, 1u);
        EXPECT_EQ(calls[1].first + calls[2].first, 2u);
        expectError<IndexException>([&] { getItemsByIndices(*five, {7}, record); }, "Index 7 out of range");
        // Index 5 is the first one past five results, so this call pins the exact bound, which 7
        // alone would not.
        expectError<IndexException>([&] { getItemsByIndices(*five, {5}, record); }, "Index 5 out of range");

        // the first key is rejected: q[0] and q[1] are the first two accepted objects
        calls.clear();
        const auto filtered = query({1, 2, 3, 4, 5}, {[](PyObject *object) {
                                        return test::numberOf(test::uniqueAddressOf(object)) != 5;
                                    }});
        getItemsByIndices(*filtered, {1, 0, 3}, record);
        // Without object 5 the accepted order is 4, 3, 2, 1. Index 0 was asked for at place 1 and
        // gives {1, 4}, index 1 at place 0 gives {0, 3}, and index 3 at place 2 gives {2, 1}.
        // Index 4 would exist without the filter but is out of range with it.
        EXPECT_EQ(calls, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1, 4}, {0, 3}, {2, 1}}));
        expectError<IndexException>([&] { getItemsByIndices(*filtered, {4}, record); }, "Index 4 out of range");
    }

    TEST_F(ObjectIterableTest, AQueryOfAClosedPrefixFails)
    {
        const auto iterable = query({1, 2, 3});
        // This pass begins while the prefix is still open, so that next() is tested on its own and
        // not only iter().
        const auto pass = iterable->iter();
        const auto filtered = query({1, 2}, {even});
        EXPECT_TRUE(m_holder.getWorkspace().close(PrefixName("p")));
        // The test's own pointer is dropped too, so it no longer holds the fixture when the calls
        // below are made.
        m_fixture = {};
        const std::string closed = "ObjectIterator is no longer accessible (prefix or snapshot closed)";
        expectError<InputException>([&] { iterable->getFixture(); }, closed);
        expectError<InputException>([&] { pass->next(); }, closed);
        expectError<InputException>([&] { filtered->getSize(); }, closed);
        std::vector<std::uint8_t> bytes;
        expectError<InputException>([&] { iterable->serialize(bytes); }, closed);
        // The closed prefix has to be noticed before the first byte is written, so the caller's
        // buffer gets no partial record.
        EXPECT_TRUE(bytes.empty());
        // the trees of a closed prefix are not walked
        expectError<InputException>([&] { iterable->getSize(); }, closed);
        expectError<InputException>([&] { iterable->empty(); }, closed);
        expectError<InputException>([&] { iterable->iter(); }, closed);
    }

    // The UUID, the null flag and the predicate-only flag; then the kind and payload of the base
    // and the slice.
    TEST_F(ObjectIterableTest, SerialisesItsRecipe)
    {
        const Iterable null(m_fixture, std::unique_ptr<FT_IteratorBase>(), nullptr, nullptr, {}, {}, true);
        std::vector<std::uint8_t> expected;
        serial::write(expected, m_fixture->getUUID());
        serial::write(expected, std::uint8_t(1));
        serial::write(expected, std::uint8_t(1));
        std::vector<std::uint8_t> bytes;
        null.serialize(bytes);
        EXPECT_EQ(bytes, expected);

        const auto source = query({1, 2});
        // Start 2 lies past the two keys, so this slice selects nothing. The record must still
        // keep its three numbers as given.
        const Iterable sliced(*source, SliceDef{2, MAX, 3});
        expected.clear();
        serial::write(expected, m_fixture->getUUID());
        serial::write(expected, std::uint8_t(0));
        serial::write(expected, std::uint8_t(0));
        serial::write(expected, std::uint8_t(1));
        // An equal fixed-key iterator writes the expected payload itself, so the test checks where
        // the payload stands without spelling out its layout.
        fixed({1, 2})->serialize(expected);
        serial::write(expected, std::uint8_t(1));
        serial::write(expected, std::uint64_t(2));
        serial::write(expected, MAX);
        serial::write(expected, std::uint32_t(3));
        bytes.clear();
        sliced.serialize(bytes);
        EXPECT_EQ(bytes, expected);
    }

    // A sort restricted by data-filter predicates stays a sort in its copies (iteration makes
    // one): its query is the sort's ANDed with the predicates.
    TEST_F(ObjectIterableTest, ASortedQueryWithPredicatesIteratesSorted)
    {
        // object n has key ranks[n]: sorted ascending, 2 4 1 5 3 6
        const std::vector<std::pair<std::int64_t, std::uint64_t>> ranks = {{30, 1}, {10, 2}, {50, 3},
                                                                             {20, 4}, {40, 5}, {60, 6}};
        std::shared_ptr<RangeTree<std::int64_t>> tree;
        {
            // The tree is created and filled under the lock, and the inner scope releases it
            // before the queries below read.
            FixtureLock lock(m_fixture);
            tree = std::make_shared<RangeTree<std::int64_t>>(static_cast<Memspace &>(*m_fixture), 4);
            RangeTreeBuilder<std::int64_t> builder;
            for (const auto &[rank, n] : ranks) {
                builder.insert({rank, key(n)});
            }
            builder.flush(*tree);
        }
        const mptr index(static_cast<Memspace &>(*m_fixture), tree->getAddress());
        cache({1, 2, 3, 4, 5, 6});
        const auto sorted = std::make_shared<Iterable>(
            m_fixture,
            Iterable::SortedPtr(std::make_unique<RT_SortIterator<std::int64_t>>(
                index, SharedPtrWrapper<std::int64_t>(tree), fixed({1, 2, 3, 4, 5, 6}), true, false)),
            nullptr, nullptr, Iterable::ObserverList(), Iterable::FilterList(), false);
        // The inner fixed-key query alone would read from 6 down to 1, so the order seen here
        // comes from the ranks.
        EXPECT_EQ(results(*sorted), (Numbers{2, 4, 1, 5, 3, 6}));

        // Objects 4 and 6 aren't in the predicate and drop out, while 7 is in the predicate but
        // not in the sort and adds nothing. The rest keep their rank order: 2, 1, 5, 3.
        sorted->addDataFilterPredicates({query({1, 2, 3, 5, 7})});
        EXPECT_EQ(results(*sorted), (Numbers{2, 1, 5, 3}));
        EXPECT_EQ(sorted->getSize(), 4u);
        // The copy carries the sort and its predicates and adds a filter, which drops object 1
        // from 2, 1, 5, 3.
        const Iterable filtered(*sorted, Iterable::FilterList{[](PyObject *object) {
                                    return test::numberOf(test::uniqueAddressOf(object)) != 1;
                                }});
        EXPECT_TRUE(filtered.isSorted());
        EXPECT_EQ(results(filtered), (Numbers{2, 5, 3}));
        // Positions are counted after the predicates: 1 and 2 of 2, 1, 5, 3 are objects 1 and 5.
        // Counted on the unrestricted sort they would be 4 and 1.
        EXPECT_EQ(results(Iterable(*sorted, SliceDef{1, 3, 1})), (Numbers{1, 5}));

        // predicates that leave nothing leave the sort empty
        sorted->addDataFilterPredicates({query({4})});
        EXPECT_EQ(results(*sorted), Numbers{});
        EXPECT_TRUE(sorted->empty());
    }

}
