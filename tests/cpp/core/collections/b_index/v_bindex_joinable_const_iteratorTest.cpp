/*
 * Checks the joinable iterators of v_bindex: joins, single steps, limits, bounds, peeks, duplicate
 * checks and copies, in both directions. Small indexes with a known block and tree layout pin down
 * exact positions, first through a table of scripted steps replayed on one iterator per case, then
 * through separate tests for equal items, block items keyed by address and the number of page
 * mappings. The last test replays random operations on an iterator and on a simple model over
 * std::set, and compares the two after each step. The tests share a fixture that supplies the
 * memspace, so a layout check has to hold before the positions that follow from it mean anything.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/key_value.hpp>
#include <core/collections/range_tree/BlockItemT.hpp>
#include <core/collections/vector/JoinableIterator.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "BIndexTestSupport.hpp"
#include "SortedVectorItems.hpp"

namespace hvk
{

    namespace
    {
        using testing::blockSizes;
        using testing::nodesOf;
        using testing::pageFor;

        using Index = v_bindex<std::uint64_t>;
        using Joinable = Index::joinable_const_iterator;
        using Items = std::vector<std::uint64_t>;

        // Breaks the build, not a test run, if the iterator stops meeting the concept that join
        // code is written against.
        static_assert(JoinableIterator<Joinable>);

        // Marks the end position in expected values. The items in these tests are small and
        // non-negative, so -1 cannot be mistaken for one.
        constexpr std::int64_t END = -1;

        // Folds position and end state into one signed number, so a single comparison covers both.
        // The end is tested first because the iterator is dereferenced only when it stands on an
        // item.
        std::int64_t at(const Joinable &it) { return it.isEnd() ? END : std::int64_t(*it); }

        // GoogleTest builds a new fixture for each test, so tests do not see each other's indexes.
        // Indexes created within one test do share the memspace.
        struct JoinableTest : public ::testing::Test
        {
            testing::TestMemspace tm;
            // Refers into tm, so tm has to stay declared before it: members are initialised in
            // declaration order.
            Memspace &ms = tm.memspace();

            // Blocks [10, 20, 30] [40, 50] [60, 70, 80] (the last one's items given), whose
            // nodes A, B, C form the tree A(, C(B, )): inserted A, C, then B.
            Index threeNodes(const Items &last = {60, 70, 80})
            {
                // The page size is chosen for four items, small enough that the seven or eight
                // items inserted here end up in three blocks.
                Index index(ms, pageFor<std::uint64_t>(4));
                // The order of insertion decides which node is created first and so the shape of
                // the tree. Inserting in sorted order would not be the same setup. The first
                // element of last goes in here, so last must not be empty.
                for (std::uint64_t item : {std::uint64_t(10), std::uint64_t(20), std::uint64_t(30), last[0]}) {
                    index.insert(item);
                }
                // Starts at 1 because last[0] is already in the index.
                for (std::size_t i = 1; i < last.size(); ++i) {
                    index.insert(last[i]);
                }
                // 40 and 50 come after the last block is complete, so their node is the newest and
                // hangs to the left of the node that starts with last[0].
                index.insert(40);
                index.insert(50);
                const auto nodes = nodesOf(index);
                // EXPECT is used because ASSERT macros need a function returning void, and this
                // one returns the index. A wrong layout is reported here, and the caller's steps
                // still run.
                EXPECT_EQ(blockSizes(index), (std::vector<std::size_t>{3, 2, last.size()}));
                using traits = Index::tree_type::node_traits;
                // The header's parent link leads to the root, the usual convention of intrusive
                // trees.
                const auto root = traits::get_parent(index.getTree().header());
                EXPECT_EQ(Index::tree::keyOf(root), 10u);
                const auto right = traits::get_right(root);
                EXPECT_EQ(Index::tree::keyOf(right), last[0]);
                // The middle block hangs below the right node, so reaching 40 from the root means
                // going right and then left. The cases that move between nodes depend on this
                // detour.
                EXPECT_EQ(Index::tree::keyOf(traits::get_left(right)), 40u);
                return index;
            }
        };

        // The actions a scripted case can take. EdgeCases turns each into a call or operator on
        // the iterator under test; copy is the exception, as it makes a second iterator and
        // assigns it back.
        enum class Op
        {
            join,
            next,
            prev,
            stop,
            reset,
            limit,
            bound,
            peek,
            dup,
            copy
        };

        // One action with its argument and expected outcome. The helper functions below fill it
        // in, so a case reads as a line of calls.
        struct Step
        {
            Op op;
            std::uint64_t key = 0;
            int direction = 1;
            // join, limit, peek, dup: the answer; the item stood on (peek: reported) or END
            bool ok = true;
            std::int64_t item = END;
        };

        // A named script run from a fresh iterator. The items of the last block can be replaced,
        // and leaving them out gives 60, 70, 80.
        struct Case
        {
            std::string name;
            // Handed to beginJoin and fixed for the whole case, whereas each join step carries a
            // direction of its own that may be the opposite one.
            std::int32_t direction;
            std::vector<Step> steps;
            Items last = {60, 70, 80};
        };

        // The expected answer follows from the position: a join succeeds exactly when it ends on
        // an item. So join(25, 1, 30) expects true, and join(90, 1, END) expects false.
        Step join(std::uint64_t key, int direction, std::int64_t item)
        {
            return {Op::join, key, direction, item != END, item};
        }
        Step next(std::int64_t item) { return {Op::next, 0, 1, true, item}; }
        Step prev(std::int64_t item) { return {Op::prev, 0, 1, true, item}; }
        Step limit(std::uint64_t key, bool ok, std::int64_t item) { return {Op::limit, key, 1, ok, item}; }
        Step bound(std::uint64_t key, std::int64_t item) { return {Op::bound, key, 1, true, item}; }
        // Here the item is the reported key and not a position, since a peek must leave the
        // iterator where it was. END stands for a peek that finds nothing.
        Step peek(std::uint64_t key, std::int64_t reported) { return {Op::peek, key, 1, reported != END, reported}; }
        Step dup(bool answer, std::int64_t item) { return {Op::dup, 0, 1, answer, item}; }
        // Like reset, expected to leave the iterator at the end. A join after either one is no
        // longer held back by the old item: after 80 and the end, joining 5 forward gives 10.
        Step stop() { return {Op::stop, 0, 1, true, END}; }
        Step reset() { return {Op::reset, 0, 1, true, END}; }
        Step copy(std::int64_t item) { return {Op::copy, 0, 1, true, item}; }

        // The joins, steps, bounds, peeks and limits over blocks [10, 20, 30] [40, 50]
        // [60, 70, 80], each case on a fresh iterator.
        TEST_F(JoinableTest, EdgeCases)
        {
            // A forward join goes to the first item not below the key but does not go back: from
            // 10, key 25 gives 30, while on 40 key 15 stays on 40. A backward join mirrors this,
            // so from 80 key 65 gives 60. A bound may go back: from 80, key 25 gives 30. A peek
            // reports the last item not above both the key and the current item, so from 50 key 60
            // reports 50. Limits are exclusive: on 60 with limit 70, the next step reaches the
            // end.
            const std::vector<Case> cases = {
                {"forward starts first", 1, {next(20)}},
                {"backward starts last", -1, {prev(70)}},
                {"joins forward through the nodes", 1, {join(25, 1, 30), join(45, 1, 50), join(55, 1, 60), join(90, 1, END)}},
                {"join onto a node key", 1, {join(40, 1, 40)}},
                {"join past the last node", 1, {join(30, 1, 30), join(85, 1, END)}},
                {"join below the current item stays", 1, {join(40, 1, 40), join(15, 1, 40)}},
                {"join from the end after running off",
                 1,
                 {join(80, 1, 80), next(END), join(5, 1, 10)}},
                {"joins backward", -1, {join(65, -1, 60), join(45, -1, 40), join(5, -1, END)}},
                {"steps across blocks",
                 1,
                 {join(30, 1, 30), next(40), prev(30), join(10, -1, 10), prev(END)}},
                {"step off the last item", -1, {next(END)}},
                {"forward limit ends a join", 1, {limit(50, true, 10), join(45, 1, END)}},
                {"a key beyond the limit fails at once", 1, {limit(50, true, 10), join(55, 1, END)}},
                {"forward limit ends a step", 1, {join(40, 1, 40), limit(50, true, 40), next(END)}},
                {"limit below the current item", 1, {join(60, 1, 60), limit(50, false, END)}},
                {"limit above the current item", 1, {join(60, 1, 60), limit(70, true, 60), next(END)}},
                {"backward limit ends a step", -1, {join(40, -1, 40), limit(30, true, 40), prev(END)}},
                {"direction 0 starts last and admits nothing limited",
                 0,
                 {copy(80), limit(90, false, END), join(50, 1, END), join(50, -1, END)}},
                {"copies stand on the same item", 1, {join(40, 1, 40), copy(40), next(50)}},
                {"a copy at the end is at the end", 1, {stop(), copy(END), join(20, 1, 20)}},
                {"reset then join", 1, {join(40, 1, 40), reset(), join(35, 1, 40)}},
                // joins from the end search the current node's block too
                {"stop on 40 then join 45", 1, {join(40, 1, 40), stop(), join(45, 1, 50)}},
                {"reset on 40 then join 45", 1, {join(40, 1, 40), reset(), join(45, 1, 50)}},
                {"reset on 70 then join 75", 1, {join(70, 1, 70), reset(), join(75, 1, 80)}},
                {"stop on 70 then join 95", 1, {join(70, 1, 70), stop(), join(95, 1, END)}},
                // a stack built by a forward join is not reused backward
                {"peek after a forward join", 1, {join(45, 1, 50), peek(35, 30), peek(5, END)}},
                {"bound after a forward join", 1, {join(85, 1, END), join(75, 1, 80), bound(25, 30), bound(5, 10)}},
                {"backward join after forward ones",
                 1,
                 {join(45, 1, 50), join(75, 1, 80), join(35, -1, 30), join(65, -1, 30)}},
                // bounds on [10, 20, 30] [40, 50] [70, 80]
                {"bounds within the last block", -1, {bound(75, 80), bound(70, 70)}, {70, 80}},
                {"bounds back through the nodes",
                 -1,
                 {bound(40, 40), bound(35, 40), bound(25, 30), bound(5, 10)},
                 {70, 80}},
                {"peeks from 50 after steps only",
                 1,
                 {next(20), next(30), next(40), next(50), peek(45, 40), peek(60, 50), peek(35, 30), peek(5, END),
                  prev(40), peek(60, 40), next(50)},
                 {70, 80}},
                {"peek within a forward limit",
                 1,
                 {join(40, 1, 40), limit(45, true, 40), peek(50, END), peek(44, 40)},
                 {70, 80}},
                {"peek within a backward limit",
                 -1,
                 {join(50, -1, 50), limit(35, true, 50), peek(35, END), peek(45, 40)},
                 {70, 80}},
                {"peek at the end searches the whole index", 1, {stop(), peek(55, 50), peek(5, END)}},
                {"duplicates only of equal neighbours", 1, {dup(false, 10), join(30, 1, 30), dup(false, 30)}},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // Built anew for each case, since the last block may differ between cases.
                const Index index = threeNodes(c.last);
                auto it = index.beginJoin(c.direction);
                for (std::size_t n = 0; n < c.steps.size(); ++n) {
                    const Step &step = c.steps[n];
                    // Adds the step number to the case name in a failure message, as every step
                    // shares the same few check lines.
                    SCOPED_TRACE(::testing::Message() << "step " << n);
                    switch (step.op) {
                    case Op::join:
                        EXPECT_EQ(it.join(step.key, step.direction), step.ok);
                        break;
                    case Op::next:
                        ++it;
                        break;
                    case Op::prev:
                        --it;
                        break;
                    case Op::stop:
                        it.stop();
                        break;
                    case Op::reset:
                        it.reset();
                        break;
                    case Op::limit:
                        EXPECT_EQ(it.limitBy(step.key), step.ok);
                        break;
                    case Op::bound:
                        it.joinBound(step.key);
                        break;
                    case Op::peek: {
                        // Remembered so that the check after the peek can show that the iterator
                        // did not move, whether or not something was found.
                        const auto before = at(it);
                        const auto [item, ok] = it.peek(step.key);
                        EXPECT_EQ(ok, step.ok);
                        // When the peek fails the key beside the flag is not looked at, so nothing
                        // is required of it.
                        if (ok) {
                            EXPECT_EQ(std::int64_t(item), step.item);
                        }
                        EXPECT_EQ(at(it), before);
                        // Skips the common position check below the switch, because for a peek
                        // step.item holds the reported key. After join(45, 1, 50), peek(35, 30)
                        // reports 30 while the iterator still stands on 50.
                        continue;
                    }
                    case Op::dup:
                        EXPECT_EQ(it.isNextKeyDuplicated(), step.ok);
                        break;
                    // Goes through the copy constructor and the assignment operator in turn. The
                    // steps that follow run on the assigned iterator, so state lost in either
                    // would show up there as well.
                    case Op::copy: {
                        const Joinable copied(it);
                        it = copied;
                        break;
                    }
                    }
                    if (step.op != Op::dup) {
                        EXPECT_EQ(at(it), step.item);
                    }
                }
            }

            // an index without items: at the end both ways, and joins fail
            const Index empty(ms);
            for (std::int32_t direction : {1, -1}) {
                auto it = empty.beginJoin(direction);
                EXPECT_TRUE(it.isEnd());
                EXPECT_FALSE(it.join(std::uint64_t(5), direction));
                // Joining against the iterator's own direction must fail too, not only the
                // direction it was opened with.
                EXPECT_FALSE(it.join(std::uint64_t(5), -direction));
                EXPECT_FALSE(it.peek(std::uint64_t(5)).second);
            }
        }

        // A forward join leaves a stack in the right part of the tree; bounds and peeks to keys
        // left of it start their own. Blocks [10, 11] .. [70, 71] appended form the tree
        // 10(, 50(30(20, 40), 60(, 70))).
        TEST_F(JoinableTest, BoundsAndPeeksAfterForwardJoins)
        {
            // Two items per block, so the fourteen items below make seven blocks, enough for a
            // tree with nodes on both sides of 50.
            Index index(ms, pageFor<std::uint64_t>(2));
            Items items;
            // Produces 10, 11, 20, 21 and so on up to 70, 71, already in order, as they are
            // appended and not inserted one at a time.
            for (std::uint64_t key = 10; key <= 70; key += 10) {
                items.push_back(key);
                items.push_back(key + 1);
            }
            index.bulkPushBack(items.data(), items.data() + items.size());
            using traits = Index::tree_type::node_traits;
            const auto root = traits::get_parent(index.getTree().header());
            // ASSERT stops the test if the tree has another shape, because the keys below are
            // picked for this one: 65 leads to the right of 50, and 25 to its left.
            ASSERT_EQ(Index::tree::keyOf(root), 10u);
            ASSERT_EQ(Index::tree::keyOf(traits::get_right(root)), 50u);

            auto bounded = index.beginJoin(1);
            ASSERT_TRUE(bounded.join(std::uint64_t(65), 1));
            EXPECT_EQ(*bounded, 70u);
            // The bound is the first item not below the key. For 25 that is 30, in the subtree
            // left of 50, which the path taken to 70 does not contain.
            bounded.joinBound(std::uint64_t(25));
            EXPECT_EQ(*bounded, 30u);

            // A second iterator repeats the join, so the peek starts from the state the forward
            // join left and not from the one the bound left.
            auto peeking = index.beginJoin(1);
            ASSERT_TRUE(peeking.join(std::uint64_t(65), 1));
            const auto [found, ok] = peeking.peek(std::uint64_t(25));
            EXPECT_TRUE(ok);
            // The peek looks downward: the last item not above 25 is 21, the second item of block
            // [20, 21]. The iterator itself stays on 70.
            EXPECT_EQ(found, 21u);
            EXPECT_EQ(*peeking, 70u);
        }

        TEST_F(JoinableTest, BoundRefusedOnceLimited)
        {
            const Index index = threeNodes();
            auto it = index.beginJoin(-1);
            // All items lie above 5, so this backward limit excludes none and the iterator stays
            // on 80. What is refused below is thus due to the limit being set, not to where the
            // iterator stands.
            it.limitBy(5);
            // One key below all items, one between them and one above them: the refusal does not
            // depend on the key.
            for (std::uint64_t key : {0, 45, 100}) {
                testing::expectError<InternalException>(
                    [&] { it.joinBound(key); },
                    "joinBound cannot be used with limited iterator, first call joinBound, set limits next");
            }
            // A refused bound must leave the position untouched.
            EXPECT_EQ(at(it), 80);
        }

        // Among equal items the join, the copy and the bound stand where the block search
        // meets them: the third of 5, 5, 5, 5.
        TEST_F(JoinableTest, EqualItemsAndDuplicates)
        {
            using KV = key_value<std::uint64_t, std::uint64_t>;
            using KVIndex = v_bindex<KV>;
            KVIndex index(ms);
            // The values number the items, which is how the test tells apart items whose keys are
            // equal.
            const std::vector<KV> items = {{5, 0}, {5, 1}, {5, 2}, {5, 3}, {7, 4}};
            index.bulkPushBack(items.data(), items.data() + items.size());
            auto forward = index.beginJoin(1);
            EXPECT_EQ((*forward).m_value, 0u);
            // a copy joins to the item it copies
            const KVIndex::joinable_const_iterator copied(forward);
            // The copy stands on an equal key but not on the same item: the original is on value 0
            // and the copy on value 2. Code that copies an iterator inside a run of equal keys
            // must not count on the exact item.
            EXPECT_EQ((*copied).m_value, 2u);
            // The iterator already stands on a 5, yet the join still moves it, from value 0 to
            // value 2.
            EXPECT_TRUE(forward.join(std::uint64_t(5), 1));
            EXPECT_EQ((*forward).m_value, 2u);
            auto backward = index.beginJoin(-1);
            EXPECT_TRUE(backward.join(std::uint64_t(5), -1));
            EXPECT_EQ((*backward).m_value, 2u);
            // The neighbour in backward direction is value 1, whose key is 5 as well.
            EXPECT_TRUE(backward.isNextKeyDuplicated());

            KVIndex twenties(ms);
            const std::vector<KV> run = {{20, 0}, {20, 1}, {20, 2}, {20, 3}, {20, 4}};
            twenties.bulkPushBack(run.data(), run.data() + run.size());
            auto last = twenties.beginJoin(-1);
            EXPECT_EQ((*last).m_value, 4u);
            // From value 4 the bound goes back to value 2, not to the first of the run, although
            // all five keys equal the bound.
            last.joinBound(std::uint64_t(20));
            EXPECT_EQ((*last).m_value, 2u);

            // duplicates across a block edge: [10, 20, 20] [20, 30]
            Index edge(ms, pageFor<std::uint64_t>(3));
            const Items edge_items = {10, 20, 20, 20, 30};
            edge.bulkPushBack(edge_items.data(), edge_items.data() + edge_items.size());
            auto up = edge.beginJoin(1);
            ++up;
            ++up;
            // The iterator stands on the last item of the first block, so the equal 20 it has to
            // notice is the first item of the next block.
            EXPECT_TRUE(up.isNextKeyDuplicated());
            ++up;
            ++up;
            EXPECT_EQ(*up, 30u);
            // 30 is the last item. Having no neighbour counts as not duplicated.
            EXPECT_FALSE(up.isNextKeyDuplicated());
            auto down = edge.beginJoin(-1);
            --down;
            EXPECT_EQ(*down, 20u);
            // Which neighbour is compared depends on the iterator's direction. Going down from the
            // 20 in the second block, the neighbour is the 20 in the first block; the item on the
            // other side is 30 and would give false.
            EXPECT_TRUE(down.isNextKeyDuplicated());
            EXPECT_FALSE(edge.beginJoin(-1).isNextKeyDuplicated());
            auto lowest = edge.beginJoin(-1);
            lowest.join(std::uint64_t(10), -1);
            // The lowest item of a backward iterator has no neighbour left, the mirror image of 30
            // in the forward case.
            EXPECT_FALSE(lowest.isNextKeyDuplicated());
        }

        TEST_F(JoinableTest, PlainIteratorAtTheJoinedItem)
        {
            const Index index = threeNodes();
            Index::joinable_iterator it(index.beginJoin(1));
            ASSERT_TRUE(it.join(std::uint64_t(40), 1));
            // The plain iterator moves on its own. It walks 40, 50 and over the block edge to 60,
            // while the joinable one it came from still stands on 40.
            auto plain = it.getIterator();
            EXPECT_EQ(*plain, 40u);
            ++plain;
            EXPECT_EQ(*plain, 50u);
            ++plain;
            EXPECT_EQ(*plain, 60u);
            EXPECT_EQ(*it, 40u);
        }

        // A join inside the open block maps nothing; a join through the tree continues from
        // the nodes on its stack instead of the root.
        TEST_F(JoinableTest, JoinsReuseTheBlockAndTheStack)
        {
            Index index(ms, pageFor<std::uint64_t>(8));
            const Items items = testing::range(0, 4000);
            index.bulkPushBack(items.data(), items.data() + items.size());
            tm.commit();
            index.commit();
            auto it = index.beginJoin(1);
            // Cleared after beginJoin, so that mappings made to open the first block are not
            // counted. Key 5 lies in that block, hence the expected count of zero.
            tm.prefix().clearCalls();
            EXPECT_TRUE(it.join(std::uint64_t(5), 1));
            EXPECT_EQ(tm.prefix().mapCount(), 0u);
            std::size_t from_root = 0;
            {
                // Measures the cost of one long join by an iterator that has joined nothing
                // before, as the yardstick for the loop below. The inner scope destroys it before
                // the loop starts.
                auto fresh = index.beginJoin(1);
                tm.prefix().clearCalls();
                fresh.join(std::uint64_t(3000), 1);
                from_root = tm.prefix().mapCount();
            }
            std::size_t successive = 0;
            // Not counted, since the loop clears the calls first. It brings the iterator close to
            // 3000, so the long way there does not distort the average.
            it.join(std::uint64_t(2990), 1);
            // Steps of 8 match the block capacity, so each join has to leave the current block.
            // From 3000 up to 3400 that makes 50 joins, the divisor used below.
            for (std::uint64_t key = 3000; key < 3400; key += 8) {
                tm.prefix().clearCalls();
                ASSERT_TRUE(it.join(key, 1));
                ASSERT_EQ(*it, key);
                successive += tm.prefix().mapCount();
            }
            // one block per join, and a node or two of the stack
            EXPECT_LT(successive / 50.0, from_root - 1.0);
        }

        // Block items limited by an address: the items of that address lie beyond the limit
        // whatever their keys, in both directions.
        TEST_F(JoinableTest, BlockItemLimitsCompareAddresses)
        {
            using Item = BlockItemT<std::int64_t>;
            using BlockIndex = v_bindex<Item, Address, Item::CompT>;
            // With four items to a block and three items per address, the groups do not line up
            // with the block edges, so a limit can fall inside a block.
            BlockIndex index(ms, pageFor<Item>(4));
            std::vector<Item> items;
            for (std::uint64_t address : {100, 200, 300}) {
                for (std::int64_t key : {-1, 0, 1}) {
                    // Each address gets the keys -1, 0 and 1, so a limit that looked at keys as
                    // well as addresses would let some items of the limiting address through or
                    // cut off others.
                    items.push_back({key, UniqueAddress::fromValue(address)});
                }
            }
            index.bulkPushBack(items.data(), items.data() + items.size());
            const auto address = [](std::uint64_t value) { return UniqueAddress::fromValue(value); };
            // Gives 0 at the end, which is none of the addresses in use.
            const auto addressOf = [](const BlockIndex::joinable_const_iterator &it) {
                return it.isEnd() ? 0 : (*it).m_address.getValue();
            };

            auto forward = index.beginJoin(1);
            EXPECT_TRUE(forward.limitBy(address(200)));
            // Exactly the three items of address 100 are visited. The step after them would reach
            // {-1, 200} and has to end the iteration.
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(addressOf(forward), 100u);
                ++forward;
            }
            EXPECT_TRUE(forward.isEnd());
            auto joined = index.beginJoin(1);
            joined.limitBy(address(200));
            // 150 itself is within the limit, but the first item at or after it has address 200,
            // so the join fails on what it finds and not on its key.
            EXPECT_FALSE(joined.join(address(150), 1));
            EXPECT_FALSE(joined.peek(address(250)).second);
            auto on_200 = index.beginJoin(1);
            ASSERT_TRUE(on_200.join(address(200), 1));
            // Joining to an address from below lands on the first item of its group, the one with
            // key -1.
            EXPECT_EQ((*on_200).m_key, -1);
            // The limit excludes its own address, so setting it to the address the iterator stands
            // on already ends the iterator.
            EXPECT_FALSE(on_200.limitBy(address(200)));

            auto backward = index.beginJoin(-1);
            EXPECT_TRUE(backward.limitBy(address(200)));
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(addressOf(backward), 300u);
                --backward;
            }
            EXPECT_TRUE(backward.isEnd());
            auto peeking = index.beginJoin(-1);
            peeking.limitBy(address(200));
            const auto [found, ok] = peeking.peek(address(300));
            EXPECT_TRUE(ok);
            EXPECT_EQ(found.getValue(), 300u);
            // 250 lies on the allowed side of the backward limit, but the closest item at or below
            // it has address 200, which is excluded. The peek for 300 succeeds because items with
            // that very address exist.
            EXPECT_FALSE(peeking.peek(address(250)).second);
            auto down = index.beginJoin(-1);
            down.limitBy(address(200));
            EXPECT_FALSE(down.join(address(250), -1));
            // peeks and joins take and report addresses
            EXPECT_EQ(index.beginJoin(-1).peek(address(250)).first.getValue(), 200u);
            auto any = index.beginJoin(1);
            EXPECT_TRUE(any.join(address(250), 1));
            EXPECT_EQ(addressOf(any), 300u);
            // Joining forward to an address without items lands on the first item of the next
            // group, not just anywhere in it.
            EXPECT_EQ((*any).m_key, -1);
        }

        // ---- against std::set ----

        // The position a joinable iterator must reach, from a std::set and the iterator's
        // direction and limit.
        class JoinModel
        {
        public:
            // Keeps a reference to the set, which must outlive the model. Direction 0 starts on
            // the last item, just like a backward one.
            JoinModel(const std::set<std::uint64_t> &items, std::int32_t direction) : m_items(items), m_direction(direction)
            {
                // With an empty set there is no first or last item to read, and the model starts
                // at the end.
                if (!items.empty()) {
                    m_current = direction > 0 ? *items.begin() : *items.rbegin();
                }
            }

            std::optional<std::uint64_t> current() const { return m_current; }
            bool limited() const { return m_limit.has_value(); }

            // The limit is exclusive and its side follows the iterator's direction, not that of a
            // single join. With limit 50, a forward iterator admits 49 but not 50, and a backward
            // one 51 but not 50. Under direction 0 a limit admits nothing.
            bool within(std::uint64_t x) const
            {
                if (!m_limit) {
                    return true;
                }
                return m_direction > 0 ? x < *m_limit : m_direction < 0 && x > *m_limit;
            }

            bool join(std::uint64_t key, std::int32_t direction)
            {
                // A key beyond the limit fails without a search and also gives up the current
                // item.
                if (!within(key)) {
                    m_current.reset();
                    return false;
                }
                std::optional<std::uint64_t> found;
                if (direction > 0) {
                    // Taking the larger of key and current item keeps a forward join from going
                    // back: on 40, key 15 searches from 40 and stays. At the end there is no
                    // current item, and the key alone decides.
                    const auto it = m_items.lower_bound(m_current ? std::max(key, *m_current) : key);
                    if (it != m_items.end()) {
                        found = *it;
                    }
                } else {
                    found = lastNotAbove(m_current ? std::min(key, *m_current) : key);
                }
                // The key may be within the limit while the item found is not: with limit 50, key
                // 45 finds 50 and the model goes to the end.
                m_current = found && within(*found) ? found : std::nullopt;
                return m_current.has_value();
            }

            // Needs a current item, since the optional is dereferenced unchecked. The same goes
            // for prev, and the random test guards both calls.
            void next()
            {
                const auto it = m_items.upper_bound(*m_current);
                m_current = it != m_items.end() && within(*it) ? std::optional(*it) : std::nullopt;
            }

            void prev()
            {
                // lower_bound yields the current item itself, so the one before it is the target,
                // and begin means there is none.
                const auto it = m_items.lower_bound(*m_current);
                m_current = it != m_items.begin() && within(*std::prev(it)) ? std::optional(*std::prev(it)) : std::nullopt;
            }

            void stop() { m_current.reset(); }

            // The limit is stored even when the model is at the end and the answer is false, so
            // later joins are held to it. A second call replaces the first limit.
            bool limitBy(std::uint64_t limit)
            {
                m_limit = limit;
                if (m_current && !within(*m_current)) {
                    m_current.reset();
                }
                return m_current.has_value();
            }

            // Requires: on an item not below the key, no limit.
            void joinBound(std::uint64_t key) { m_current = *m_items.lower_bound(key); }

            // Looks downward whatever the direction, and no further up than the current item.
            // Unlike a failed join, a failed peek leaves the position alone.
            std::optional<std::uint64_t> peek(std::uint64_t key) const
            {
                if (!within(key)) {
                    return std::nullopt;
                }
                const auto found = lastNotAbove(m_current ? std::min(key, *m_current) : key);
                return found && within(*found) ? found : std::nullopt;
            }

        private:
            // Steps back once from the first item above the key. For 10, 20, 30 the key 25 gives
            // 20, the key 20 gives 20 itself, and the key 5 gives nothing.
            std::optional<std::uint64_t> lastNotAbove(std::uint64_t key) const
            {
                const auto it = m_items.upper_bound(key);
                return it == m_items.begin() ? std::nullopt : std::optional(*std::prev(it));
            }

            const std::set<std::uint64_t> &m_items;
            std::int32_t m_direction;
            // Empty when the model is at the end.
            std::optional<std::uint64_t> m_current;
            std::optional<std::uint64_t> m_limit;
        };

        TEST_F(JoinableTest, AgainstASetOverVariedTrees)
        {
            for (unsigned seed = 1; seed <= 12; ++seed) {
                SCOPED_TRACE(::testing::Message() << "seed " << seed);
                // A fixed seed per pass makes a failure repeatable from the seed, round and step
                // in its trace.
                std::mt19937_64 rng(seed);
                // Runs through capacities 2 to 8: seed 7 gives 2, seed 6 gives 8. Smaller blocks
                // mean more nodes for the same items.
                const std::uint32_t capacity = 2 + seed % 7;
                Index index(ms, pageFor<std::uint64_t>(capacity));
                std::set<std::uint64_t> items;
                const std::uint64_t span = 100 + 40 * seed;
                // random insertion orders and erasures shape the tree
                for (int i = 0; i < int(span / 2); ++i) {
                    const std::uint64_t item = rng() % span;
                    // The index receives an item only if the set did not have it yet. This keeps
                    // both equal and free of duplicates, which the set-based model and the
                    // duplicate check below rely on.
                    if (items.insert(item).second) {
                        index.insert(item);
                    }
                }
                for (int i = 0; i < int(span / 8); ++i) {
                    auto found = index.find(rng() % span);
                    if (!(found == index.end())) {
                        // The set is updated first because the item is read through the index
                        // iterator, which is then handed to erase.
                        items.erase(*found);
                        index.erase(found);
                    }
                }
                for (int round = 0; round < 12; ++round) {
                    // Yields -1, 0 or 1. The cast comes before the subtraction, as an unsigned 0
                    // minus 1 would wrap around.
                    const std::int32_t direction = std::int32_t(rng() % 3) - 1;
                    SCOPED_TRACE(::testing::Message() << "round " << round << " direction " << direction);
                    Index::joinable_iterator it(index.beginJoin(direction));
                    JoinModel model(items, direction);
                    for (int step = 0; step < 60; ++step) {
                        const unsigned op = rng() % 10;
                        // Reaches up to nine past the span, so some keys lie above every item and
                        // joins past the last one occur.
                        const std::uint64_t key = rng() % (span + 10);
                        SCOPED_TRACE(::testing::Message() << "step " << step << " op " << op << " key " << key);
                        switch (op) {
                        case 0:
                        case 1:
                        case 2: {
                            // About one join in four goes against the iterator's direction. With
                            // direction 0 the negation changes nothing.
                            const std::int32_t join_direction = rng() % 4 == 0 ? -direction : direction;
                            ASSERT_EQ(it.join(key, join_direction), model.join(key, join_direction));
                            break;
                        }
                        case 3:
                            // Steps are taken only from an item, because the model reads its
                            // current item without a check.
                            if (model.current()) {
                                if (rng() % 2 == 0) {
                                    ++it;
                                    model.next();
                                } else {
                                    --it;
                                    model.prev();
                                }
                            }
                            break;
                        case 4:
                            if (rng() % 2 == 0) {
                                it.stop();
                            } else {
                                it.reset();
                            }
                            // The model treats stop and reset alike: both go to the end and
                            // neither lifts a limit. The iterator must therefore still respect an
                            // earlier limit after a reset.
                            model.stop();
                            break;
                        case 5:
                            // Limits are kept rare because one lasts for the rest of the round and
                            // rules out any further bound there.
                            if (rng() % 4 == 0) {
                                ASSERT_EQ(it.limitBy(key), model.limitBy(key));
                            }
                            break;
                        case 6:
                            // These are the conditions for a bound: standing on an item not below
                            // the key, with no limit set. A limited iterator would throw.
                            if (model.current() && !model.limited() && key <= *model.current()) {
                                it.joinBound(key);
                                model.joinBound(key);
                            }
                            break;
                        case 7: {
                            const auto [found, ok] = it.peek(key);
                            const auto expected = model.peek(key);
                            ASSERT_EQ(ok, expected.has_value());
                            if (ok) {
                                ASSERT_EQ(found, *expected);
                            }
                            break;
                        }
                        case 8:
                            if (model.current()) {
                                // The items are distinct, so no neighbour can be equal, whichever
                                // way the iterator runs.
                                ASSERT_FALSE(it.isNextKeyDuplicated());
                                ASSERT_EQ(*it.getIterator(), *model.current());
                            }
                            break;
                        case 9: {
                            // Replaces the iterator by a copy of itself, so the remaining steps
                            // also test that the copied state, limit included, behaves like the
                            // original.
                            const Index::joinable_iterator copied(it);
                            it = copied;
                            break;
                        }
                        }
                        // The end state is compared after every operation and the item only if
                        // there is one. ASSERT leaves the test at the first difference, since
                        // later steps would merely repeat it.
                        ASSERT_EQ(it.isEnd(), !model.current().has_value());
                        if (model.current()) {
                            ASSERT_EQ(*it, *model.current());
                        }
                    }
                }
            }
        }

    }

}
