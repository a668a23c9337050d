/*
 * Tests the AND iterator, which walks the keys its children have in common, and the factory that
 * builds one from collected components. The small helpers below assemble ANDs from move-only
 * children; the tests then drive an AND through its walk, join, peek, limit, detach and mutate
 * calls and check keys, dumps or bytes. Counting leaves serve where the work done in the children
 * matters, because their counters can be shared between leaves and outlive the walk. A walk
 * consumes its iterator, so most checks build a fresh AND, and children are created in the same
 * direction as the AND above them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_ANDIterator.hpp>
#include <core/collections/full_text/FT_ANDIteratorFactory.hpp>
#include <core/serialization/sha256.hpp>
#include <core/serialization/type_id.hpp>

#include "QueryTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;
        using UniqueAND = FT_JoinANDIterator<std::uint64_t, true>;
        using RepeatAND = FT_JoinANDIterator<std::uint64_t, false>;

        // Builds either instantiation from a plain vector. The children are moved one by one into
        // the AND's own list type, so the AND owns them afterwards and the caller's vector
        // elements are null.
        template <typename AND = UniqueAND>
        std::unique_ptr<AND> andOf(std::vector<std::unique_ptr<U64Iterator>> children, int direction,
                                   bool defer_init = false)
        {
            typename AND::list_t list;
            for (auto &child : children) {
                list.push_back(std::move(child));
            }
            return std::make_unique<AND>(std::move(list), direction, defer_init);
        }

        // Unique pointers cannot be copied out of an initializer list, so the fold expression
        // pushes them one at a time. Argument order becomes child order, which the dump, limit and
        // joinBound tests rely on.
        template <typename... Children> std::vector<std::unique_ptr<U64Iterator>> list(Children... children)
        {
            std::vector<std::unique_ptr<U64Iterator>> result;
            (result.push_back(std::move(children)), ...);
            return result;
        }

        // Gives a test its own handle on a key list that leaves also hold, so it can erase keys
        // under them while they are detached.
        std::shared_ptr<Keys> shared(Keys keys) { return std::make_shared<Keys>(std::move(keys)); }
    }

    TEST(FT_ANDIteratorTest, IntersectsInItsDirection)
    {
        for (const int direction : {1, -1}) {
            // The common keys are 3 and 7 in both cases; only the order in which they come out
            // depends on the direction.
            const Keys expected = direction > 0 ? Keys{3, 7} : Keys{7, 3};
            EXPECT_EQ(walkNext(*andOf(list(fixed({1, 3, 5, 7}, direction), fixed({3, 4, 7}, direction)), direction)),
                      expected);
            // operator++ and operator-- both advance in the AND's own direction
            EXPECT_EQ(walkSteps(*andOf(list(fixed({1, 3, 5, 7}, direction), fixed({3, 4, 7}, direction)), direction), 1),
                      expected);
            EXPECT_EQ(walkSteps(*andOf(list(fixed({1, 3, 5, 7}, direction), fixed({3, 4, 7}, direction)), direction), -1),
                      expected);
        }
        // three children, the front overtaken several times
        EXPECT_EQ(walkNext(*andOf(list(fixed({1, 2, 4, 8, 9, 10}, -1), fixed({2, 3, 8, 10, 11}, -1),
                                       fixed({0, 2, 5, 8, 10}, -1)),
                                  -1)),
                  (Keys{10, 8, 2}));
        // Uses the constructor that takes two children directly instead of a list.
        EXPECT_EQ(walkNext(*std::make_unique<UniqueAND>(fixed({1, 2}, 1), fixed({2, 3}, 1), 1)), (Keys{2}));
    }

    TEST(FT_ANDIteratorTest, RepeatsKeysOnlyInNonUniqueMode)
    {
        // counting leaves: a fixed-key join may land on any copy of a repeated key
        const auto twice = [] { return leaf("a", {5, 5}, -1); };
        const auto thrice = [] { return leaf("b", {5, 5, 5}, -1); };
        // The four results for 2 and 3 copies fit 2 + 3 - 1: a key repeats until the copies in
        // both children are used up, not once per pair, which would give six.
        const auto repeat = andOf<RepeatAND>(list(twice(), thrice()), -1);
        EXPECT_TRUE(repeat->isNextKeyDuplicated());
        EXPECT_EQ(walkNext(*repeat), (Keys{5, 5, 5, 5}));
        const auto unique = andOf(list(twice(), thrice()), -1);
        EXPECT_FALSE(unique->isNextKeyDuplicated());
        EXPECT_EQ(walkNext(*unique), (Keys{5}));
        // The same count holds per key: 6 occurs once and twice, giving 1 + 2 - 1 = 2 results, and
        // 3 occurs twice in each, giving 2 + 2 - 1 = 3. The unmatched 1 is dropped.
        EXPECT_EQ(walkNext(*andOf<RepeatAND>(list(leaf("a", {1, 3, 3, 6}, -1), leaf("b", {3, 3, 6, 6}, -1)), -1)),
                  (Keys{6, 6, 3, 3, 3}));
    }

    TEST(FT_ANDIteratorTest, LeapfrogJoinsTheDenseChildOnlyToTheSparseKeys)
    {
        // Holds 1 to 1,000,000 in ascending order, as the leaf's binary search requires. A walk
        // that stepped through this child would exceed the bound below by far.
        Keys dense(1'000'000);
        std::iota(dense.begin(), dense.end(), 1);
        struct Case
        {
            Keys sparse;
            std::size_t results;
        };
        // In the second case only 10 is common: 0 lies below the dense range, and the eight keys
        // above 2,000,000 lie beyond it. Walking down, the sparse child starts on those eight
        // while the dense one already stands on 1,000,000.
        const Case cases[] = {
            {{7, 70, 700, 7'000, 70'000, 123'456, 500'000, 700'000, 999'999, 1'000'000}, 10},
            // keys beyond the dense ones: the dense child overshoots and leads for a while
            {{0, 10, 2'000'001, 2'000'002, 2'000'003, 2'000'004, 2'000'005, 2'000'006, 2'000'007, 2'000'008}, 1},
        };
        for (const auto &c : cases) {
            // Counters are new for each case and separate for each child, so neither child's work
            // can hide in the other's total or carry over from the previous case.
            const auto sparse_counts = std::make_shared<LeafCounters>();
            const auto dense_counts = std::make_shared<LeafCounters>();
            const auto it = andOf(list(leaf("sparse", c.sparse, -1, sparse_counts), leaf("dense", dense, -1, dense_counts)),
                                  -1);
            EXPECT_EQ(walkNext(*it).size(), c.results);
            // Both children have the same budget of 22 moves: two for each of the ten sparse keys,
            // plus two to spare. Joins and steps are added up, so it does not matter which of them
            // the AND uses.
            EXPECT_LE(dense_counts->joins + dense_counts->steps, 2 * 10 + 2);
            EXPECT_LE(sparse_counts->joins + sparse_counts->steps, 2 * 10 + 2);
        }
    }

    TEST(FT_ANDIteratorTest, EndsOnAnEmptyChildOrAFailedJoin)
    {
        // Shared by the two leaves that do have keys, so a zero total proves that neither was
        // moved once the empty child between them had settled the result.
        const auto counts = std::make_shared<LeafCounters>();
        const auto it = andOf(list(leaf("a", {1, 2}, -1, counts), fixed({}, -1), leaf("b", {1, 2}, -1, counts)), -1);
        EXPECT_TRUE(it->isEnd());
        EXPECT_EQ(counts->joins + counts->steps, 0) << "no child moved";
        EXPECT_FALSE(it->join(2, -1)) << "an ended AND stays ended";
        EXPECT_TRUE(it->isEnd());

        // Going down from 7, the first child offers 6 and the second 4, so they meet on 4. Nothing
        // lies at or below 0, so the next join ends the AND, and even a join in the other
        // direction to the existing key 9 cannot revive it.
        const auto joined = andOf(list(fixed({1, 4, 6, 9}, -1), fixed({1, 4, 9}, -1)), -1);
        EXPECT_TRUE(joined->join(7, -1));
        EXPECT_EQ(joined->getKey(), 4u);
        EXPECT_FALSE(joined->join(0, -1));
        EXPECT_TRUE(joined->isEnd());
        EXPECT_FALSE(joined->join(9, 1));
    }

    TEST(FT_ANDIteratorTest, DeferredUntilJoined)
    {
        // With deferred initialisation the AND has not aligned its children yet: it reports no end
        // and the key 0, which is in neither list. The join to 8 does the aligning and lands on 4,
        // so 9 never appears in the walk.
        const auto it = andOf(list(fixed({1, 4, 6, 9}, -1), fixed({1, 4, 9}, -1)), -1, true);
        EXPECT_FALSE(it->isEnd());
        EXPECT_EQ(it->getKey(), 0u);
        EXPECT_TRUE(it->join(8, -1));
        EXPECT_EQ(walkNext(*it), (Keys{4, 1}));
    }

    TEST(FT_ANDIteratorTest, PeekReordersWithoutMoving)
    {
        const auto it = andOf(list(leaf("a", {5, 7, 9}, -1), leaf("b", {5, 9}, -1)), -1);
        ASSERT_EQ(it->getKey(), 9u);
        EXPECT_EQ(dumpOf(*it), tagged("AND", *it) + "[a,b]");
        // Below 8 the first leaf offers 7 and the second only 5, which the first then has as well.
        // The search leaves b in front, as the dump shows, but the current key stays 9, so the
        // walk afterwards still starts there.
        EXPECT_EQ(it->peek(8), (std::pair<std::uint64_t, bool>{5, true}));
        EXPECT_EQ(dumpOf(*it), tagged("AND", *it) + "[b,a]");
        EXPECT_EQ(it->getKey(), 9u);
        EXPECT_EQ(it->peek(4).second, false);
        EXPECT_EQ(walkNext(*it), (Keys{9, 5}));
    }

    TEST(FT_ANDIteratorTest, DetachedResumesOnItsKeyOrTheNext)
    {
        // Two separate lists with equal contents, so that a key can vanish from one child while
        // the other keeps it.
        const auto a = shared({1, 3, 5, 7, 9});
        const auto b = shared({1, 3, 5, 7, 9});
        const auto counts = std::make_shared<LeafCounters>();
        const auto it = std::make_unique<UniqueAND>(std::make_unique<U64Leaf>("a", a, -1, counts),
                                                    std::make_unique<U64Leaf>("b", b, -1, counts), -1);
        // A null output pointer skips writing the key but still advances, here from 9 to 7.
        it->next(nullptr);
        ASSERT_EQ(it->getKey(), 7u);
        it->detach();
        it->detach();
        // Both leaves share the counter, so one effective detach of the AND counts two, one for
        // each child.
        EXPECT_EQ(counts->detaches, 2) << "a second detach does nothing";
        EXPECT_EQ(it->getKey(), 7u);
        it->detach();
        // Index 3 holds 7. Leaves remember a plain index while attached, so keys may be erased
        // only after the detach, when the saved key is used instead. Leaf b then resumes on 5
        // while a still finds 7, and the AND has to bring them together on 5.
        b->erase(b->begin() + 3); // 7 gone from one child
        EXPECT_FALSE(it->isEnd());
        EXPECT_EQ(it->getKey(), 5u);
        it->detach();
        // Removes 1, 3 and 5, leaving 7 and 9 in a. The saved key is 5 and the direction is down,
        // so a has no key at or below it and the AND ends, although b still holds 5.
        a->erase(a->begin(), a->begin() + 3); // 5 and everything below gone
        EXPECT_TRUE(it->isEnd());

        // The lists share no key, so this AND is at its end from the start and has no key to save
        // when it detaches.
        const auto ended = std::make_unique<UniqueAND>(leaf("a", {1}, -1), leaf("b", {2}, -1), -1);
        ASSERT_TRUE(ended->isEnd());
        ended->detach();
        EXPECT_TRUE(ended->isEnd()) << "detached at its end, it stays ended";

        // a copy of a detached AND starts afresh
        const auto source = std::make_unique<UniqueAND>(leaf("a", {1, 2}, -1), leaf("b", {1, 2}, -1), -1);
        source->detach();
        // The upward copy begins at 1 rather than at the source's saved key 2. The source keeps
        // its own place and resumes on 2 in the next check.
        EXPECT_EQ(walkNext(*source->beginTyped(1)), (Keys{1, 2}));
        EXPECT_EQ(walkNext(*source), (Keys{2, 1}));
    }

    TEST(FT_ANDIteratorTest, LimitRefusedByAChildEndsIt)
    {
        const auto first = std::make_shared<LeafCounters>();
        const auto last = std::make_shared<LeafCounters>();
        const auto it = andOf(list(leaf("a", {1, 5, 9}, -1, first), leaf("b", {1, 5, 9}, -1, first),
                                   leaf("c", {1, 5, 9}, -1, last)),
                              -1);
        // The limit is exclusive and depends on the direction: a leaf going down keeps only keys
        // above it. With limit 2 the keys 9 and 5 remain and 1 is cut off.
        EXPECT_TRUE(it->limitBy(2));
        EXPECT_EQ(walkNext(*it), (Keys{9, 5}));
        const auto refused = andOf(list(leaf("a", {1, 5, 9}, -1, first), leaf("b", {1, 5}, -1, first),
                                        leaf("c", {1, 5, 9}, -1, last)),
                                   -1);
        // The counter also recorded the successful limit of the first AND, so the check needs this
        // snapshot instead of zero.
        const int limits_before = last->limits;
        // The children have met on 5, their highest common key. That is not above 6, so the first
        // child asked already refuses and the leaf c is never reached.
        EXPECT_FALSE(refused->limitBy(6));
        EXPECT_TRUE(refused->isEnd());
        EXPECT_EQ(last->limits, limits_before) << "children after the refusal are not limited";
    }

    TEST(FT_ANDIteratorTest, JoinBoundStopsAtTheFirstChildOffTheKey)
    {
        const auto it = andOf(list(leaf("a", {1, 4, 6}, -1), leaf("b", {1, 5, 6}, -1), leaf("c", {1, 4, 6}, -1)), -1);
        // Each leaf looks for its first key at or above 4, whatever its direction. Leaf a finds 4
        // but b has only 5, so the AND reports 5, which is not a common key: after joinBound its
        // key is a bound, not a match.
        it->joinBound(4);
        EXPECT_EQ(it->getKey(), 5u);
    }

    TEST(FT_ANDIteratorTest, RecordAndSignature)
    {
        // One branch names the base pointer type explicitly because pointers to the two
        // instantiations have no common type for the conditional operator; the other branch then
        // converts to it.
        const auto make = [](bool unique, int direction) {
            return unique ? std::unique_ptr<U64Iterator>(std::make_unique<UniqueAND>(fixed({1, 2}, direction),
                                                                                     fixed({2}, direction), direction))
                          : std::make_unique<RepeatAND>(fixed({1, 2}, direction), fixed({2}, direction), direction);
        };
        const auto bytes = bytesOf(*make(true, -1));
        std::vector<std::uint8_t> header = {3, 0};
        serial::write(header, serial::typeId<std::uint64_t>());
        header.insert(header.end(), {1, 0xFF, 2, 0, 0, 0});
        // Two leading bytes, eight for the type id and six more make 16. This pins offset 10 as
        // the unique flag and offset 11 as the direction, with -1 stored as 0xFF, which the checks
        // on the repeating AND below use.
        ASSERT_EQ(header.size(), 16u);
        std::vector<std::uint8_t> expected = header;
        const auto a = bytesOf(*fixed({1, 2}, -1));
        const auto b = bytesOf(*fixed({2}, -1));
        expected.insert(expected.end(), a.begin(), a.end());
        expected.insert(expected.end(), b.begin(), b.end());
        EXPECT_EQ(bytes, expected);
        const auto repeat = bytesOf(*make(false, 1));
        EXPECT_EQ(repeat[10], 0);
        EXPECT_EQ(repeat[11], 1);

        // SHA-256 over the children's sorted signatures: their order does not count
        std::vector<std::uint8_t> signatures = signatureOf(*fixed({1, 2}, -1));
        const auto second = signatureOf(*fixed({2}, -1));
        signatures.insert(signatures.end(), second.begin(), second.end());
        // Sorting before hashing is what makes the digest independent of child order; the last
        // check swaps the two children and expects the same digest.
        FT_IteratorBase::sortSignatures(signatures);
        std::vector<std::uint8_t> digest;
        serial::sha256(signatures, digest);
        EXPECT_EQ(signatureOf(*make(true, -1)), digest);
        EXPECT_EQ(signatureOf(*std::make_unique<UniqueAND>(fixed({2}, -1), fixed({1, 2}, -1), -1)), digest);
    }

    TEST(FT_ANDIteratorTest, DistanceIsTheMeanOfMatchedChildren)
    {
        // Each label becomes a leaf on the same single key, so two ANDs built here differ only in
        // labels, and a pair of leaves is at distance 0.0 or 1.0.
        const auto of = [](std::vector<const char *> labels) {
            std::vector<std::unique_ptr<U64Iterator>> children;
            for (const char *label : labels) {
                children.push_back(leaf(label, {1}, -1));
            }
            return andOf(std::move(children), -1);
        };
        struct Case
        {
            std::vector<const char *> left;
            std::vector<const char *> right;
            double distance;
        };
        // Each left child in turn takes the closest right child still free, and the distances are
        // averaged. For a, b, c against c, x, a: a takes a at 0, b is equally far from c and x and
        // takes c, and c is left with x, giving (0 + 1 + 1) / 3. A different number of children
        // gives 1.0 outright.
        const Case cases[] = {
            {{"a", "b"}, {"b", "a"}, 0.0},      {{"a", "b"}, {"a", "c"}, 0.5},
            {{"a", "b"}, {"c", "d"}, 1.0},      {{"a", "c", "b"}, {"c", "x", "a"}, 1.0 / 3},
            // greedy: b takes c before c can
            {{"a", "b", "c"}, {"c", "x", "a"}, 2.0 / 3},
            {{"a", "b"}, {"a", "b", "c"}, 1.0},
        };
        for (const auto &c : cases) {
            EXPECT_DOUBLE_EQ(of(c.left)->compareTo(*of(c.right)), c.distance);
        }
        EXPECT_EQ(of({"a", "b"})->compareTo(*leaf("a", {1}, -1)), 1.0);
        EXPECT_EQ(of({"a", "b"})->compareTo(*andOf<RepeatAND>(list(leaf("a", {1}, -1), leaf("b", {1}, -1)), -1)), 1.0)
            << "another instantiation";
    }

    TEST(FT_ANDIteratorTest, WalksAndMutations)
    {
        const auto it = andOf(list(leaf("a", {1, 2, 3}, -1), leaf("b", {1, 3}, -1)), -1);
        int visited = 0;
        EXPECT_TRUE(it->findBy([&](const U64Iterator &) { return ++visited > 0; }));
        // The AND itself is visited as well as its two leaves, hence three. A callback that
        // returns false stops the walk, which is why the second count ends at two.
        EXPECT_EQ(visited, 3);
        visited = 0;
        EXPECT_FALSE(it->findBy([&](const U64Iterator &) { return ++visited < 2; }));
        EXPECT_EQ(visited, 2);
        // a child that no longer stands on a key ends the AND
        const auto ended = it->mutateInner([](U64Iterator &node) {
            if (dumpOf(node) == "b") {
                node.stop();
                return std::pair<bool, bool>{true, false};
            }
            return std::pair<bool, bool>{false, true};
        });
        EXPECT_EQ(ended, (std::pair<bool, bool>{true, false}));
        EXPECT_TRUE(it->isEnd());
        const auto moved = andOf(list(leaf("a", {1, 2, 3}, -1), leaf("b", {1, 3}, -1)), -1);
        // The callback's pair says whether it changed the node and whether the node still stands
        // on a key. Moving a down to 2 leaves b on 3, so the AND must realign its children
        // afterwards. They meet on 1, and the earlier common key 3 is not produced again.
        const auto result = moved->mutateInner([](U64Iterator &node) {
            if (dumpOf(node) == "a") {
                node.join(2, -1);
                return std::pair<bool, bool>{true, true};
            }
            return std::pair<bool, bool>{false, true};
        });
        EXPECT_EQ(result, (std::pair<bool, bool>{true, true}));
        EXPECT_EQ(walkNext(*moved), (Keys{1}));
    }

    TEST(FT_ANDIteratorFactoryTest, ReleasesNothingOneOrAnAND)
    {
        FT_ANDIteratorFactory<std::uint64_t, true> empty;
        EXPECT_EQ(empty.release(-1), nullptr);

        FT_ANDIteratorFactory<std::uint64_t, true> single;
        auto only = fixed({1, 2}, 1);
        // Kept only to compare identity after ownership has moved through the factory.
        const U64Iterator *raw = only.get();
        single.add(std::move(only));
        // A lone component needs no AND around it, so the requested direction is not applied: it
        // still walks up and stands on 1. Releasing also empties the factory, so the second call
        // returns null.
        const auto released = single.release(-1, true);
        EXPECT_EQ(released.get(), raw) << "handed over itself";
        EXPECT_EQ(released->getKey(), 1u) << "its own direction kept";
        EXPECT_EQ(single.release(-1), nullptr);

        FT_ANDIteratorFactory<std::uint64_t, true> two;
        two.add(leaf("a", {1, 2}, -1));
        two.add(leaf("b", {2}, -1));
        EXPECT_EQ(two.size(), 2u);
        const auto joined = two.release(-1);
        EXPECT_EQ(dumpOf(*joined), tagged("AND", *joined) + "[a,b]");
        EXPECT_EQ(two.size(), 0u);
        EXPECT_EQ(two.release(-1), nullptr);
        EXPECT_EQ(walkNext(*joined), (Keys{2}));
    }

    TEST(FT_ANDIteratorFactoryTest, ANullComponentEmptiesTheResultForGood)
    {
        FT_ANDIteratorFactory<std::uint64_t, true> factory;
        factory.add(leaf("a", {1}, -1));
        // The null sits between two real components to show that it voids those added before and
        // after it. It is not counted in size, so a size of 2 does not mean that release will
        // return an iterator.
        factory.add(nullptr);
        factory.add(leaf("b", {1}, -1));
        EXPECT_EQ(factory.size(), 2u);
        EXPECT_EQ(factory.release(-1), nullptr);
        factory.clear();
        factory.add(leaf("c", {1}, -1));
        EXPECT_EQ(factory.release(-1), nullptr) << "clear keeps the empty result";

        FT_ANDIteratorFactory<std::uint64_t, false> nulls;
        nulls.add(nullptr);
        // Emptiness, like size, looks at the stored components only and gives no hint that a null
        // was added.
        EXPECT_TRUE(nulls.empty());
        EXPECT_EQ(nulls.release(-1), nullptr);
    }

}
