/*
 * Tests an iterator over sorted items that can step, join to a key, peek without moving and stop
 * at a limit, in either direction. The cases are a table: each gives items, a direction, the
 * expected start and a list of steps with their results and the position afterwards. runCase plays
 * a case against a real iterator, once for each kind of item, and checks the position after every
 * step. A last test uses items whose join key is narrower than the item, where search and limit
 * compare different things.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <core/collections/vector/joinable_const_iterator.hpp>
#include <support/SortedTestItems.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        using testing::IdItem;
        using testing::UnalignedItems;

        // Negative, so that it cannot be mistaken for an index into a case's items.
        constexpr int END = -1;

        // The two Refused operations expect an exception; the rest must succeed.
        enum class Op
        {
            Increment,
            Decrement,
            Stop,
            Join,
            JoinBound,
            RefusedJoinBound,
            Peek,
            LimitBy,
            NextKeyDuplicated,
            RefusedDereference,
        };

        // One operation, its result (join, peek, limitBy, isNextKeyDuplicated; peek also the
        // item found) and the position after it (END: ended).
        struct Step
        {
            Op op;
            std::uint64_t key = 0;
            std::int32_t direction = 0;
            bool result = false;
            // An index into the case's items, not a value, so that equal items stay distinct in
            // the table.
            int at = END;
            std::uint64_t peeked = 0;
        };

        Step inc(int at) { return {Op::Increment, 0, 0, false, at}; }
        Step dec(int at) { return {Op::Decrement, 0, 0, false, at}; }
        Step stop() { return {Op::Stop, 0, 0, false, END}; }
        // Forward, a join goes to the first item not below the key, backward to the last not above
        // it: in 10, 20, 30 the key 25 gives 30 or 20. A join that finds none ends the iterator,
        // and later joins fail as well.
        Step join(std::uint64_t key, std::int32_t direction, bool result, int at)
        {
            return {Op::Join, key, direction, result, at};
        }
        // From 30, a bound of 15 moves back to 20, the first item not below it. Asked at 20, a
        // bound of 25 ends the iterator even though 30 lies further on.
        Step bound(std::uint64_t key, int at) { return {Op::JoinBound, key, 0, false, at}; }
        // The iterator has a limit here, so joinBound must throw and leave the position as it was.
        Step refusedBound(std::uint64_t key, int at) { return {Op::RefusedJoinBound, key, 0, false, at}; }
        // Finds the last item not above the key, looking from the current item towards the start
        // in both directions. At 20, a peek for 35 gives 20, not 30, and the position stays.
        Step peek(std::uint64_t key, bool result, std::uint64_t peeked, int at)
        {
            return {Op::Peek, key, 0, result, at, peeked};
        }
        // The limit itself is excluded: backward from 30 with limit 10, the iterator visits 20 and
        // then ends. The result is false, and the iterator ends, when the current item is already
        // outside.
        Step limit(std::uint64_t key, bool result, int at) { return {Op::LimitBy, key, 0, result, at}; }
        // Next means next in the iterator's direction: in 10, 20, 20 the first 20 has a duplicate
        // ahead going forward, the last one going backward.
        Step dup(bool result, int at) { return {Op::NextKeyDuplicated, 0, 0, result, at}; }
        Step refusedDeref() { return {Op::RefusedDereference, 0, 0, false, END}; }

        struct Case
        {
            const char *name;
            std::vector<std::uint64_t> items;
            std::int32_t direction;
            // The position right after construction: the first item going forward, the last going
            // backward.
            int start;
            std::vector<Step> steps;
        };

        const std::vector<std::uint64_t> c_items = {10, 20, 30};

        // Some rows hold less obvious rules. Stepping back past the first item ends a backward
        // iterator, and one more decrement puts it on the last item again. After stop, neither
        // kind of step brings the forward iterator back. limitBy on an ended iterator returns
        // true. With direction 0 the iterator starts at the last item and joins as if backward, 25
        // giving 20, but takes a limit as if forward, so 20 is outside limit 5.
        const Case c_cases[] = {
            {"forward steps", c_items, 1, 0, {inc(1), inc(2), inc(END), inc(END)}},
            {"backward steps", c_items, -1, 2, {dec(1), dec(0), dec(END), dec(2)}},
            {"forward joins", c_items, 1, 0,
             {join(10, 1, true, 0), join(25, 1, true, 2), join(35, 1, false, END), join(10, 1, false, END)}},
            {"backward joins", c_items, -1, 2,
             {join(30, -1, true, 2), join(25, -1, true, 1), join(5, -1, false, END), join(30, -1, false, END)}},
            {"backward limit", c_items, -1, 2, {limit(10, true, 2), dec(1), dec(END)}},
            {"forward limit", c_items, 1, 0, {limit(20, true, 0), inc(END)}},
            {"limit excluding the current item", c_items, 1, 0, {limit(10, false, END)}},
            {"joins within a limit", c_items, 1, 0, {limit(30, true, 0), join(20, 1, true, 1), join(30, 1, false, END)}},
            {"bound after a limit", c_items, 1, 0, {inc(1), limit(30, true, 1), refusedBound(10, 1)}},
            {"backward bounds", c_items, -1, 2, {bound(35, 2), bound(30, 2), bound(15, 1), bound(25, END)}},
            {"forward bounds", c_items, 1, 0, {inc(1), inc(2), bound(15, 1), bound(5, 0), bound(25, END)}},
            {"backward peeks", c_items, -1, 2,
             {peek(25, true, 20, 2), peek(5, false, 0, 2), peek(30, true, 30, 2), dec(1), limit(15, true, 1),
              peek(12, false, 0, 1), peek(25, true, 20, 1)}},
            {"forward peeks look back", c_items, 1, 0,
             {inc(1), peek(35, true, 20, 1), peek(10, true, 10, 1), peek(5, false, 0, 1)}},
            {"duplicates forward", {10, 20, 20}, 1, 0, {dup(false, 0), inc(1), dup(true, 1), inc(2), dup(false, 2)}},
            {"duplicates backward", {10, 20, 20}, -1, 2, {dup(true, 2), dec(1), dup(false, 1), dec(0), dup(false, 0)}},
            {"no items forward", {}, 1, END,
             {join(5, 1, false, END), limit(5, true, END), dec(END), refusedDeref()}},
            {"no items backward", {}, -1, END, {join(5, -1, false, END), limit(5, true, END), inc(END)}},
            {"ended", c_items, 1, 0,
             {stop(), refusedDeref(), inc(END), peek(30, false, 0, END), dup(false, END), bound(10, END),
              limit(20, true, END), refusedBound(10, END), dec(END)}},
            {"direction 0", c_items, 0, 2, {join(25, 0, true, 1), limit(5, false, END)}},
        };

        // Kind supplies the item type and turns the table's plain numbers into items and keys, and
        // items back into numbers, so one table serves several key types.
        template <typename Kind> void runCase(const Case &c)
        {
            using T = typename Kind::item_type;
            std::vector<T> items;
            for (const std::uint64_t v : c.items) {
                items.push_back(Kind::item(v));
            }
            // Must outlive the iterator, which is built from pointers into it.
            const UnalignedItems<T> stored(items);
            joinable_const_iterator<T> it(stored.begin(), stored.end(), c.direction);
            const auto expectAt = [&](int at) {
                if (at == END) {
                    EXPECT_TRUE(it.isEnd());
                } else {
                    // Leaves the lambda on failure, so that an ended iterator is not dereferenced
                    // on the next line.
                    ASSERT_FALSE(it.isEnd());
                    EXPECT_EQ(Kind::value(*it), c.items[at]);
                }
            };
            expectAt(c.start);
            for (const Step &step : c.steps) {
                // Steps lie in one vector, so the distance from its first element is the step's
                // index.
                SCOPED_TRACE(::testing::Message() << "step " << (&step - c.steps.data()));
                switch (step.op) {
                case Op::Increment:
                    ++it;
                    break;
                case Op::Decrement:
                    --it;
                    break;
                case Op::Stop:
                    it.stop();
                    break;
                case Op::Join:
                    EXPECT_EQ(it.join(Kind::key(step.key), step.direction), step.result);
                    break;
                case Op::JoinBound:
                    it.joinBound(Kind::key(step.key));
                    break;
                case Op::RefusedJoinBound:
                    try {
                        it.joinBound(Kind::key(step.key));
                        ADD_FAILURE() << "joinBound over a bounded iterator";
                    } catch (const InternalException &e) {
                        // The text with its closing newline, the function, the file and the line
                        // number are all part of the expected error.
                        EXPECT_EQ(e.getDesc(), "Operation not permitted over bounded iterator\n");
                        EXPECT_EQ(e.getFunction(), "joinBound");
                        EXPECT_EQ(e.getFile(), "core/collections/vector/joinable_const_iterator");
                        EXPECT_EQ(e.getLine(), 114);
                    }
                    break;
                case Op::Peek: {
                    const auto [item, found] = it.peek(Kind::key(step.key));
                    EXPECT_EQ(found, step.result);
                    // The item is compared only when one was found; otherwise its content is not
                    // looked at.
                    if (found) {
                        EXPECT_EQ(Kind::value(item), step.peeked);
                    }
                    break;
                }
                case Op::LimitBy:
                    EXPECT_EQ(it.limitBy(Kind::key(step.key)), step.result);
                    // The limit is kept even when limitBy returned false and ended the iterator.
                    EXPECT_TRUE(it.hasLimit());
                    EXPECT_EQ(it.getLimit(), Kind::key(step.key));
                    break;
                case Op::NextKeyDuplicated:
                    EXPECT_EQ(it.isNextKeyDuplicated(), step.result);
                    break;
                case Op::RefusedDereference:
                    testing::expectError<InternalException>([&] { (void)*it; },
                                                            "attempt to dereference end iterator");
                    break;
                }
                // Runs after refused operations too, which shows that an exception did not move
                // the iterator.
                expectAt(step.at);
            }
        }
    }

    // Keys and limits of the tag kinds take the other form of each value (passive against
    // plain), so every case passes only under the tag rule. Items lie unaligned.
    TEST(JoinableConstIteratorTest, ProtocolEdgeCases)
    {
        for (const Case &c : c_cases) {
            SCOPED_TRACE(c.name);
            runCase<testing::IntegerKind>(c);
            runCase<testing::AddressKind>(c);
            runCase<testing::PassiveItemTagKind>(c);
            runCase<testing::PassiveKeyTagKind>(c);
        }
    }

    // join searches by identity alone while the limit compares whole items; a clone moves on
    // its own with the same position and limit.
    TEST(JoinableConstIteratorTest, NarrowKeyJoinsUnderAWholeItemLimit)
    {
        const UniqueAddress a = UniqueAddress::fromValue(100), b = UniqueAddress::fromValue(200);
        // Sorted by identity first, then by key, which is why (5, a) comes before (1, b).
        const UnalignedItems<IdItem> stored({{5, a}, {1, b}, {2, b}});
        joinable_const_iterator<IdItem, IdItem::Comp> it(stored.begin(), stored.end(), 1);
        ASSERT_TRUE(it.limitBy({2, b}));
        joinable_const_iterator<IdItem, IdItem::Comp> copy = it.clone();
        // Lands on (1, b), the first item with identity b, which is still below the limit (2, b).
        EXPECT_TRUE(copy.join(b, 1));
        EXPECT_EQ((*copy).m_key, 1u);
        // The next item equals the limit, so the clone ends while the original stays on (5, a).
        ++copy;
        EXPECT_TRUE(copy.isEnd());
        EXPECT_EQ((*it).m_key, 5u);
        // (1, b) has the identity searched for but is not below the limit (1, b)
        EXPECT_TRUE(it.limitBy({1, b}));
        EXPECT_FALSE(it.join(b, 1));
        EXPECT_TRUE(it.isEnd());

        joinable_const_iterator<IdItem, IdItem::Comp> backward(stored.begin(), stored.end(), -1);
        ASSERT_TRUE(backward.limitBy({5, a}));
        EXPECT_TRUE(backward.join(b, -1));
        // (2, b) has the identity as well, but the backward join goes on to the lowest item that
        // has it.
        EXPECT_EQ((*backward).m_key, 1u);
        // Joins on a temporary clone, because a failed join would end the iterator itself.
        EXPECT_FALSE(backward.clone().join(UniqueAddress::fromValue(50), -1));
        EXPECT_EQ((*backward).m_key, 1u);
        // The one item with identity a is (5, a), the limit, so the join finds nothing it may stop
        // on.
        EXPECT_FALSE(backward.join(a, -1));
    }

}
