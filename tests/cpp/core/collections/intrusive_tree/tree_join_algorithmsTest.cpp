#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <core/collections/intrusive_tree/tree_join_algorithms.hpp>

#include "TreeTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using Kind = testing::BIndexU64Kind;
        using tree_type = testing::TestTree<Kind>;
        using traits = tree_type::traits;
        using node_ptr = tree_type::node_ptr;
        using join = intrusive::detail::tree_join_algorithms<traits>;
        using join_stack = join::join_stack;

        // The shape text of a search tree over the keys lo, lo + step, ... hi; the root of
        // each subtree is drawn from its keys by rng, or is the middle one without rng.
        std::string shapeOf(std::uint64_t lo, std::uint64_t hi, std::uint64_t step, std::mt19937_64 *rng = nullptr)
        {
            if (lo > hi) {
                return "";
            }
            const std::uint64_t count = (hi - lo) / step + 1;
            const std::uint64_t at = rng ? (*rng)() % count : count / 2;
            const std::uint64_t key = lo + at * step;
            const std::string left = key == lo ? "" : shapeOf(lo, key - step, step, rng);
            const std::string right = key == hi ? "" : shapeOf(key + step, hi, step, rng);
            if (left.empty() && right.empty()) {
                return std::to_string(key);
            }
            return std::to_string(key) + "(" + left + "," + right + ")";
        }

        // The keys on the stack, bottom first.
        std::vector<std::uint64_t> keysOf(join_stack stack)
        {
            std::vector<std::uint64_t> keys;
            for (; !stack.empty(); stack.pop()) {
                keys.insert(keys.begin(), stack.top()->get_key());
            }
            return keys;
        }

        struct TreeJoinTest : public ::testing::Test
        {
            testing::TestMemspace tm;
            tree_type tree{tm.memspace()};
            const traits::comp_t comp{};
            join_stack stack;
        };

        enum class Begin
        {
            forward,
            backward,
            spine
        };

        void begin(Begin how, const node_ptr &header, join_stack &stack, std::uint64_t key)
        {
            const traits::comp_t comp{};
            switch (how) {
            case Begin::forward:
                join::beginJoinForward(header, stack, key, comp);
                break;
            case Begin::backward:
                join::beginJoinBackward(header, stack, key, comp);
                break;
            case Begin::spine:
                join::beginJoinBackward(header, stack);
                break;
            }
        }
    }

    TEST_F(TreeJoinTest, BeginOperationsPushNothingForAnEmptyTreeOrANullHeader)
    {
        for (const node_ptr &header : {tree.header(), node_ptr()}) {
            for (const Begin how : {Begin::forward, Begin::backward, Begin::spine}) {
                begin(how, header, stack, 5);
                EXPECT_TRUE(stack.empty());
                EXPECT_EQ(stack.depth(), 0u);
            }
        }
    }

    // Each case: a tree, how the stack is seeded (the stack then), one join, its result and the
    // key on top afterwards (0: the stack is empty).
    TEST_F(TreeJoinTest, SingleJoinsEndOnTheNodeTheyPromise)
    {
        enum class Join
        {
            forward,
            backward,
            bound
        };
        struct Case
        {
            const char *shape;
            Begin how;
            Join what;
            std::uint64_t key;
            std::vector<std::uint64_t> seeded;
            bool found;
            std::uint64_t top;
        };
        const Case cases[] = {
            // below every key: root and leftmost; the leftmost stays on top, no descent
            {"20(10,30)", Begin::forward, Join::forward, 5, {20, 10}, true, 10},
            // above every key: all dropped, the descent runs right off the tree
            {"20(10,30)", Begin::forward, Join::forward, 35, {20}, false, 0},
            {"20(10,30)", Begin::forward, Join::forward, 20, {20}, true, 20},
            // between keys: the first node above
            {"20(10,30)", Begin::forward, Join::forward, 15, {20}, true, 20},
            {"20(10,30)", Begin::forward, Join::forward, 25, {20}, true, 30},
            // a one-node tree: the root is pushed as root and as leftmost
            {"7", Begin::forward, Join::forward, 3, {7, 7}, true, 7},
            {"7", Begin::forward, Join::forward, 7, {7}, true, 7},
            {"7", Begin::forward, Join::forward, 9, {7}, false, 0},
            {"20(10,30)", Begin::backward, Join::backward, 35, {20, 30}, true, 30},
            {"20(10,30)", Begin::backward, Join::backward, 5, {20}, false, 0},
            {"20(10,30)", Begin::backward, Join::backward, 15, {20}, true, 10},
            {"20(10,30)", Begin::backward, Join::backward, 25, {20}, true, 20},
            {"20(10,30)", Begin::backward, Join::backward, 30, {20}, true, 30},
            // the right spine; above every key nothing moves
            {"20(10,30(25,))", Begin::spine, Join::bound, 35, {20, 30}, true, 30},
            {"20(10,30(25,))", Begin::spine, Join::bound, 30, {20, 30}, true, 30},
            {"20(10,30(25,))", Begin::spine, Join::bound, 22, {20, 30}, true, 25},
            // below every key: the spine is dropped and the descent from the root ends leftmost
            {"20(10(5,),30)", Begin::spine, Join::bound, 1, {20, 30}, true, 5},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.shape) + " key " + std::to_string(c.key));
            testing::TestMemspace space;
            tree_type t(space.memspace());
            t.build(c.shape);
            join_stack s;
            begin(c.how, t.header(), s, c.key);
            EXPECT_EQ(keysOf(s), c.seeded);
            switch (c.what) {
            case Join::forward:
                EXPECT_EQ(join::joinForward(s, c.key, comp), c.found);
                break;
            case Join::backward:
                EXPECT_EQ(join::joinBackward(s, c.key, comp), c.found);
                break;
            case Join::bound:
                join::joinBound(s, c.key, comp);
                break;
            }
            ASSERT_EQ(s.empty(), c.top == 0);
            if (c.top != 0) {
                EXPECT_EQ(s.top()->get_key(), c.top);
            }
        }
    }

    TEST_F(TreeJoinTest, ForwardJoinsStepThroughTheKeys)
    {
        tree.build("20(10,30)");
        join::beginJoinForward(tree.header(), stack, 5, comp);
        const std::pair<std::uint64_t, std::uint64_t> steps[] = {{5, 10}, {15, 20}, {25, 30}};
        for (const auto &[key, top] : steps) {
            ASSERT_TRUE(join::joinForward(stack, key, comp));
            EXPECT_EQ(stack.top()->get_key(), top);
        }
        EXPECT_FALSE(join::joinForward(stack, std::uint64_t(35), comp));
        EXPECT_TRUE(stack.empty());
    }

    // Runs of joins over random trees against a sorted model: forward with rising keys,
    // backward with falling keys, and a bound followed by forward joins.
    TEST_F(TreeJoinTest, RunsOfJoinsFindWhatTheSortedKeysGive)
    {
        const std::uint64_t seeds[] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (const std::uint64_t seed : seeds) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::mt19937_64 rng(seed);
            const std::uint64_t n = 1 + rng() % 60;
            testing::TestMemspace space;
            tree_type t(space.memspace());
            t.build(shapeOf(10, 10 * n, 10, &rng));
            const auto first_not_below = [](std::uint64_t key) -> std::uint64_t {
                return key <= 10 ? 10 : (key + 9) / 10 * 10;
            };
            const std::uint64_t last = 10 * n;

            for (int run = 0; run < 4; ++run) {
                // forward
                join_stack s;
                std::uint64_t key = rng() % 30;
                join::beginJoinForward(t.header(), s, key, comp);
                for (; key <= last + 20; key += rng() % 25) {
                    const bool found = join::joinForward(s, key, comp);
                    ASSERT_EQ(found, key <= last) << "forward key " << key;
                    if (!found) {
                        EXPECT_TRUE(s.empty());
                        break;
                    }
                    ASSERT_EQ(s.top()->get_key(), first_not_below(key)) << "forward key " << key;
                }

                // backward
                s.clear();
                std::uint64_t down = last + 20 - rng() % 30;
                join::beginJoinBackward(t.header(), s, down, comp);
                for (;;) {
                    const bool found = join::joinBackward(s, down, comp);
                    ASSERT_EQ(found, down >= 10) << "backward key " << down;
                    if (!found) {
                        EXPECT_TRUE(s.empty());
                        break;
                    }
                    ASSERT_EQ(s.top()->get_key(), std::min(down / 10 * 10, last)) << "backward key " << down;
                    const std::uint64_t step = rng() % 25;
                    if (step > down) {
                        break;
                    }
                    down -= step;
                }

                // bound, then forward from there
                s.clear();
                std::uint64_t bound = rng() % (last + 30);
                join::beginJoinBackward(t.header(), s);
                join::joinBound(s, bound, comp);
                ASSERT_FALSE(s.empty());
                ASSERT_EQ(s.top()->get_key(), std::min(first_not_below(bound), last)) << "bound " << bound;
                for (bound += rng() % 25; bound <= last; bound += rng() % 25) {
                    ASSERT_TRUE(join::joinForward(s, bound, comp));
                    ASSERT_EQ(s.top()->get_key(), first_not_below(bound)) << "forward after bound " << bound;
                }
            }
        }
    }

    // Keys of one value compare equal although the items differ: a join stops on one of them.
    TEST(TreeJoinKeyValueTest, JoinsStopOnANodeOfAnEqualKey)
    {
        using kv_tree = testing::TestTree<testing::KeyValueKind>;
        using kv_join = intrusive::detail::tree_join_algorithms<kv_tree::traits>;
        testing::TestMemspace tm;
        kv_tree tree(tm.memspace());
        tree.build("20.2(10.1(10,10.2),20.3(20.1,30))");
        const kv_tree::traits::comp_t comp{};
        for (const std::uint64_t key : {10, 20}) {
            kv_join::join_stack s;
            kv_join::beginJoinForward(tree.header(), s, key, comp);
            ASSERT_TRUE(kv_join::joinForward(s, key, comp));
            EXPECT_EQ(s.top()->get_key().m_key, key);
            s.clear();
            kv_join::beginJoinBackward(tree.header(), s, key, comp);
            ASSERT_TRUE(kv_join::joinBackward(s, key, comp));
            EXPECT_EQ(s.top()->get_key().m_key, key);
        }
    }

    // Each join starts where the last one stopped: a run over every key maps each node about
    // once in all, and no step maps more than one path of the tree.
    TEST_F(TreeJoinTest, AscendingJoinsMapOnlyTheNodesNearThePosition)
    {
        constexpr std::uint64_t n = 1023;
        tree.build(shapeOf(1, n, 1));
        ASSERT_EQ(tree.height(), 10u);
        tm.commit();

        const node_ptr header = tree.header();
        join::beginJoinForward(header, stack, std::uint64_t(1), comp);
        std::size_t total = 0;
        std::size_t most = 0;
        for (std::uint64_t key = 1; key <= n; ++key) {
            const std::size_t before = tm.prefix().mapCount();
            ASSERT_TRUE(join::joinForward(stack, key, comp));
            ASSERT_EQ(stack.top()->get_key(), key);
            const std::size_t maps = tm.prefix().mapCount() - before;
            total += maps;
            most = std::max(most, maps);
        }
        EXPECT_LE(most, tree.height() + 1);
        // a descent from the root for every key would map about n * height nodes
        EXPECT_LE(total, 3 * n);
    }

}
