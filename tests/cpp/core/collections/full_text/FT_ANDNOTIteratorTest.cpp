/*
 * Checks the AND-NOT iterator, whose first child is the base and whose other children hold the
 * keys to take out of it. The tests build one from leaves through two small helpers, then walk,
 * join, copy, limit, detach, serialize or compare it. The base has to go in first, and the leaves
 * are created with the same direction as the AND-NOT above them. Counters shared with the excluded
 * leaves show how those are moved, and a randomized test runs a std::set beside the iterator as a
 * model of the result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_ANDNOTIterator.hpp>
#include <core/serialization/type_id.hpp>
#include <testing/ExpectError.hpp>

#include "QueryTestSupport.hpp"

namespace hvk::ft_and_not_iterator_test
{

    namespace
    {
        using namespace testing;
        using ANDNOT = FT_ANDNOTIterator<std::uint64_t>;

        // Takes the children as a parameter pack because they are move-only and could not be
        // copied out of an initializer list. The comma fold pushes them from left to right, so the
        // first argument becomes the base.
        template <typename... Children> ANDNOT::inner_t list(Children... children)
        {
            ANDNOT::inner_t result;
            (result.push_back(std::move(children)), ...);
            return result;
        }

        // The direction given here must match that of the leaves in inner; descending is the
        // default, as in most of the cases below.
        std::unique_ptr<ANDNOT> minus(ANDNOT::inner_t inner, int direction = -1)
        {
            return std::make_unique<ANDNOT>(std::move(inner), direction);
        }
    }

    TEST(FT_ANDNOTIteratorTest, SubtractsTheExcludedKeys)
    {
        struct Case
        {
            Keys base;
            std::vector<Keys> excluded;
            Keys expected;
        };
        // Expected keys are in walking order, so descending. In the first case 7 and 3 fall to one
        // exclusion and 5 to the other, which leaves 9 and 1; the 4 matches nothing. The last two
        // cases fix the rule for duplicates: a base key that occurs twice is delivered twice, and
        // one excluded 3 removes both.
        const Case cases[] = {
            {{9, 7, 5, 3, 1}, {{7, 3}, {5, 4}}, {9, 1}},
            {{9, 7, 5}, {}, {9, 7, 5}},
            {{}, {{1}}, {}},
            {{4, 2}, {{}, {2}}, {4}},
            {{6, 4, 2}, {{2, 4}, {4, 6}}, {}},
            {{5, 3, 1}, {{3}, {3}, {3}}, {5, 1}},
            {{5, 3, 3, 1}, {{1}}, {5, 3, 3}},
            {{5, 3, 3, 1}, {{3}}, {5, 1}},
        };
        for (const auto &c : cases) {
            ANDNOT::inner_t inner;
            inner.push_back(leaf("base", c.base, -1));
            // One counter object serves all excluded leaves of a case, so the checks below see
            // their sum. The base leaf is left out of it, since it does move by steps.
            const auto counts = std::make_shared<LeafCounters>();
            for (const auto &keys : c.excluded) {
                inner.push_back(leaf("x", keys, -1, counts));
            }
            const auto it = minus(std::move(inner));
            EXPECT_EQ(walkNext(*it), c.expected);
            EXPECT_EQ(counts->steps, 0) << "excluded iterators move only by join";
            // With no base key there is nothing to test against the exclusions, so they must not
            // be touched at all.
            if (c.base.empty()) {
                EXPECT_EQ(counts->joins, 0);
            }
        }
    }

    TEST(FT_ANDNOTIteratorTest, ExcludedIteratorsAreJoinedOnlyWhenOvertaken)
    {
        Keys dense(100'000);
        std::iota(dense.begin(), dense.end(), 1);
        Keys sparse;
        // Gives 100 base keys from 353 to 35003, all of them inside the dense range 1 to 100000.
        for (std::uint64_t key = 50; key <= 5'000; key += 50) {
            sparse.push_back(key * 7 + 3);
        }
        std::vector<std::shared_ptr<LeafCounters>> counts;
        ANDNOT::inner_t inner;
        inner.push_back(leaf("base", sparse, -1));
        for (int i = 0; i < 10; ++i) {
            counts.push_back(std::make_shared<LeafCounters>());
            Keys excluded;
            for (std::uint64_t key = i; key < 100'000; key += 10) {
                excluded.push_back(key * 2);
            }
            // The first exclusion is the dense one and alone empties the result. The other nine
            // hold even numbers 20 apart, for example 2, 22, 42 for i = 1. Each leaf gets its own
            // counters, so the bound below holds for every exclusion by itself.
            inner.push_back(leaf("x", i == 0 ? dense : excluded, -1, counts.back()));
        }
        const auto it = minus(std::move(inner));
        EXPECT_TRUE(walkNext(*it).empty()) << "the dense exclusion holds every key";
        for (const auto &c : counts) {
            EXPECT_EQ(c->steps, 0);
            // At most one join per base key, so 100, although the dense exclusion holds 100000
            // keys: the cost follows the base and not the size of what is excluded.
            EXPECT_LE(c->joins, static_cast<int>(sparse.size()));
        }
    }

    TEST(FT_ANDNOTIteratorTest, RefusesWhatItCannotDo)
    {
        expectError<InputException>([] { ANDNOT(ANDNOT::inner_t{}, -1); }, "Needed at least 1 inner-iterator");
        const auto it = minus(list(fixed({1, 2}, -1), fixed({1}, -1)));
        expectError<InternalException>([&] { it->joinBound(1); }, "FT_ANDNOTIterator::joinBound not supported");
        try {
            it->peek(1);
            // Without this line a peek that returns normally would skip the catch block and the
            // test would pass.
            ADD_FAILURE() << "peek answered";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "FT_ANDNOTIterator::peek not implemented");
        }
        auto inner = list(fixed({1}, -1));
        // The constructor takes ownership of the children, which leaves the caller's vector empty.
        ANDNOT moved(std::move(inner), -1);
        EXPECT_TRUE(inner.empty());
    }

    TEST(FT_ANDNOTIteratorTest, JoinsDownwardsAndWalksUpOnlyByIncrement)
    {
        // The result is 9, 5, 1. join(8) meets 7 in the base, which is excluded, and so lands on
        // 5; join(3) finds 3 excluded and goes on to 1; below 0 there is nothing, so the iterator
        // ends.
        const auto it = minus(list(fixed({1, 3, 5, 7, 9}, -1), fixed({3, 7}, -1)));
        EXPECT_TRUE(it->join(8, 1)) << "the argument does not count";
        EXPECT_EQ(it->getKey(), 5u);
        EXPECT_TRUE(it->join(3, -1));
        EXPECT_EQ(it->getKey(), 1u);
        EXPECT_FALSE(it->join(0, -1));
        // Ascending, even a join to 3 is refused, although 3 is a key of the result.
        EXPECT_FALSE(minus(list(fixed({1, 3}, 1), fixed({2}, 1)), 1)->join(3, 1));

        const auto up = minus(list(fixed({1, 3, 5, 7, 9}, 1), fixed({3, 7}, 1), fixed({4, 5}, 1)), 1);
        EXPECT_EQ(walkSteps(*up, 1), (Keys{1, 9}));
        std::vector<std::uint64_t> fetched;
        // The iterator ended with join(0) above, yet the whole result arrives, because the keys
        // are read from a copy and not from its position. The callback appends, so the check does
        // not depend on how the keys are split over calls.
        it->fetchKeys([&](const std::uint64_t *keys, std::size_t n) { fetched.insert(fetched.end(), keys, keys + n); },
                      3);
        EXPECT_EQ(fetched, (Keys{1, 5, 9})) << "an ascending copy";
    }

    // A join lands only on keys of the result: descending, on the greatest result key at or
    // below both the key and where the AND-NOT stands (the argument's direction does not
    // count), ending when there is none; an ended AND-NOT stays ended, although its base may
    // join back onto keys that the excluded iterators have passed; an ascending one answers
    // false and ends. Checked against a std::set of the result, over fixed-key and counting
    // leaves (a fixed-key base joins back from its end).
    TEST(FT_ANDNOTIteratorTest, JoinsLandOnlyOnResultKeys)
    {
        {
            // The second exclusion covers the whole base, so the result is empty from the start.
            // 13 is missing from that exclusion, and a base joined to 13 could stop at 11, which
            // must not surface as a result.
            const auto it = minus(list(fixed({3, 4, 5, 6, 7, 11, 14, 16}, -1), fixed({2, 3, 12, 15}, -1),
                                       fixed({2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16}, -1)));
            ASSERT_TRUE(it->isEnd());
            EXPECT_FALSE(it->join(13, -1));
            EXPECT_TRUE(it->isEnd());
        }
        for (std::uint32_t seed = 1; seed <= 60; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            // Each seed gives the same sequence on every run, so the seed named in the trace is
            // enough to repeat a failure.
            std::mt19937 random(seed);
            // Picks each key from 0 to 19 with a chance of about one in three: ascending, without
            // duplicates and possibly empty.
            const auto keys = [&] {
                Keys result;
                for (std::uint64_t key = 0; key < 20; ++key) {
                    if (random() % 3 == 0) {
                        result.push_back(key);
                    }
                }
                return result;
            };
            const int direction = random() % 2 ? 1 : -1;
            const auto make = [&](const Keys &k) -> std::unique_ptr<U64Iterator> {
                return random() % 2 ? fixed(k, direction) : leaf("k", k, direction);
            };
            const Keys base = keys();
            std::set<std::uint64_t> result(base.begin(), base.end());
            ANDNOT::inner_t inner;
            inner.push_back(make(base));
            // Adds none to three exclusions and erases their keys from the model at the same time.
            for (auto n = random() % 4; n > 0; --n) {
                const Keys excluded = keys();
                for (const std::uint64_t key : excluded) {
                    result.erase(key);
                }
                inner.push_back(make(excluded));
            }
            const auto it = minus(std::move(inner), direction);
            // The model's position: the key the iterator must stand on, or nullopt once it has
            // ended.
            std::optional<std::uint64_t> at;
            if (!result.empty()) {
                at = direction > 0 ? *result.begin() : *result.rbegin();
            }
            // the state is checked before every operation and after the last
            constexpr int c_ops = 11;
            for (int op = 0; op <= c_ops; ++op) {
                ASSERT_EQ(it->isEnd(), !at) << "before op " << op;
                if (at) {
                    ASSERT_EQ(it->getKey(), *at) << "before op " << op;
                }
                if (op == c_ops) {
                    break;
                }
                // Steps are taken only while the model stands on a key; an ended iterator is given
                // joins alone, which must leave it ended.
                if (at && random() % 3 == 0) {
                    const auto found = result.find(*at);
                    if (direction > 0) {
                        ++*it;
                        at = std::next(found) == result.end() ? std::nullopt : std::optional(*std::next(found));
                    } else {
                        --*it;
                        at = found == result.begin() ? std::nullopt : std::optional(*std::prev(found));
                    }
                    continue;
                }
                // Reaches up to 21, two beyond the greatest possible key, so joins from above the
                // whole base are covered too.
                const std::uint64_t key = random() % 22;
                const int join_direction = random() % 2 ? 1 : -1;
                if (direction < 0 && at) {
                    // The minimum keeps a join from moving back up. With the result {2, 5, 9} and
                    // the position 9, key 7 gives upper_bound 9 and so 5; from there key 20 is cut
                    // to 5 and the position stays.
                    const auto above = result.upper_bound(std::min(key, *at));
                    at = above == result.begin() ? std::nullopt : std::optional(*std::prev(above));
                } else {
                    at.reset();
                }
                ASSERT_EQ(it->join(key, join_direction), at.has_value())
                    << "op " << op << ": join(" << key << ", " << join_direction << ")";
            }
        }
    }

    TEST(FT_ANDNOTIteratorTest, CopiesLimitsAndTheUnionOfTheExcluded)
    {
        const auto it = minus(list(leaf("b", {1, 2, 3, 4, 5, 6}, -1), leaf("x", {2, 5}, -1), leaf("y", {6}, -1)));
        // The result is 4, 3, 1, so this moves from 4 to 3. The copy made next must start again at
        // 4 and keep the UID, while the source stays on 3.
        it->next(nullptr);
        const auto copy = it->beginTyped(-1);
        EXPECT_EQ(copy->getUID(), it->getUID());
        EXPECT_EQ(copy->find(copy->getUID()), copy.get());
        EXPECT_EQ(walkNext(*copy), (Keys{4, 3, 1}));
        EXPECT_EQ(it->getKey(), 3u) << "the source stays";

        const auto excluded = it->beginNot(-1);
        EXPECT_EQ(dumpOf(*excluded), tagged("ORX", *excluded) + "[x,y]");
        EXPECT_EQ(walkNext(*excluded), (Keys{6, 5, 2}));
        // Without an exclusion there is no union to build, and the answer is null instead of an
        // empty iterator.
        EXPECT_EQ(minus(list(fixed({1}, -1)))->beginNot(-1), nullptr);
        EXPECT_EQ(dumpOf(*it), tagged("ANDNOT", *it) + "[b,x,y]");

        // The limit counts from the current position: standing on 3, one more key is delivered and
        // 1 is cut off.
        EXPECT_TRUE(it->limitBy(1));
        EXPECT_EQ(walkNext(*it), (Keys{3}));
        // A limit of 3 is more than the two keys in the base, and limitBy answers false.
        EXPECT_FALSE(minus(list(leaf("b", {1, 2}, -1), leaf("x", {1}, -1)))->limitBy(3));
    }

    TEST(FT_ANDNOTIteratorTest, DetachedResumesBeyondItsKey)
    {
        // The key vector is shared with the leaf so that the test can change it while the iterator
        // is detached.
        const auto base = std::make_shared<Keys>(Keys{1, 2, 3, 4, 5, 6});
        const auto it = minus(list(std::make_unique<U64Leaf>("b", base, -1), leaf("x", {2, 5}, -1)));
        it->next(nullptr);
        ASSERT_EQ(it->getKey(), 4u);
        it->detach();
        EXPECT_EQ(it->getKey(), 4u);
        it->detach();
        // The iterator stood on 4, which no longer exists when it attaches again, so it must go on
        // to the next lower result key, 3.
        base->erase(base->begin() + 3); // 4 gone
        EXPECT_EQ(walkNext(*it), (Keys{3, 1})) << "2 still excluded after re-attaching";
        // Detaching an iterator that has run out must not bring it back to a key.
        it->detach();
        EXPECT_TRUE(it->isEnd());
    }

    TEST(FT_ANDNOTIteratorTest, RecordSignatureAndDistance)
    {
        const auto bytes = bytesOf(*minus(list(fixed({1, 2}, -1), fixed({1}, -1))));
        std::vector<std::uint8_t> expected = {5, 0};
        serial::write(expected, serial::typeId<std::uint64_t>());
        expected.push_back(0xFF);
        // The count covers the base as well as the exclusions. The children's own records follow
        // in order, base first.
        serial::write(expected, std::uint64_t(2));
        for (const auto &child : {bytesOf(*fixed({1, 2}, -1)), bytesOf(*fixed({1}, -1))}) {
            expected.insert(expected.end(), child.begin(), child.end());
        }
        EXPECT_EQ(bytes, expected) << "a u64 count";

        // Key sets are the same for every label, so only labels and their roles can make two of
        // these iterators differ.
        const auto make = [](const char *base, std::vector<const char *> excluded) {
            ANDNOT::inner_t inner;
            inner.push_back(leaf(base, {1, 2}, -1));
            for (const char *label : excluded) {
                inner.push_back(leaf(label, {1}, -1));
            }
            return minus(std::move(inner));
        };
        EXPECT_EQ(signatureOf(*make("a", {"x", "y"})), signatureOf(*make("a", {"y", "x"})));
        EXPECT_NE(signatureOf(*make("a", {"x"})), signatureOf(*make("x", {"a"}))) << "the base counts";
        struct Case
        {
            const char *left_base;
            std::vector<const char *> left;
            const char *right_base;
            std::vector<const char *> right;
            double distance;
        };
        // The order of the exclusions does not count. {x, y} against {x} leaves one of two
        // unmatched, hence 0.5; {x} against none leaves one of one, hence 1.0. Different bases
        // give 1.0 even when the exclusions agree.
        const Case cases[] = {
            {"a", {"x"}, "a", {}, 1.0},          {"a", {"x", "y"}, "a", {"y", "x"}, 0.0},
            {"a", {}, "a", {}, 0.0},             {"a", {"x", "y"}, "a", {"x"}, 0.5},
            {"a", {"x"}, "b", {"x"}, 1.0},
        };
        for (const auto &c : cases) {
            EXPECT_DOUBLE_EQ(make(c.left_base, c.left)->compareTo(*make(c.right_base, c.right)), c.distance);
        }
        // A plain leaf is another kind of iterator, so the distance is 1.0 although its label
        // equals that of the base.
        EXPECT_EQ(make("a", {})->compareTo(*leaf("a", {1}, -1)), 1.0);
    }

}
