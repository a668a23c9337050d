/*
 * Applies the same random operations to an index and a std::set and compares the two after each
 * step. A seeded generator chooses operations and values, so a failing seed and step can be
 * replayed. After an operation the owner stores the index's address and type and sometimes reopens
 * from them; then items, size, form and storage are checked against what the set and the largest
 * size held predict.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include <core/collections/b_index/mb_index.hpp>
#include <support/TestMemspace.hpp>

#include "MorphingIndexSupport.hpp"

namespace hvk::mb_index_model_test
{

    namespace
    {
        using testing::IndexOwner;
        using testing::itemOf;
        using testing::TestMemspace;
        using testing::valueOf;

        constexpr std::uint64_t c_seeds[] = {1, 2, 3, 4, 5, 6, 7, 8};
        constexpr std::uint64_t c_values = 130;

        // The head of a b-index is 26 bytes; its storage figure counts one node record instead.
        constexpr std::uint64_t c_head_bytes = 26;
        constexpr std::uint64_t c_node_record = 40;

        // A failed ASSERT only returns from step or check, so the caller has to look for a fatal
        // failure between steps.
        template <typename T> struct ModelRun
        {
            using Index = MorphingBIndex<T>;
            using Callback = typename Index::ItemCallback;

            ModelRun(std::uint64_t seed, bool single_ops) : rng(seed), single(single_ops), owner(tm.memspace()) {}

            // Gives a multiple of 16 from 16 to 2080, so 0 is never drawn and a key between two
            // multiples is never held.
            std::uint64_t pick() { return std::uniform_int_distribution<std::uint64_t>(1, c_values)(rng) * 16; }

            // Sorted distinct values, some held, some not.
            std::vector<T> run()
            {
                // About one run in four may have up to 80 values, enough to pass the 49-item
                // boundary at once; the others have at most 6 and stay near the small forms.
                const auto length = std::uniform_int_distribution<std::size_t>(1, rng() % 4 == 0 ? 80 : 6)(rng);
                std::set<std::uint64_t> values;
                // The set drops repeated draws, so the loop goes on until the length is reached;
                // it can end because 80 is below the 130 possible values.
                while (values.size() < length) {
                    values.insert(pick());
                }
                std::vector<T> items;
                for (const std::uint64_t value : values) {
                    items.push_back(itemOf<T>(value));
                }
                return items;
            }

            bool held(std::uint64_t value) const { return model.count(value) != 0; }

            void step()
            {
                const int op = static_cast<int>(rng() % (single ? 12 : 5));
                switch (op) {
                case 0:
                case 1: {
                    const auto items = run();
                    std::vector<std::uint64_t> told;
                    const Callback callback = [&](T item) { told.push_back(valueOf(item)); };
                    std::vector<std::uint64_t> fresh;
                    for (const T &item : items) {
                        if (!held(valueOf(item))) {
                            fresh.push_back(valueOf(item));
                        }
                    }
                    const auto counts = owner->bulkInsertUnique(items.begin(), items.end(), &callback);
                    // The first count covers the whole range, the second the items added: with 32
                    // held, a run of 16, 32, 48 gives 3 and 2.
                    ASSERT_EQ(counts.first, items.size());
                    ASSERT_EQ(counts.second, fresh.size());
                    // fresh is ascending because run is; sorting told keeps the test independent
                    // of the callback's order.
                    std::sort(told.begin(), told.end());
                    ASSERT_EQ(told, fresh);
                    model.insert(fresh.begin(), fresh.end());
                    break;
                }
                case 2:
                case 3: {
                    const auto items = run();
                    std::vector<std::uint64_t> told;
                    const Callback callback = [&](T item) { told.push_back(valueOf(item)); };
                    std::vector<std::uint64_t> gone;
                    for (const T &item : items) {
                        if (held(valueOf(item))) {
                            gone.push_back(valueOf(item));
                        }
                    }
                    ASSERT_EQ(owner->bulkErase(items.begin(), items.end(), &callback), gone.size());
                    std::sort(told.begin(), told.end());
                    ASSERT_EQ(told, gone);
                    for (const std::uint64_t value : gone) {
                        model.erase(value);
                    }
                    break;
                }
                case 4:
                    if (rng() % 6 == 0) {
                        // a new life: the owner drops the index
                        owner->destroy();
                        ASSERT_EQ(tm.allocator().liveBytes(), 0u);
                        owner.m_index = std::make_unique<Index>(tm.memspace());
                        model.clear();
                        // The expected form follows the largest size of the current index, so a
                        // new index has to start again from zero.
                        max_held = 0;
                    } else {
                        tm.commit();
                        owner->commit();
                    }
                    break;
                case 5:
                case 6: {
                    std::uint64_t value = pick();
                    // Only absent values are passed to insert here, so a held one is redrawn up to
                    // 8 times; if the last draw is held too, the step inserts nothing.
                    for (int tries = 0; held(value) && tries < 8; ++tries) {
                        value = pick();
                    }
                    if (!held(value)) {
                        const bindex::type before = owner->getIndexType();
                        const bool changed = owner->insert(itemOf<T>(value));
                        // The result tells whether the form changed, not whether an item was
                        // added: a sixth item going into a sorted vector gives false.
                        ASSERT_EQ(changed, owner->getIndexType() != before);
                        model.insert(value);
                    }
                    break;
                }
                case 7:
                case 8: {
                    // a held item, or now and then an absent one
                    std::uint64_t value = pick();
                    if (!model.empty() && rng() % 4 != 0) {
                        value = *std::next(model.begin(), static_cast<long>(rng() % model.size()));
                    }
                    owner->erase(itemOf<T>(value));
                    model.erase(value);
                    break;
                }
                case 9: {
                    const std::uint64_t value = pick();
                    T probe = itemOf<T>(value);
                    ASSERT_EQ(owner->findExisting(probe), held(value));
                    ASSERT_EQ(owner->findOne(probe), held(value));
                    ASSERT_EQ(valueOf(probe), value);
                    T old = itemOf<T>(0);
                    ASSERT_EQ(owner->updateExisting(itemOf<T>(value), &old), held(value));
                    // When the value is absent, old keeps its starting 0, which cannot be mistaken
                    // for a held item because the smallest is 16.
                    ASSERT_EQ(valueOf(old), held(value) ? value : 0);
                    break;
                }
                default: {
                    // walk backward, and join to a key from either side
                    std::vector<std::uint64_t> down;
                    for (auto it = owner->beginJoin(-1); !it.isEnd(); --it) {
                        down.push_back(valueOf(*it));
                    }
                    ASSERT_TRUE(std::equal(down.begin(), down.end(), model.rbegin(), model.rend()));
                    // The key never equals an item: a draw of 32 gives 35, so the join must land
                    // on 48 or, if that is absent, on the next held value above.
                    const std::uint64_t key = pick() + 3;
                    auto it = owner->beginJoin(1);
                    const auto above = model.lower_bound(key);
                    ASSERT_EQ(it.join(itemOf<T>(key), 1), above != model.end());
                    if (above != model.end()) {
                        ASSERT_EQ(valueOf(*it), *above);
                    }
                    break;
                }
                }
                // A step either only adds or only removes, so the size at its end is enough to
                // catch the largest size reached.
                max_held = std::max<std::size_t>(max_held, model.size());
                owner.store();
                if (rng() % 5 == 0) {
                    owner.reopen();
                }
                check();
            }

            void check()
            {
                const std::vector<std::uint64_t> items = testing::valuesOf(*owner);
                ASSERT_TRUE(std::equal(items.begin(), items.end(), model.begin(), model.end()));
                ASSERT_EQ(owner->size(), model.size());
                ASSERT_EQ(owner->empty(), model.empty());
                const int form = static_cast<int>(owner->getIndexType());
                // Until five items have been held, the form number is the current size; a largest
                // size of 5 to 48 means the vector and 49 or more the b-index. Neither goes back:
                // after reaching 10 and erasing down to 2, the form is still 5.
                const int expected = max_held < 5 ? static_cast<int>(model.size()) : max_held < 49 ? 5 : 6;
                ASSERT_EQ(form, expected) << "largest size held " << max_held;
                const std::uint64_t live = tm.allocator().liveBytes();
                const std::uint64_t storage = owner->getStorageSize();
                if (form <= 1) {
                    ASSERT_EQ(storage, 0u);
                    ASSERT_EQ(live, 0u);
                } else if (form <= 5) {
                    ASSERT_EQ(storage, live);
                } else {
                    // With 1026 live bytes the expected figure is 1040.
                    ASSERT_EQ(storage, live - c_head_bytes + c_node_record);
                }
            }

            // Declared before owner, which is built from its memspace; members are destroyed in
            // reverse order, so the space outlives the index.
            TestMemspace tm;
            std::mt19937_64 rng;
            const bool single;
            IndexOwner<Index> owner;
            std::set<std::uint64_t> model;
            std::size_t max_held = 0;
        };

        template <typename T> void runSeeds(bool single_ops, int steps)
        {
            for (const std::uint64_t seed : c_seeds) {
                SCOPED_TRACE(::testing::Message() << "seed " << seed);
                ModelRun<T> run(seed, single_ops);
                for (int i = 0; i < steps; ++i) {
                    run.step();
                    // After a failure the index and the model may no longer agree, so more steps
                    // would only report follow-on errors; the remaining seeds are skipped as well.
                    if (::testing::Test::HasFatalFailure()) {
                        ADD_FAILURE() << "seed " << seed << ", step " << i;
                        return;
                    }
                }
            }
        }

        // Inserts, erases, bulk runs, lookups, updates, walks and commits as an owner that stores
        // the pair after each step and reopens from it at random: the index holds the model's
        // items, its form follows the largest size it held, and its storage is what it owns.
        TEST(MorphingBIndexModelTest, UniqueAddressOperationsMatchASet) { runSeeds<UniqueAddress>(true, 500); }

        // Without the single operations, the form changes only through bulk calls or when a
        // destroyed index is replaced by a new one.
        TEST(MorphingBIndexModelTest, NumberBulkOperationsMatchASet) { runSeeds<std::uint64_t>(false, 300); }

    }

}
