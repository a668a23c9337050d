/*
 * Compares a list over a pool of preallocated nodes with std::list under random operations, then
 * checks how nodes and values are reused. An append needs a free node, so the caller grows the
 * pool first when size has reached capacity. Growth replaces the nodes, which is why node pointers
 * are looked up again for each operation and not kept across a resize.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <random>
#include <vector>

#include <core/memory/FixedList.hpp>

namespace hvk
{

    namespace
    {
        using IntList = FixedList<int>;

        std::vector<int> contents(IntList &list)
        {
            std::vector<int> result;
            for (auto &node : list) {
                result.push_back(node.m_value);
            }
            return result;
        }

        // Walks from the front, so the index must be below size; the result is valid until the
        // next resize.
        IntList::Node *nth(IntList &list, std::size_t index)
        {
            return &*std::next(list.begin(), static_cast<std::ptrdiff_t>(index));
        }
    }

    // Random appends, moves, erases and pool growth against a std::list of the same values.
    TEST(FixedListTest, MatchesListModel)
    {
        for (unsigned seed : {1u, 2u, 3u, 42u}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            // Fixed seeds make a failing step repeatable.
            std::mt19937 random(seed);
            IntList list(3);
            std::list<int> model;
            int next_value = 0;
            for (int step = 0; step < 2000; ++step) {
                const unsigned op = random() % 4;
                // Half of the draws append, a quarter move and a quarter erase, so the list tends
                // to grow. The test for an empty model also keeps the modulo below from dividing
                // by zero.
                if (op <= 1 || model.empty()) {
                    if (list.size() == list.capacity()) {
                        // The capacity goes 3, 7, 15 and so on; the + 1 would make even a capacity
                        // of 0 grow.
                        const std::size_t grown = 2 * list.capacity() + 1;
                        ASSERT_TRUE(list.resize(grown));
                        ASSERT_EQ(list.capacity(), grown);
                    }
                    ASSERT_EQ(list.append(next_value)->m_value, next_value);
                    model.push_back(next_value++);
                } else {
                    const std::size_t index = random() % model.size();
                    auto model_it = std::next(model.begin(), static_cast<std::ptrdiff_t>(index));
                    IntList::Node *node = nth(list, index);
                    ASSERT_EQ(node->m_value, *model_it);
                    if (op == 2) {
                        list.moveToBack(node);
                        // Relinks the element without copying it, the counterpart of moveToBack.
                        model.splice(model.end(), model, model_it);
                    } else {
                        list.erase(node);
                        model.erase(model_it);
                    }
                }
                ASSERT_EQ(list.size(), model.size());
                ASSERT_EQ(contents(list), std::vector<int>(model.begin(), model.end())) << "step " << step;
            }
        }
    }

    TEST(FixedListTest, NodesAndValuesAreRecycled)
    {
        auto item = std::make_shared<int>(7);
        {
            FixedList<std::shared_ptr<int>> list(2);
            auto *first = list.append(item);
            auto *second = list.append(item);
            // One reference is the test's and two belong to the entries, so this count shows
            // whether a node still holds a value.
            EXPECT_EQ(item.use_count(), 3);

            // An erased node gives up its value and is the next one handed out.
            list.erase(first);
            EXPECT_EQ(item.use_count(), 2);
            EXPECT_EQ(list.append(item), first);
            EXPECT_EQ(list.size(), 2u);

            // Moving the last entry to the back changes nothing.
            list.moveToBack(first);
            // The first node was erased and appended again, so the order is now second, first.
            EXPECT_EQ(&*list.begin(), second);

            // The pool never shrinks; growing moves the entries to new nodes, in order.
            EXPECT_FALSE(list.resize(2));
            EXPECT_TRUE(list.resize(4));
            EXPECT_EQ(list.capacity(), 4u);
            // Still two entries and the test: the abandoned nodes keep no copy of the value.
            EXPECT_EQ(item.use_count(), 3);
            EXPECT_EQ(std::distance(list.begin(), list.end()), 2);
        }
        // The destructor drops every value.
        EXPECT_EQ(item.use_count(), 1);

        // A pool without nodes is a valid empty list and becomes usable after its first resize.
        FixedList<int> empty(0);
        EXPECT_EQ(empty.capacity(), 0u);
        EXPECT_TRUE(empty.begin() == empty.end());
        EXPECT_TRUE(empty.resize(1));
        empty.append(5);
        EXPECT_EQ(contents(empty), std::vector<int>{5});
    }

}
