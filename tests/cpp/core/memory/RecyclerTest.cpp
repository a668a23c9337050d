/*
 * Checks which items a Recycler keeps alive as it fills up and as items are closed by predicate.
 * Each test hands shared pointers to the recycler and keeps only weak ones, so a weak pointer
 * expires once the recycler lets go of its item. The alive helper turns these into flags in append
 * order, which the tests compare after each step.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <core/memory/Recycler.hpp>

namespace hvk
{

    namespace
    {
        struct Slab
        {
            int m_id;
        };

        // Appends slabs first .. last - 1, watching each.
        void append(Recycler<Slab> &recycler, std::vector<std::weak_ptr<Slab>> &slabs, int first, int last)
        {
            // No strong reference outlives its pass of the loop, so the recycler alone decides how
            // long a slab lives.
            for (int id = first; id < last; ++id) {
                auto slab = std::make_shared<Slab>(Slab{id});
                slabs.push_back(slab);
                recycler.append(std::move(slab));
            }
        }

        std::vector<bool> alive(const std::vector<std::weak_ptr<Slab>> &slabs)
        {
            std::vector<bool> result;
            for (const auto &slab : slabs) {
                result.push_back(!slab.expired());
            }
            return result;
        }
    }

    TEST(RecyclerTest, AppendDropsTheOldestBeyondCapacity)
    {
        Recycler<Slab> recycler(2);
        std::vector<std::weak_ptr<Slab>> slabs;
        for (int id = 0; id < 3; ++id) {
            auto slab = std::make_shared<Slab>(Slab{id});
            slabs.push_back(slab);
            recycler.append(std::move(slab));
        }
        // With room for two, appending slab 2 pushes out slab 0.
        EXPECT_EQ(alive(slabs), (std::vector<bool>{false, true, true}));
    }

    TEST(RecyclerTest, CloseOneErasesOnlyTheFirstMatch)
    {
        Recycler<Slab> recycler(3);
        std::vector<std::weak_ptr<Slab>> slabs;
        auto add = [&](int id) {
            auto slab = std::make_shared<Slab>(Slab{id});
            slabs.push_back(slab);
            recycler.append(std::move(slab));
        };
        for (int id = 0; id < 3; ++id) {
            add(id);
        }
        // Slabs 1 and 2 both match, but only 1, the earlier one, is erased.
        recycler.closeOne([](const Slab &slab) { return slab.m_id >= 1; });
        EXPECT_EQ(alive(slabs), (std::vector<bool>{true, false, true}));
        // A predicate that matches nothing leaves the list as it was.
        recycler.closeOne([](const Slab &slab) { return slab.m_id > 5; });
        EXPECT_EQ(alive(slabs), (std::vector<bool>{true, false, true}));
        // The erased item freed its place: a third item fits again.
        add(3);
        EXPECT_EQ(alive(slabs), (std::vector<bool>{true, false, true, true}));
    }

    TEST(RecyclerTest, CloseAllErasesEveryMatchAndKeepsTheRestInOrder)
    {
        Recycler<Slab> recycler(4);
        std::vector<std::weak_ptr<Slab>> slabs;
        append(recycler, slabs, 0, 4);
        recycler.closeAll([](const Slab &slab) { return slab.m_id % 2 == 0; });
        EXPECT_EQ(alive(slabs), (std::vector<bool>{false, true, false, true}));
        EXPECT_EQ(recycler.size(), 2u);
        // the oldest survivor goes first when the list overflows again
        append(recycler, slabs, 4, 7);
        // Slabs 1 and 3 were left, so 4 and 5 fill the four places and 6 pushes out 1. Slab 3
        // survives, which shows that closeAll kept the order.
        EXPECT_EQ(alive(slabs), (std::vector<bool>{false, false, false, true, true, true, true}));
    }

}
