/*
 * Tests the heap template, which keeps the least item by its comparator at the front. The cases
 * cover how its vector grows, the order in which items drain, removal of every item equivalent to
 * the front, and where equivalent items settle. Small item types make the order visible: Tagged
 * separates identity from key, and KeyItem with its two comparators mirrors the keys of a union
 * iterator. Several tests overwrite the front in place and then call downfix(0), which is what
 * restores the order after such a write.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <core/collections/b_index/heap.hpp>

namespace hvk
{

    namespace
    {
        // An item ordered by its key only; the tag tells equivalent items apart.
        struct Tagged
        {
            std::uint64_t key = 0;
            char tag = 0;
        };
        struct TaggedLess
        {
            bool operator()(const Tagged &a, const Tagged &b) const { return a.key < b.key; }
        };

        // A union iterator's item: a key of u64 elements compared from the last element towards
        // the first; the key that runs out first is the lesser.
        struct KeyItem
        {
            std::vector<std::uint64_t> key;
        };
        struct ForwardKeyLess
        {
            // Walks both keys from the back until elements differ. {9, 5} is less than {1, 6}
            // because 5 < 6, and the 9 is never looked at. {5} is less than {3, 5}, having run out
            // first. Equal keys give false both ways, as a strict order requires.
            bool operator()(const KeyItem &a, const KeyItem &b) const
            {
                auto x = a.key.rbegin();
                auto y = b.key.rbegin();
                for (; x != a.key.rend() && y != b.key.rend(); ++x, ++y) {
                    if (*x != *y) {
                        return *x < *y;
                    }
                }
                return x == a.key.rend() && y != b.key.rend();
            }
        };
        struct BackKeyLess
        {
            // Swaps the arguments and does not negate the result: equal keys must still compare as
            // not less, and a negation would make them less than each other.
            bool operator()(const KeyItem &a, const KeyItem &b) const { return ForwardKeyLess{}(b, a); }
        };

        // Empties the heap it is given and returns its items in comparator order, equivalent ones
        // included. The front is copied out before the pop removes it.
        template <typename T, typename Cmp> std::vector<T> drain(heap<T, Cmp> &h)
        {
            std::vector<T> out;
            while (!h.empty()) {
                out.push_back(h.front());
                h.pop_front();
            }
            return out;
        }
    }

    TEST(HeapTest, VectorGrowsByDoublingAndNeverShrinks)
    {
        heap<std::uint64_t> from_zero;
        EXPECT_EQ(from_zero.capacity(), 0u);
        // The first insert into a heap without capacity makes room for two, and the third insert
        // doubles that to four.
        from_zero.insert_grow(1);
        EXPECT_EQ(from_zero.size(), 1u);
        EXPECT_EQ(from_zero.capacity(), 2u);
        from_zero.insert_grow(2);
        from_zero.insert_grow(3);
        EXPECT_EQ(from_zero.size(), 3u);
        EXPECT_EQ(from_zero.capacity(), 4u);

        heap<std::uint64_t> h(16);
        for (std::uint64_t i = 0; i < 16; ++i) {
            // The values fall from 100 to 85, so each new item is the least so far and has to rise
            // to the front. Sixteen items fill the initial capacity exactly; the seventeenth, 7,
            // doubles it.
            h.insert_grow(100 - i);
        }
        EXPECT_EQ(h.capacity(), 16u);
        h.insert_grow(7);
        EXPECT_EQ(h.capacity(), 32u);
        drain(h);
        EXPECT_EQ(h.size(), 0u);
        EXPECT_EQ(h.capacity(), 32u);

        h.insert_grow(5);
        h.pop_front();
        EXPECT_TRUE(h.empty());
        EXPECT_EQ(h.capacity(), 32u);
    }

    TEST(HeapTest, ClearKeepsTheVectorAndTheHeapRefills)
    {
        heap<std::uint64_t> h(4);
        // The fifth item exceeds the capacity of 4 and doubles it to 8, the capacity that clear()
        // must keep.
        for (std::uint64_t v : {9, 2, 7, 4, 8}) {
            h.insert_grow(v);
        }
        EXPECT_EQ(h.capacity(), 8u);
        h.clear();
        EXPECT_TRUE(h.empty());
        EXPECT_EQ(h.capacity(), 8u);
        for (std::uint64_t v : {6, 1, 3}) {
            h.insert_grow(v);
        }
        EXPECT_EQ(h.capacity(), 8u);
        // Only the items inserted after clear() may come out, with none of the earlier five among
        // them.
        EXPECT_EQ(drain(h), (std::vector<std::uint64_t>{1, 3, 6}));
    }

    TEST(HeapTest, DrainsInOrder)
    {
        heap<std::uint64_t> small(16);
        for (std::uint64_t v : {5, 3, 3, 7, 1}) {
            small.insert_grow(v);
        }
        EXPECT_EQ(drain(small), (std::vector<std::uint64_t>{1, 3, 3, 5, 7}));

        for (unsigned seed : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            std::mt19937_64 rng(seed);
            std::vector<std::uint64_t> model;
            // std::greater puts the largest item at the front, hence the descending sorts of the
            // model. Seed 1 starts with no capacity, so growth from zero is mixed with pops as
            // well.
            heap<std::uint64_t, std::greater<std::uint64_t>> h(seed == 1 ? 0 : 16);
            for (int i = 0; i < 500; ++i) {
                // With 500 draws from 40 values, duplicates are certain and pops regularly meet
                // equal items. The fixed seeds repeat the same sequence on each run.
                const std::uint64_t v = rng() % 40;
                model.push_back(v);
                h.insert_grow(v);
                // An item was inserted just above, so neither the heap nor the model can be empty
                // when the front is read and removed.
                if (rng() % 4 == 0) {
                    std::sort(model.begin(), model.end(), std::greater<>());
                    ASSERT_EQ(h.front(), model.front());
                    model.erase(model.begin());
                    h.pop_front();
                }
            }
            std::sort(model.begin(), model.end(), std::greater<>());
            EXPECT_EQ(drain(h), model);
        }
    }

    TEST(HeapTest, PopFrontAllRemovesEveryEquivalentItem)
    {
        // keys are inserted in the order given, and left is what drains after one pop_front_all.
        // For {2, 5, 2, 5, 1, 1} the front is 1, so both 1s go while the pairs of 2 and 5 stay.
        struct Case
        {
            std::vector<std::uint64_t> keys;
            std::vector<std::uint64_t> left;
        };
        const Case cases[] = {
            {{4, 4, 4, 9}, {9}},
            {{9, 4, 4, 4}, {9}},
            {{3, 3, 3}, {}},
            {{8}, {}},
            {{2, 5, 2, 5, 1, 1}, {2, 2, 5, 5}},
        };
        for (const auto &c : cases) {
            heap<Tagged, TaggedLess> h(16);
            char tag = 'a';
            for (std::uint64_t key : c.keys) {
                // equivalent items differ in their tags, as key_value items in their values
                h.insert_grow({key, tag++});
            }
            h.pop_front_all();
            std::vector<std::uint64_t> left;
            // Only keys are compared, because the order in which equivalent items with different
            // tags drain is not what this test settles.
            for (const Tagged &item : drain(h)) {
                left.push_back(item.key);
            }
            EXPECT_EQ(left, c.left);
        }
    }

    TEST(HeapTest, TiesKeepTheirPlaces)
    {
        // a new item stops below an equivalent parent
        heap<Tagged, TaggedLess> rising;
        rising.insert_grow({1, 'a'});
        rising.insert_grow({1, 'b'});
        rising.insert_grow({1, 'c'});
        EXPECT_EQ(rising.front().tag, 'a');

        // of two equivalent children the right one rises
        heap<Tagged, TaggedLess> h;
        // After these inserts p is at the front, l at index 1 and r at index 2. Overwriting the
        // front with key 9 makes it greater than both children, so downfix has to choose between
        // two equal keys; r rises and p takes its place at index 2.
        h.insert_grow({0, 'p'});
        h.insert_grow({5, 'l'});
        h.insert_grow({5, 'r'});
        h.front() = {9, 'p'};
        h.downfix(0);
        EXPECT_EQ(h.front().tag, 'r');
        EXPECT_EQ(h[1].tag, 'l');
        EXPECT_EQ(h[2].tag, 'p');

        // a parent equivalent to its chosen child stays
        h.front() = {5, 'q'};
        h.downfix(0);
        EXPECT_EQ(h.front().tag, 'q');
    }

    TEST(HeapTest, UnionIteratorKeysOrderFromTheLastElement)
    {
        const ForwardKeyLess less;
        EXPECT_TRUE(less({{9, 5}}, {{1, 6}}));
        EXPECT_FALSE(less({{1, 6}}, {{9, 5}}));
        EXPECT_TRUE(less({{5}}, {{3, 5}}));
        EXPECT_FALSE(less({{2, 5}}, {{2, 5}}));

        // Ascending, these are {5}, {3, 5}, {9, 5}, {1, 6}, {0, 7}. The forward heap therefore
        // starts with the first and the backward heap with the last.
        const std::vector<KeyItem> items = {{{1, 6}}, {{9, 5}}, {{3, 5}}, {{5}}, {{0, 7}}};
        heap<KeyItem, ForwardKeyLess> forward(4);
        heap<KeyItem, BackKeyLess> back(0);
        for (const auto &item : items) {
            forward.insert_grow(item);
            back.insert_grow(item);
        }
        EXPECT_EQ(forward.front().key, (std::vector<std::uint64_t>{5}));
        EXPECT_EQ(back.front().key, (std::vector<std::uint64_t>{0, 7}));

        // the union iterator re-reads the front's key after stepping its inner iterator
        forward.front().key = {4, 9};
        forward.downfix(0);
        EXPECT_EQ(forward.front().key, (std::vector<std::uint64_t>{3, 5}));
        const auto rest = drain(forward);
        ASSERT_EQ(rest.size(), 5u);
        EXPECT_EQ(rest.back().key, (std::vector<std::uint64_t>{4, 9}));
    }

}
