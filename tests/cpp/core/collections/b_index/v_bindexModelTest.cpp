// Randomised runs of b-indexes against std::multiset: small node capacities (2 to 16) and few
// distinct values, so that nodes split, merge and empty all the time and runs of equal items
// meet node boundaries; after every step the items, the count, the callbacks and the node
// invariants are checked. Deterministic per seed; the seed is in every failure message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <type_traits>
#include <vector>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/range_tree/BlockItemT.hpp>
#include <support/TestMemspace.hpp>

#include "BIndexTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using testing::brokenInvariant;
        using testing::pageFor;
        using testing::walk;

        // The item is its own key, so equal items are the same bytes and either of two may stand
        // for the other.
        struct U64Kind
        {
            using T = std::uint64_t;
            using Cmp = std::less<T>;
            static T make(std::uint64_t n) { return n; }
        };

        // Few addresses and keys of both signs: equal items and address ties.
        struct BlockKind
        {
            using T = BlockItemT<std::int64_t>;
            using Cmp = T::CompT;
            static T make(std::uint64_t n)
            {
                // The key runs from -2 to 2 and the address value starts at 1, so 0 is not
                // produced. For example, n = 13 gives key 13 % 5 - 2 = 1 and address 13 / 5 + 1 =
                // 3, while n = 8 gives key 1 with address 2, a tie on the key alone.
                return {std::int64_t(n % 5) - 2, UniqueAddress::fromValue(n / 5 + 1)};
            }
        };

        template <typename Kind> class ModelRun
        {
            using T = typename Kind::T;
            using Cmp = typename Kind::Cmp;
            using Index = v_bindex<T, Address, Cmp>;
            using Model = std::multiset<T, Cmp>;

        public:
            // Capacity and value range both come from the seed: seed 1 gives capacity 3 and 15
            // values, seed 15 gives capacity 2 and 8 + 105 % 60 = 53 values. m_index is built from
            // m_tm, which works because members are initialised in declaration order.
            ModelRun(unsigned seed, bool with_predicate)
                : m_rng(seed), m_capacity(2 + seed % 15), m_values(8 + seed * 7 % 60), m_predicate(with_predicate),
                  m_index(std::make_unique<Index>(m_tm->memspace(), pageFor<T>(m_capacity), drop()))
            {
            }

            void run(int steps)
            {
                for (int step = 0; step < steps; ++step) {
                    SCOPED_TRACE(::testing::Message() << "step " << step);
                    // Without the predicate the draw stops at 10, so case 11 is reached by block
                    // items alone. Every draw comes from m_rng, so adding or reordering one
                    // changes all later steps of a seed.
                    const unsigned op = m_rng() % (m_predicate ? 12 : 11);
                    apply(op);
                    // A fatal failure in check() ends the run here, because further steps on an
                    // index that has left the model would report only consequences.
                    ASSERT_NO_FATAL_FAILURE(check(op));
                }
            }

        private:
            typename Index::DropCallback drop()
            {
                // The callback holds this, so the run must stay at its address as long as the
                // index lives. It collects the dropped items for check() to compare.
                return [this](const T &item) { m_dropped.push_back(item); };
            }

            T value() { return Kind::make(m_rng() % m_values); }

            std::vector<T> values(std::size_t max)
            {
                // The length is drawn from 0 to max inclusive, so empty batches occur as well.
                std::vector<T> result(m_rng() % (max + 1));
                for (T &item : result) {
                    item = value();
                }
                return result;
            }

            // Takes one item equal to the key out of the model and notes it as an expected drop. A
            // key the model lacks changes nothing.
            void removeOne(const T &key)
            {
                const auto it = m_model.find(key);
                if (it != m_model.end()) {
                    m_expected_dropped.push_back(*it);
                    // Erasing by iterator removes a single item, whereas erasing by key would take
                    // the whole run of equal items out of the multiset.
                    m_model.erase(it);
                }
            }

            // Carries out one operation on the index and the same one on the model, comparing
            // return values and reported items on the way. The EXPECT checks let the step finish,
            // and the full comparison follows in check().
            void apply(unsigned op)
            {
                Index &index = *m_index;
                std::vector<T> reported;
                typename Index::ItemCallback callback = [&](T item) { reported.push_back(item); };
                switch (op) {
                case 0:
                case 1: {
                    const T item = value();
                    index.insert(item);
                    m_model.insert(item);
                    break;
                }
                case 2: {
                    // Up to three nodes' worth of unsorted items, repeats included, so one batch
                    // can overflow several nodes.
                    const auto items = values(3 * m_capacity);
                    const bool unique = m_rng() % 2 == 0;
                    std::vector<T> expected;
                    for (const T &item : items) {
                        // With unique set, an item is skipped if the model already holds an equal
                        // one or if an earlier item of this batch was equal. With 4 stored, the
                        // batch 4, 6, 6 is expected to add a single 6.
                        if (!unique || (m_model.count(item) == 0 &&
                                        std::none_of(expected.begin(), expected.end(), [&](const T &x) {
                                            return !Cmp{}(x, item) && !Cmp{}(item, x);
                                        }))) {
                            expected.push_back(item);
                        }
                    }
                    const auto counts = index.bulkInsert(items.begin(), items.end(), unique, false, &callback);
                    // The first count is the number of items offered, the second the number
                    // stored. They differ only when unique turned some away.
                    EXPECT_EQ(counts.first, items.size());
                    EXPECT_EQ(counts.second, expected.size());
                    // The callback is expected to report in item order and not in batch order, so
                    // the expected list is sorted before the comparison.
                    std::sort(expected.begin(), expected.end(), Cmp{});
                    EXPECT_TRUE(std::equal(reported.begin(), reported.end(), expected.begin(), expected.end(),
                                           testing::sameBytes<T>));
                    // The model takes the items only now, since the unique test above had to see
                    // its state from before the batch.
                    m_model.insert(expected.begin(), expected.end());
                    break;
                }
                case 3: {
                    const T key = value();
                    auto it = index.find(key);
                    EXPECT_EQ(it == index.end(), m_model.count(key) == 0);
                    if (!(it == index.end())) {
                        EXPECT_TRUE(testing::sameBytes(*it, key));
                        // One item goes, even if several are equal to the key, and removeOne()
                        // does the same to the model.
                        index.erase(it);
                        removeOne(key);
                    }
                    break;
                }
                case 4: {
                    auto keys = values(2 * m_capacity);
                    // repeated keys
                    if (!keys.empty()) {
                        // Repeating the first key checks that each mention removes at most one
                        // item. If the model holds one 3 and the keys are 3 and 3, the first
                        // mention removes it, the second finds nothing, and the expected count is
                        // 1.
                        keys.push_back(keys.front());
                    }
                    std::vector<T> expected;
                    auto sorted = keys;
                    // The expected list is built from sorted keys because the callback must report
                    // in item order, while the index itself gets the keys unsorted.
                    std::sort(sorted.begin(), sorted.end(), Cmp{});
                    for (const T &key : sorted) {
                        const auto it = m_model.find(key);
                        if (it != m_model.end()) {
                            expected.push_back(*it);
                        }
                        removeOne(key);
                    }
                    EXPECT_EQ(index.bulkErase(keys.begin(), keys.end(), static_cast<const T *>(nullptr), &callback),
                              expected.size());
                    EXPECT_TRUE(std::equal(reported.begin(), reported.end(), expected.begin(), expected.end(),
                                           testing::sameBytes<T>));
                    break;
                }
                case 5: {
                    // distinct sorted items onto an empty index
                    if (!m_model.empty()) {
                        // bulkPushBack() is used here on an empty index, so whatever is stored
                        // goes first, and all of it is expected at the drop callback.
                        index.clear();
                        m_expected_dropped.insert(m_expected_dropped.end(), m_model.begin(), m_model.end());
                        m_model.clear();
                    }
                    // The set both sorts the items and removes repeats. It may stay empty, and
                    // then an empty range is appended.
                    std::set<T, Cmp> distinct;
                    for (const T &item : values(4 * m_capacity)) {
                        distinct.insert(item);
                    }
                    const std::vector<T> items(distinct.begin(), distinct.end());
                    index.bulkPushBack(items.data(), items.data() + items.size());
                    m_model.insert(items.begin(), items.end());
                    break;
                }
                case 6: {
                    const T item = value();
                    // The model is not touched, as neither call may alter the stored items. Both
                    // must return true exactly when an equal item is stored, and check() then
                    // compares the contents.
                    T old{};
                    EXPECT_EQ(index.updateExisting(item, &old), m_model.count(item) > 0);
                    T probe = item;
                    EXPECT_EQ(index.findOne(probe), m_model.count(item) > 0);
                    break;
                }
                case 7: {
                    // One draw in four clears. Unlike case 5 this also clears an index that is
                    // already empty, which must report no drops.
                    if (m_rng() % 4 == 0) {
                        index.clear();
                        m_expected_dropped.insert(m_expected_dropped.end(), m_model.begin(), m_model.end());
                        m_model.clear();
                    }
                    break;
                }
                case 8: {
                    std::vector<T> backward;
                    // An empty index has nothing before end(), so the walk is skipped. The loop
                    // tests for begin() after reading, otherwise the first item would be left out.
                    if (!(index.begin() == index.end())) {
                        auto it = index.end();
                        do {
                            --it;
                            backward.push_back(*it);
                        } while (!(it == index.begin()));
                    }
                    EXPECT_TRUE(std::equal(backward.begin(), backward.end(), m_model.rbegin(), m_model.rend(),
                                           testing::sameBytes<T>));
                    break;
                }
                case 9: {
                    // The address is copied out first, since it is the one thing needed to find
                    // the index again after the commit.
                    const Address address(index.getAddress());
                    m_tm->commit();
                    auto next = m_tm->reopen(AccessType::READ_WRITE);
                    // Capacity and callback are passed in again on opening. The old index goes
                    // away in this assignment, while the memspace it was opened on is still held
                    // by m_tm, so m_tm may be replaced only afterwards.
                    m_index = std::make_unique<Index>(mptr(next->memspace(), address), pageFor<T>(m_capacity), drop());
                    m_tm = std::move(next);
                    break;
                }
                case 10: {
                    const auto items = values(m_capacity);
                    for (const T &item : items) {
                        // The items go in one at a time, so nodes fill and split through insert()
                        // and not through the bulk path.
                        index.insert(item);
                        m_model.insert(item);
                    }
                    break;
                }
                case 11:
                    erasePredicate(callback, reported);
                    break;
                }
            }

            // Block items only: erase the items of one address class.
            void erasePredicate(const typename Index::ItemCallback &callback, const std::vector<T> &reported)
            {
                // The body uses m_address, which plain integers lack, so it must be discarded at
                // compile time for the other kind.
                if constexpr (std::is_same_v<Kind, BlockKind>) {
                    const std::uint64_t pick = m_rng() % 5;
                    const auto erase = [pick](T item) { return item.m_address.getValue() % 5 == pick; };
                    std::vector<T> expected;
                    // Walking the model in order gives the expected items in the order the
                    // callback must report them. erase() returns the next position, so the
                    // iterator is advanced by hand only for items that stay.
                    for (auto it = m_model.begin(); it != m_model.end();) {
                        if (erase(*it)) {
                            expected.push_back(*it);
                            m_expected_dropped.push_back(*it);
                            it = m_model.erase(it);
                        } else {
                            ++it;
                        }
                    }
                    EXPECT_EQ(m_index->bulkErase(erase, &callback), expected.size());
                    EXPECT_TRUE(std::equal(reported.begin(), reported.end(), expected.begin(), expected.end(),
                                           testing::sameBytes<T>));
                }
            }

            // Compares the whole index with the model: items byte by byte in order, the count, the
            // node invariants and all drops so far. It returns at the first mismatch.
            void check(unsigned op)
            {
                SCOPED_TRACE(::testing::Message() << "after op " << op);
                const auto items = walk(*m_index);
                ASSERT_TRUE(std::equal(items.begin(), items.end(), m_model.begin(), m_model.end(), testing::sameBytes<T>))
                    << items.size() << " items, model " << m_model.size();
                ASSERT_EQ(m_index->size(), m_model.size());
                ASSERT_EQ(brokenInvariant(*m_index), "");
                // Both lists grow over the whole run and are not reset, so a drop reported twice
                // or missed at an early step still shows. They are sorted as copies because the
                // order of drops is not part of the check.
                auto dropped = m_dropped;
                auto expected = m_expected_dropped;
                std::sort(dropped.begin(), dropped.end(), Cmp{});
                std::sort(expected.begin(), expected.end(), Cmp{});
                ASSERT_TRUE(std::equal(dropped.begin(), dropped.end(), expected.begin(), expected.end(),
                                       testing::sameBytes<T>));
            }

            std::mt19937_64 m_rng;
            const std::uint32_t m_capacity;
            const std::uint64_t m_values;
            const bool m_predicate;
            // Declared before m_index, so that it is built earlier and destroyed later than the
            // index that lives in it.
            std::unique_ptr<testing::TestMemspace> m_tm = std::make_unique<testing::TestMemspace>();
            std::vector<T> m_dropped;
            std::vector<T> m_expected_dropped;
            Model m_model;
            std::unique_ptr<Index> m_index;
        };

        TEST(BIndexModelTest, U64ItemsAgainstMultiset)
        {
            // Fifteen successive seeds give every remainder modulo 15, hence each capacity from 2
            // to 16 once.
            for (unsigned seed = 1; seed <= 15; ++seed) {
                SCOPED_TRACE(::testing::Message() << "seed " << seed);
                ModelRun<U64Kind> run(seed, false);
                run.run(250);
                // An ASSERT leaves only the function it stands in, so the loop has to ask for the
                // failure itself to stop at the first bad seed.
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
        }

        TEST(BIndexModelTest, BlockItemsWithPredicateErase)
        {
            // These seeds give capacities 8 to 13, as 21 % 15 + 2 = 8 and 26 % 15 + 2 = 13.
            for (unsigned seed = 21; seed <= 26; ++seed) {
                SCOPED_TRACE(::testing::Message() << "seed " << seed);
                ModelRun<BlockKind> run(seed, true);
                run.run(250);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
        }

    }

}
