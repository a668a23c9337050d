/*
 * Checks the union of several iterators, which merges its children through a heap, and the
 * factories that build it. In OR mode a key comes once for each time a child yields it, in ORX
 * mode once in all. The children must run in the direction of the union, and a union built with
 * deferred initialisation has no heap until a descending join or init builds it. The cases walk,
 * join, limit and detach small unions, then look at records, signatures, distances and what the
 * factories release.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_ANDIterator.hpp>
#include <core/collections/full_text/FT_ORXIterator.hpp>
#include <core/collections/full_text/FT_ORXIteratorFactory.hpp>
#include <core/serialization/sha256.hpp>
#include <core/serialization/type_id.hpp>

#include "QueryTestSupport.hpp"

namespace hvk::orx_iterator_test
{

    namespace
    {
        using namespace testing;
        using Union = FT_JoinORXIterator<std::uint64_t>;

        std::unique_ptr<Union> unionOf(std::vector<std::unique_ptr<U64Iterator>> children, int direction, bool orx,
                                       bool defer_init = false)
        {
            Union::list_t list;
            for (auto &child : children) {
                list.push_back(std::move(child));
            }
            return std::make_unique<Union>(std::move(list), direction, orx, defer_init);
        }

        // A braced initialiser list would copy its elements, which unique_ptr forbids, so the fold
        // moves them in one by one, in argument order. The argument expressions themselves are
        // evaluated in no fixed order, so a test that needs uids in a known order must create
        // those children beforehand.
        template <typename... Children> std::vector<std::unique_ptr<U64Iterator>> list(Children... children)
        {
            std::vector<std::unique_ptr<U64Iterator>> result;
            (result.push_back(std::move(children)), ...);
            return result;
        }

        // Every leaf holds the same single key, so two such unions differ only by labels and mode.
        // No labels give a union without children.
        std::unique_ptr<Union> labelled(const std::vector<std::string> &labels, bool orx = true)
        {
            std::vector<std::unique_ptr<U64Iterator>> children;
            for (const auto &label : labels) {
                children.push_back(leaf(label, {1}, -1));
            }
            return unionOf(std::move(children), -1, orx);
        }
    }

    TEST(FT_ORXIteratorTest, YieldsEveryKeyPerChildOrOnce)
    {
        struct Case
        {
            int direction;
            bool orx;
            Keys expected;
        };
        // Only 3 is in both children, {1, 3, 5} and {3, 4}, so it is the one key that OR mode
        // repeats.
        const Case cases[] = {
            {1, false, {1, 3, 3, 4, 5}},
            {1, true, {1, 3, 4, 5}},
            {-1, false, {5, 4, 3, 3, 1}},
            {-1, true, {5, 4, 3, 1}},
        };
        for (const auto &c : cases) {
            const auto it = unionOf(list(fixed({1, 3, 5}, c.direction), fixed({3, 4}, c.direction)), c.direction, c.orx);
            EXPECT_EQ(walkSteps(*it, c.direction), c.expected) << c.direction << c.orx;
            if (c.direction < 0) {
                const auto again =
                    unionOf(list(fixed({1, 3, 5}, c.direction), fixed({3, 4}, c.direction)), c.direction, c.orx);
                EXPECT_EQ(walkNext(*again), c.expected) << c.orx;
            }
        }
        // a child that yields 3 twice itself
        EXPECT_EQ(walkNext(*unionOf(list(fixed({3, 3, 5}, -1), fixed({3, 4}, -1)), -1, false)), (Keys{5, 4, 3, 3, 3}));
        // ORX also folds repeats that come from within one child: 3 is met three times and yielded
        // once.
        EXPECT_EQ(walkNext(*unionOf(list(fixed({3, 3, 5}, -1), fixed({3, 4}, -1)), -1, true)), (Keys{5, 4, 3}));
    }

    TEST(FT_ORXIteratorTest, EmptyChildrenStayOutOfTheHeap)
    {
        EXPECT_TRUE(unionOf(list(fixed({}, -1), fixed({}, -1)), -1, true)->isEnd());
        EXPECT_TRUE(unionOf({}, 1, false)->isEnd());
        const auto counts = std::make_shared<LeafCounters>();
        const auto it = unionOf(list(leaf("e", {}, -1, counts), fixed({2, 1}, -1)), -1, false);
        EXPECT_EQ(walkNext(*it), (Keys{2, 1}));
        // The counters are shared with the leaf, so they can still be read after the union has
        // taken it over. The empty leaf was neither stepped nor joined.
        EXPECT_EQ(counts->steps + counts->joins, 0);
    }

    TEST(FT_ORXIteratorTest, ProducingChildOfSharedKeys)
    {
        for (const bool orx : {false, true}) {
            auto first = fixed({5}, -1);
            // Taken before the child moves into the union, to recognise it later as the one that
            // produces the key.
            const std::uint64_t first_uid = first->getUID();
            const auto it = unionOf(list(std::move(first), fixed({5}, -1), fixed({4, 5}, -1)), -1, orx);
            EXPECT_EQ(it->getInnerUID(), first_uid);
            EXPECT_EQ(it->getJoinCount(), 3u);
            EXPECT_TRUE(it->hasDuplicateKeys());
            // hasDuplicateKeys looks at the children whatever the mode, while this asks whether
            // the next step would yield the same key again, which ORX never does.
            EXPECT_EQ(it->isNextKeyDuplicated(), !orx);
            it->next(nullptr);
            if (orx) {
                EXPECT_EQ(it->getKey(), 4u) << "one step passes all three";
            } else {
                EXPECT_EQ(it->getKey(), 5u);
                // The first child ended with that step, leaving two of the three on 5.
                EXPECT_EQ(it->getJoinCount(), 2u);
            }
        }
        // after a step the sift-down rule decides: of two equal children the right one rises
        auto a = fixed({0, 6}, -1);
        auto b = fixed({5}, -1);
        auto c = fixed({5}, -1);
        const std::uint64_t b_uid = b->getUID();
        const std::uint64_t c_uid = c->getUID();
        const auto it = unionOf(list(std::move(a), std::move(b), std::move(c)), -1, false);
        EXPECT_EQ(it->getKey(), 6u);
        // The first child drops from 6 to 0 and must sink from the root. Its two heap children
        // both stand on 5, and the right one, c, takes its place.
        it->next(nullptr);
        EXPECT_EQ(it->getKey(), 5u);
        EXPECT_EQ(it->getInnerUID(), c_uid);
        it->next(nullptr);
        EXPECT_EQ(it->getKey(), 5u);
        EXPECT_EQ(it->getInnerUID(), b_uid);
        it->next(nullptr);
        EXPECT_EQ(it->getKey(), 0u);
        EXPECT_FALSE(it->hasDuplicateKeys());
    }

    TEST(FT_ORXIteratorTest, JoinsInItsOwnDirection)
    {
        const auto up = unionOf(list(fixed({1, 3, 5}, 1), fixed({3, 4}, 1)), 1, true);
        // The children move to 5 and 4, the first keys not below 4, and the lesser one becomes
        // current.
        EXPECT_TRUE(up->join(4, 1));
        EXPECT_EQ(up->getKey(), 4u);
        EXPECT_FALSE(up->join(6, 1));
        EXPECT_TRUE(up->isEnd());

        const auto down = unionOf(list(fixed({1, 3, 5}, -1), fixed({3, 4}, -1)), -1, false);
        EXPECT_TRUE(down->join(3, 1)) << "the argument does not count: still downwards";
        // Moving upwards from 5 would have ended the union; it went down to 3, where both children
        // stand.
        EXPECT_EQ(down->getKey(), 3u);
        EXPECT_EQ(walkNext(*down), (Keys{3, 3, 1}));

        // deferred: a descending join builds the heap, an ascending one finds it empty
        const auto deferred = unionOf(list(fixed({1, 3, 5}, -1), fixed({3, 4}, -1)), -1, true, true);
        // Before the heap is built a deferred union does not report an end, although it has no
        // current key to offer yet.
        EXPECT_FALSE(deferred->isEnd());
        EXPECT_TRUE(deferred->join(4, -1));
        EXPECT_EQ(walkNext(*deferred), (Keys{4, 3, 1}));
        // Both 1 and 2 lie past 0, yet the join fails, so an ascending deferred union needs init
        // before it is used.
        EXPECT_FALSE(unionOf(list(fixed({1}, 1), fixed({2}, 1)), 1, true, true)->join(0, 1));
        const auto initialised = unionOf(list(fixed({1}, 1), fixed({2}, 1)), 1, true, true);
        initialised->init(1);
        EXPECT_EQ(walkSteps(*initialised, 1), (Keys{1, 2}));
    }

    TEST(FT_ORXIteratorTest, PeekAndJoinBoundAskEveryChild)
    {
        const auto it = unionOf(list(fixed({1, 4, 9}, -1), fixed({2, 6, 9}, -1), fixed({5, 9}, -1)), -1, true);
        // Going down from 7 the children offer 4, 6 and 5, and the largest wins. For 5 they offer
        // 4, 2 and 5; for 0 none has a key, and the pair holds a zero key and false.
        EXPECT_EQ(it->peek(7), (std::pair<std::uint64_t, bool>{6, true}));
        EXPECT_EQ(it->peek(5), (std::pair<std::uint64_t, bool>{5, true}));
        EXPECT_EQ(it->peek(0), (std::pair<std::uint64_t, bool>{0, false}));
        EXPECT_EQ(it->getKey(), 9u) << "peek moves nothing";
        const auto bound = unionOf(list(leaf("a", {1, 4, 9}, 1), leaf("b", {3, 6}, 1)), 1, true);
        // The children have 4 and 3 as their first keys from the bound on, but 1 was current and
        // is less than both, so it stays.
        bound->joinBound(3);
        EXPECT_EQ(bound->getKey(), 1u) << "the least key read, starting from the current one";
    }

    TEST(FT_ORXIteratorTest, LimitRebuildsTheHeap)
    {
        const auto it = unionOf(list(leaf("a", {1, 4, 9}, -1), leaf("b", {2, 6}, -1)), -1, true);
        // For a descending union the limit cuts off the low end: 2 and 1 go, and 9, 6 and 4
        // remain. The result tells whether anything is left.
        EXPECT_TRUE(it->limitBy(3));
        EXPECT_EQ(walkNext(*it), (Keys{9, 6, 4}));
        EXPECT_FALSE(unionOf(list(leaf("a", {1, 2}, -1), leaf("b", {2}, -1)), -1, true)->limitBy(5));
    }

    TEST(FT_ORXIteratorTest, DetachedResumesOnItsKeyOrTheNext)
    {
        // The test keeps a share of the key lists so that it can erase keys while the iterator is
        // detached.
        const auto a = std::make_shared<Keys>(Keys{1, 3, 7, 9});
        const auto b = std::make_shared<Keys>(Keys{2, 7, 8});
        const auto it = unionOf(list(std::make_unique<U64Leaf>("a", a, -1), std::make_unique<U64Leaf>("b", b, -1)), -1,
                                false);
        while (it->getKey() != 7) {
            it->next(nullptr);
        }
        it->detach();
        // A copy of a detached union starts from its own first key, 9, and does not disturb the
        // saved position of the source.
        EXPECT_EQ(walkNext(*it->beginTyped(-1)), (Keys{9, 8, 7, 7, 3, 2, 1}));
        EXPECT_EQ(it->getKey(), 7u);
        EXPECT_EQ(it->getJoinCount(), 2u) << "both children stand on 7 again";
        it->detach();
        // Index 2 of {1, 3, 7, 9} and index 1 of {2, 7, 8} are both the key 7, so no child can
        // return to it.
        a->erase(a->begin() + 2);
        b->erase(b->begin() + 1);
        EXPECT_EQ(walkNext(*it), (Keys{3, 2, 1})) << "7 gone: the next key";
        it->detach();
        EXPECT_TRUE(it->isEnd()) << "detached at its end, it stays ended";
    }

    TEST(FT_ORXIteratorTest, CopiesDumpsAndRecords)
    {
        const auto it = unionOf(list(leaf("a", {1, 2}, -1), leaf("b", {3}, -1)), -1, false);
        it->next(nullptr);
        const auto copy = it->beginTyped(1);
        EXPECT_EQ(copy->getUID(), it->getUID());
        // The copy starts at the beginning of its own direction, not where the source stands.
        EXPECT_EQ(copy->getKey(), 1u);
        EXPECT_EQ(it->getKey(), 2u);
        EXPECT_EQ(dumpOf(*it), tagged("OR", *it) + "[a,b]");
        const auto orx = labelled({"a", "b"});
        EXPECT_EQ(dumpOf(*orx), tagged("ORX", *orx) + "[a,b]");

        // Two bytes, the type id, direction, ORX flag and a four-byte child count come first, then
        // the records of the children in list order. The type id takes 8 bytes, which puts the
        // direction at index 10 and the flag at 11, as read below.
        const auto bytes = bytesOf(*unionOf(list(fixed({1}, 1), fixed({2}, 1)), 1, true));
        std::vector<std::uint8_t> expected = {4, 0};
        serial::write(expected, serial::typeId<std::uint64_t>());
        expected.insert(expected.end(), {0x01, 1, 2, 0, 0, 0});
        for (const auto &child : {bytesOf(*fixed({1}, 1)), bytesOf(*fixed({2}, 1))}) {
            expected.insert(expected.end(), child.begin(), child.end());
        }
        EXPECT_EQ(bytes, expected) << "the direction before the ORX flag";
        EXPECT_EQ(bytesOf(*unionOf(list(fixed({1}, -1)), -1, false))[10], 0xFF);
        EXPECT_EQ(bytesOf(*unionOf(list(fixed({1}, -1)), -1, false))[11], 0);
    }

    TEST(FT_ORXIteratorTest, SignatureKeepsTheSmallestSimpleChild)
    {
        std::vector<std::vector<std::uint8_t>> simple = {signatureOf(*leaf("a", {1}, -1)),
                                                         signatureOf(*leaf("b", {1}, -1)),
                                                         signatureOf(*leaf("c", {1}, -1))};
        // Signatures do not follow the order of the labels, so the label with the smallest one is
        // looked up instead of assumed to be a.
        const std::string smallest =
            std::string(1, "abc"[std::min_element(simple.begin(), simple.end()) - simple.begin()]);
        const auto make = [](std::vector<std::string> labels, bool orx, int direction) {
            std::vector<std::unique_ptr<U64Iterator>> children;
            for (const auto &label : labels) {
                children.push_back(leaf(label, {1}, direction));
            }
            // The fixed-key child is not subject to the choice among simple children: its
            // signature goes in beside the smallest one. Its direction may differ from that of the
            // union because these unions are never walked.
            children.push_back(fixed({1, 2}, -1));
            return unionOf(std::move(children), direction, orx);
        };
        const auto full = signatureOf(*make({"a", "b", "c"}, true, -1));
        EXPECT_EQ(full, signatureOf(*make({smallest}, true, -1)));
        EXPECT_EQ(full, signatureOf(*make({"c", "b", "a"}, false, 1))) << "order, mode and direction do not count";
        // This holds because the leaf 0 has a smaller signature than the other three; a label with
        // a larger one would leave the result unchanged.
        EXPECT_NE(full, signatureOf(*make({"a", "b", "c", "0"}, true, -1)));

        std::vector<std::uint8_t> buffer = *std::min_element(simple.begin(), simple.end());
        const auto fixed_signature = signatureOf(*fixed({1, 2}, -1));
        buffer.insert(buffer.end(), fixed_signature.begin(), fixed_signature.end());
        // Rebuilds the signature by hand: the smallest leaf signature and the fixed one are sorted
        // and then hashed. Without the sort the digest would depend on the order of the children.
        FT_IteratorBase::sortSignatures(buffer);
        std::vector<std::uint8_t> digest;
        serial::sha256(buffer, digest);
        EXPECT_EQ(full, digest);
    }

    // Unions measured against other trees stay within [0, 1].
    TEST(FT_ORXIteratorTest, DistanceStaysWithinZeroAndOne)
    {
        struct Case
        {
            std::vector<std::string> left;
            std::vector<std::string> right; // a single leaf when right_is_leaf
            bool right_is_leaf;
            double distance;
        };
        // With {a, b} against a, one of two children finds its match, which gives 0.5; with no
        // match the distance is 1. Two empty unions are equal, at 0, while an empty one against
        // anything else here is at 1.
        const Case cases[] = {
            {{"a", "b"}, {"c"}, true, 1.0}, {{"a", "b"}, {"a"}, true, 0.5}, {{}, {"c"}, true, 1.0},
            {{}, {}, false, 0.0},           {{"a", "b"}, {"a"}, false, 0.5}, {{"a", "b"}, {"b", "a"}, false, 0.0},
            {{}, {"a"}, false, 1.0},        {{"a"}, {}, false, 1.0},
        };
        for (const auto &c : cases) {
            const auto left = labelled(c.left);
            const std::unique_ptr<U64Iterator> right =
                c.right_is_leaf ? std::unique_ptr<U64Iterator>(leaf(c.right[0], {1}, -1)) : labelled(c.right);
            EXPECT_DOUBLE_EQ(left->compareTo(*right), c.distance) << c.left.size() << " vs " << c.right.size();
            EXPECT_DOUBLE_EQ(right->compareTo(*left), c.distance) << "either side";
        }
        // an AND over a union no longer leaves [0, 1] either
        using AND = FT_JoinANDIterator<std::uint64_t, true>;
        const AND left(labelled({"a", "b"}), leaf("x", {1}, -1), -1);
        const AND right(leaf("c", {1}, -1), leaf("x", {1}, -1), -1);
        // The union is at distance 1 from c and x is at 0 from x; (1 + 0) / 2 = 0.5.
        EXPECT_DOUBLE_EQ(left.compareTo(right), 0.5);
    }

    TEST(FT_ORXIteratorTest, StopCurrentSimpleAndJoinLead)
    {
        const auto it = unionOf(list(fixed({5, 6}, -1), fixed({5}, -1)), -1, false);
        // The child on 6 is stopped as a whole, so its own 5 goes with it and only the other child
        // is left on 5. Stopping that one too ends the union and returns false.
        EXPECT_TRUE(it->stopCurrentSimple());
        EXPECT_EQ(it->getKey(), 5u);
        EXPECT_EQ(it->getJoinCount(), 1u);
        EXPECT_FALSE(it->stopCurrentSimple());
        EXPECT_TRUE(it->isEnd());

        auto lead = fixed({1, 4}, -1);
        // The union owns the child after the move; the raw pointer only names it and stays valid
        // while the union lives.
        const U64Iterator *raw = lead.get();
        const auto led = unionOf(list(fixed({3, 6}, -1), std::move(lead)), -1, false);
        led->joinLead(raw);
        EXPECT_EQ(led->getInnerUID(), raw->getUID());
        // The lead child now heads the heap although it stands on 4, so the key and the inner uid
        // no longer belong together.
        EXPECT_EQ(led->getKey(), 6u) << "the current key is not updated";
    }

    TEST(FT_ORXIteratorFactoryTest, ReleasesNothingOneOrAUnion)
    {
        FT_ORXIteratorFactory<std::uint64_t> empty;
        // A null entry is dropped: the factory stays empty and releases nothing.
        empty.add(nullptr);
        // Any non-null value would do, to show that releaseSpecial resets the pointer; it is never
        // dereferenced.
        Union *out = reinterpret_cast<Union *>(&empty);
        EXPECT_EQ(empty.releaseSpecial(-1, out), nullptr);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(empty.release(-1), nullptr);
        EXPECT_TRUE(empty.empty());

        FT_ORXIteratorFactory<std::uint64_t> single;
        auto only = fixed({1, 2}, 1);
        const U64Iterator *raw = only.get();
        single.add(std::move(only));
        // A single entry comes back as the very same object, without a union around it, even
        // though the direction asked for is not its own.
        EXPECT_EQ(single.release(-1).get(), raw);
        FT_ORIteratorFactory<std::uint64_t> special;
        auto child = fixed({1, 2}, -1);
        const std::uint64_t child_uid = child->getUID();
        special.add(std::move(child));
        // releaseSpecial wraps even a single entry in a union. The returned pointer owns it and
        // out only refers to it.
        const auto wrapped = special.releaseSpecial(-1, out);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out, wrapped.get());
        // The union is constructed after its child and takes a uid of its own.
        EXPECT_GT(wrapped->getUID(), child_uid);
        EXPECT_EQ(out->getInnerUID(), child_uid);

        for (const bool orx : {false, true}) {
            std::unique_ptr<FT_OR_ORXIteratorFactory<std::uint64_t>> factory;
            if (orx) {
                factory = std::make_unique<FT_ORXIteratorFactory<std::uint64_t>>();
            } else {
                factory = std::make_unique<FT_ORIteratorFactory<std::uint64_t>>();
            }
            factory->add(leaf("a", {1, 2}, -1));
            factory->add(leaf("b", {2}, -1));
            const auto joined = factory->release(-1);
            EXPECT_EQ(dumpOf(*joined), tagged(orx ? "ORX" : "OR", *joined) + "[a,b]");
            EXPECT_EQ(walkNext(*joined), orx ? (Keys{2, 1}) : (Keys{2, 2, 1}));
            EXPECT_EQ(factory->size(), 2u) << "released entries still count";
            EXPECT_FALSE(factory->empty());
            // The entries were given away by the first release, so a second one yields null
            // although size still says 2. Only clear makes the factory empty again.
            EXPECT_EQ(factory->release(-1), nullptr);
            factory->clear();
            EXPECT_TRUE(factory->empty());
        }
    }

}
