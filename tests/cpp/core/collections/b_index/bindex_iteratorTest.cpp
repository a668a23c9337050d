/*
 * Checks the joinable iterators of MorphingBIndex<std::uint64_t> in forms 0 to 6. The table test
 * drives a real iterator and a plain sorted-vector model through the same steps: begin in a
 * direction, optionally join to a start item, apply one operation, then walk on while both are
 * compared. The remaining tests cover what the model does not: iterators with no item, iterators
 * that outlive their index object, and copies, moves and assignments made partway through a walk.
 * They share the item lists of itemsOfForm, whose length decides which form a bulk insert
 * produces.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <core/collections/b_index/mb_index.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "MorphingIndexSupport.hpp"

namespace hvk::bindex_iterator_test
{

    namespace
    {
        using testing::expectError;
        using testing::TestMemspace;

        using Index = MorphingBIndex<std::uint64_t>;
        using Iterator = Index::joinable_const_iterator;

        // The items of each form: 20, 50, 80, ... (30 apart), as many as the form holds; the
        // b-index spans several nodes.
        std::vector<std::uint64_t> itemsOfForm(int form)
        {
            // The form number is the position in this list, so form 4 gets 4 items and form 5 gets
            // 30. The table test asserts that a bulk insert of this many items really yields that
            // form.
            static const std::size_t counts[] = {0, 1, 2, 3, 4, 30, 1200};
            std::vector<std::uint64_t> items;
            for (std::size_t i = 0; i < counts[form]; ++i) {
                // Form 1 holds the single item 50, so a join forward to 35 or 50 finds it and one
                // to 80 ends. In the other forms item i is 20 + 30 * i; the last of the 1200 is
                // 35990, which keeps the key 100000 above every item.
                items.push_back(form == 1 ? 50 : 20 + 30 * i);
            }
            return items;
        }

        // The operations a table row can name. The two under-limit ones set a fixed limit first,
        // and apply drops the result of that limitBy call.
        enum class Op
        {
            step,
            join_forward,
            join_backward,
            join_bound,
            peek,
            limit_by,
            // limitBy(80), then the operation named by the key: peek
            peek_under_limit,
            // limitBy(110), then join forward
            join_under_limit,
        };

        // The joinable protocol over a sorted vector of the items, as every form must follow it.
        struct Model
        {
            std::vector<std::uint64_t> items;
            // The form matters to the model in two methods only: peek and limitBy, where forms 0
            // and 6 answer differently from the rest.
            int form;
            std::int32_t direction = 1;
            std::size_t pos = 0;
            bool has_limit = false;
            std::uint64_t limit = 0;

            std::size_t n() const { return items.size(); }
            bool end() const { return pos == n(); }
            // The limit is exclusive and its side depends on the direction. Forward, limit 110
            // admits 80 but not 110; backward, limit 20 admits 50 but not 20. With direction 0 no
            // item is within a limit, so setting one ends the iterator.
            bool within(std::uint64_t x) const
            {
                return !has_limit || (direction > 0 ? x < limit : direction < 0 && limit < x);
            }
            void endOutside()
            {
                if (!end() && !within(items[pos])) {
                    pos = n();
                }
            }
            void begin(std::int32_t d)
            {
                direction = d;
                // With no items pos becomes 0, which equals n() and so reads as ended; n() - 1
                // would wrap around there. Direction 0 starts on the last item, as backward does.
                pos = items.empty() ? 0 : d > 0 ? 0 : n() - 1;
            }
            // Requires: not ended. A forward step from n() would move pos past it, and end() would
            // then be false.
            void step()
            {
                if (direction > 0) {
                    ++pos;
                } else {
                    // Stepping back from the first item gives n(), the same end that forward steps
                    // reach.
                    pos = pos == 0 ? n() : pos - 1;
                }
                endOutside();
            }
            // Searches from the current position in direction d only, so a join never goes back:
            // standing on 80, a forward join to 35 stays on 80. Backward from 50 with key 35, it
            // passes 50 and lands on 20. When no item fits, or the iterator had already ended, the
            // result is the end.
            bool join(std::uint64_t key, std::int32_t d)
            {
                std::size_t found = n();
                if (!end()) {
                    if (d > 0) {
                        for (std::size_t i = pos; i < n(); ++i) {
                            if (items[i] >= key) {
                                found = i;
                                break;
                            }
                        }
                    } else {
                        // The test decrements after comparing, so the body sees pos, pos - 1, ...
                        // 0 and the unsigned index stops without wrapping.
                        for (std::size_t i = pos + 1; i-- > 0;) {
                            if (items[i] <= key) {
                                found = i;
                                break;
                            }
                        }
                    }
                }
                pos = found;
                // An item found beyond the limit counts as not found: with limit 110, a forward
                // join to 115 finds 140 in form 5 and ends there.
                endOutside();
                return !end();
            }
            // Requires: not ended, key not above the current item.
            void joinBound(std::uint64_t key)
            {
                for (std::size_t i = 0; i <= pos; ++i) {
                    if (items[i] >= key) {
                        pos = i;
                        return;
                    }
                }
            }
            // Finds the greatest item not above the key among those up to the current one, and
            // leaves the position alone. On 80 with key 65 it gives 50; on 20 with key 60 it gives
            // 20, although 50 would fit, because later items are not considered.
            std::optional<std::uint64_t> peek(std::uint64_t key) const
            {
                // the b-index looks no further once the key lies beyond its limit
                if (end() || (form == 6 && !within(key))) {
                    return std::nullopt;
                }
                for (std::size_t i = pos + 1; i-- > 0;) {
                    if (items[i] <= key) {
                        return within(items[i]) ? std::optional(items[i]) : std::nullopt;
                    }
                }
                return std::nullopt;
            }
            bool limitBy(std::uint64_t key)
            {
                // The empty form has no place for a limit, so has_limit stays false and the caller
                // is told there is no item.
                if (form == 0) {
                    return false;
                }
                has_limit = true;
                limit = key;
                // An iterator that had ended before the call still records the limit, but the
                // result depends on the form: true in forms 1 to 5, false in form 6. The row that
                // joins to 100000 and then limits by 70 exercises this.
                if (end()) {
                    return form != 6;
                }
                // A limit equal to the current item ends the iterator at once, as the limit is
                // exclusive: on 50, limitBy(50) returns false.
                endOutside();
                return !end();
            }
        };

        // One row: begin in direction, join to start if there is one, then do op with key. The
        // start is a join target, not a promise of position; in form 1 a start of 20 lands on 50,
        // and a start of 80 ends the iterator.
        struct Case
        {
            std::int32_t direction;
            std::optional<std::uint64_t> start;
            Op op;
            std::uint64_t key;
        };

        // Does the operation on the iterator and on the model; returns (iterator's result,
        // model's result) where the operation has one (peeks as item, or 0 when none).
        std::pair<std::uint64_t, std::uint64_t> apply(const Case &c, Iterator &it, Model &model)
        {
            // Folding "none" into 0 is unambiguous because the smallest item is 20.
            const auto peeked = [](const std::pair<std::uint64_t, bool> &p) { return p.second ? p.first : 0; };
            switch (c.op) {
            case Op::step:
                // Ended iterators raise on a step, so neither side moves. If the two disagree
                // about being ended, the walk after the operation reports it.
                if (!it.isEnd()) {
                    c.direction > 0 ? (void)++it : (void)--it;
                    model.step();
                }
                return {0, 0};
            case Op::join_forward:
                return {it.join(c.key, 1), model.join(c.key, 1)};
            case Op::join_backward:
                return {it.join(c.key, -1), model.join(c.key, -1)};
            case Op::join_bound:
                it.joinBound(c.key);
                model.joinBound(c.key);
                return {0, 0};
            case Op::peek:
                return {peeked(it.peek(c.key)), model.peek(c.key).value_or(0)};
            case Op::limit_by:
                return {it.limitBy(c.key), model.limitBy(c.key)};
            case Op::peek_under_limit:
                it.limitBy(80);
                model.limitBy(80);
                return {peeked(it.peek(c.key)), model.peek(c.key).value_or(0)};
            case Op::join_under_limit:
                it.limitBy(110);
                model.limitBy(110);
                return {it.join(c.key, 1), model.join(c.key, 1)};
            }
            return {0, 0};
        }

        // One table of positioned cases on iterators of every form, against the model: the
        // operation's result, the position, the limit and the walk that follows.
        TEST(MorphingBIndexIteratorTest, EveryFormFollowsTheJoinableProtocol)
        {
            // Rows run in every form, so the same row can meet an item in one form and the end in
            // another; the model works out the expected outcome for each.
            const Case cases[] = {
                {1, {}, Op::step, 0},
                {-1, {}, Op::step, 0},
                {1, {}, Op::join_forward, 35},
                {1, {}, Op::join_forward, 50},
                {1, {}, Op::join_forward, 100000},
                {1, 50, Op::join_backward, 35},
                {1, 50, Op::join_backward, 5},
                {1, 80, Op::join_forward, 35},
                {-1, {}, Op::join_backward, 65},
                {-1, {}, Op::join_backward, 5},
                {-1, {}, Op::join_forward, 100000},
                {1, 50, Op::join_bound, 15},
                {1, 80, Op::join_bound, 50},
                {-1, {}, Op::join_bound, 35},
                {1, 80, Op::peek, 65},
                {1, 50, Op::peek, 100000},
                {1, 50, Op::peek, 5},
                {-1, {}, Op::peek, 60},
                {1, 20, Op::limit_by, 80},
                {1, 50, Op::limit_by, 50},
                {1, 20, Op::limit_by, 5},
                {-1, {}, Op::limit_by, 20},
                {-1, {}, Op::limit_by, 100000},
                {1, 100000, Op::limit_by, 70},
                {0, {}, Op::limit_by, 1},
                {1, 20, Op::peek_under_limit, 60},
                {1, 20, Op::peek_under_limit, 100000},
                {1, 20, Op::join_under_limit, 50},
                {1, 20, Op::join_under_limit, 115},
            };
            for (int form = 0; form <= 6; ++form) {
                TestMemspace tm;
                Index index(tm.memspace());
                const auto items = itemsOfForm(form);
                index.bulkInsertUnique(items.begin(), items.end());
                // Asserted first, since the model's form-specific answers would be meaningless if
                // the index had taken another form.
                ASSERT_EQ(static_cast<int>(index.getIndexType()), form);
                for (std::size_t i = 0; i < std::size(cases); ++i) {
                    const Case &c = cases[i];
                    SCOPED_TRACE(::testing::Message() << "form " << form << ", case " << i);
                    Model model{items, form};
                    Iterator it = index.beginJoin(c.direction);
                    model.begin(c.direction);
                    if (c.start) {
                        ASSERT_EQ(it.join(*c.start, c.direction > 0 ? 1 : -1), model.join(*c.start, c.direction > 0 ? 1 : -1));
                    }
                    // These rows are skipped in the forms where the start already ended the model,
                    // for example a start of 80 in forms 0 to 2, which hold no item that high.
                    if (c.op == Op::join_bound || c.op == Op::join_backward) {
                        // their precondition: an iterator on an item
                        if (model.end()) {
                            continue;
                        }
                    }
                    if (!model.end()) {
                        EXPECT_FALSE(it.isNextKeyDuplicated());
                    }
                    const auto [got, expected] = apply(c, it, model);
                    EXPECT_EQ(got, expected);
                    EXPECT_EQ(it.hasLimit(), model.has_limit);
                    if (model.has_limit) {
                        EXPECT_EQ(it.getLimit(), model.limit);
                    }
                    // the position, then the walk onward
                    for (int steps = 0; steps < 6; ++steps) {
                        ASSERT_EQ(it.isEnd(), model.end()) << "step " << steps;
                        if (model.end()) {
                            break;
                        }
                        EXPECT_EQ(*it, model.items[model.pos]) << "step " << steps;
                        c.direction > 0 ? (void)++it : (void)--it;
                        model.step();
                    }
                }
            }
        }

        // The empty form's iterator: ended in either direction, stepping and reading raise,
        // searches fail, no limit is kept; so is a default or moved-from iterator.
        TEST(MorphingBIndexIteratorTest, EmptyIteratorsRaiseOnSteps)
        {
            TestMemspace tm;
            const Index index(tm.memspace());
            // In form 1 the address value is the item itself, so this index holds the item 5
            // without an insert. The temporary index is gone after this statement, and the
            // iterator stays usable.
            Iterator moved = Index(tm.memspace(), Address(5), bindex::type::itty).beginJoin(1);
            const Iterator taker = std::move(moved);
            EXPECT_FALSE(taker.isEnd());
            // The loop variable is a copy taken from the list, so each kind of iterator is also
            // copied before it is checked. The last entry moves from an iterator that has already
            // been moved from.
            for (Iterator it : {index.beginJoin(1), index.beginJoin(-1), Iterator(), std::move(moved)}) {
                EXPECT_TRUE(it.isEnd());
                expectError<InternalException>([&] { ++it; }, "increment out of bounds with empty const iterator");
                expectError<InternalException>([&] { --it; }, "increment out of bounds with empty const iterator");
                expectError<InternalException>([&] { (void)*it; }, "attempt to dereference end iterator");
                EXPECT_FALSE(it.join(5, 1));
                const auto peeked = it.peek(7);
                // A failed peek hands the key back with false, so callers must look at the flag
                // and not at the first member.
                EXPECT_EQ(peeked, std::make_pair(std::uint64_t(7), false));
                EXPECT_FALSE(it.limitBy(9));
                EXPECT_FALSE(it.hasLimit());
                EXPECT_EQ(it.getLimit(), 0u);
                EXPECT_FALSE(it.isNextKeyDuplicated());
                // Unlike a step or a read, these calls must pass without raising on an iterator
                // that has no item.
                it.joinBound(3);
                it.stop();
                EXPECT_TRUE(it.clone().isEnd());
            }
        }

        // Copies and clones move on their own; an iterator keeps its form alive, so it may
        // outlive the index object that made it, in every form.
        TEST(MorphingBIndexIteratorTest, IteratorsOutliveTheirIndexObject)
        {
            for (int form = 1; form <= 6; ++form) {
                SCOPED_TRACE(form);
                TestMemspace tm;
                const auto items = itemsOfForm(form);
                auto index = std::make_unique<Index>(tm.memspace());
                index->bulkInsertUnique(items.begin(), items.end());
                Iterator it = index->beginJoin(1);
                Iterator copy = it;
                const Iterator clone = it.clone();
                // The index object goes before any iterator has moved, so the whole walk below
                // relies on what the iterators hold themselves.
                index.reset();
                std::vector<std::uint64_t> walked;
                for (; !it.isEnd(); ++it) {
                    walked.push_back(*it);
                }
                EXPECT_EQ(walked, items);
                EXPECT_EQ(*copy, items.front());
                EXPECT_EQ(*clone, items.front());
                // By now the first iterator has reached its end, yet the copy must still stand on
                // the first item and take its own first step. In form 1 that step already ends it.
                ++copy;
                EXPECT_EQ(copy.isEnd(), items.size() == 1);
                EXPECT_EQ(*clone, items.front());
                copy = clone;
                EXPECT_EQ(*copy, items.front());
            }
        }

        // The inline steps read the position inside the adaptor an iterator owns: a moved
        // iterator, a copy whose source is gone and an assigned one walk on from where they
        // stand, across a b-index's node edges both ways, and a limit set midway still ends
        // the walk (ASan catches a position left pointing into a freed adaptor).
        TEST(MorphingBIndexIteratorTest, InlineStepsFollowTheAdaptorThroughMovesAndCopies)
        {
            for (int form = 1; form <= 6; ++form) {
                SCOPED_TRACE(form);
                TestMemspace tm;
                const auto items = itemsOfForm(form);
                Index index(tm.memspace());
                index.bulkInsertUnique(items.begin(), items.end());
                // The position to stop at before copying: 0 in form 1, 1 in forms 2 and 3, and 600
                // in form 6.
                const std::size_t middle = items.size() / 2;
                // Takes the iterator by reference and leaves it ended, so each iterator can be
                // walked once.
                const auto walk = [](Iterator &it, int direction) {
                    std::vector<std::uint64_t> walked;
                    for (; !it.isEnd(); direction > 0 ? (void)++it : (void)--it) {
                        walked.push_back(*it);
                    }
                    return walked;
                };
                // Held through a pointer so that the source can be destroyed while its copy and
                // its moved-to iterator live on.
                auto source = std::make_unique<Iterator>(index.beginJoin(1));
                for (std::size_t i = 0; i < middle; ++i) {
                    ++*source;
                }
                Iterator copy = *source;
                Iterator moved = std::move(*source);
                EXPECT_TRUE(source->isEnd());
                source.reset();
                EXPECT_EQ(walk(moved, 1), std::vector<std::uint64_t>(items.begin() + middle, items.end()));
                // The items from the middle one down to the first. rend() - 1 refers to the first
                // item, so rend() - middle - 1 refers to items[middle]; with 20 and 50 and middle
                // 1 this gives 50, 20.
                std::vector<std::uint64_t> back(items.rend() - static_cast<std::ptrdiff_t>(middle) - 1, items.rend());
                EXPECT_EQ(walk(copy, -1), back);
                Iterator assigned = index.beginJoin(-1);
                // The assignment replaces direction and position together: a backward iterator on
                // the last item becomes a forward one on the first.
                assigned = index.beginJoin(1);
                EXPECT_EQ(walk(assigned, 1), items);
                // a limit set after inline steps: forward it ends before the limit's item
                Iterator limited = index.beginJoin(1);
                for (std::size_t i = 0; i < middle; ++i) {
                    ++limited;
                }
                limited.limitBy(items.back());
                // The last item is the limit and is left out. In forms 1 and 2 the middle item is
                // that last item, so the limit ends the iterator at once and the expected walk is
                // empty.
                EXPECT_EQ(walk(limited, 1), std::vector<std::uint64_t>(items.begin() + middle, items.end() - 1));
            }
        }

    }

}
