/*
 * Checks an iterator that widens the keys of an inner one to spans, meaning all keys that agree
 * once their low bits are shifted away. A join whose target lies in a span with an inner key
 * reports the target itself; otherwise it moves on to the next inner key in the walking direction.
 * The tests trace such joins, then step past a held target, use the iterator inside an AND over
 * addresses, and look at copies, distances and the operations it refuses.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <core/collections/full_text/FT_ANDIterator.hpp>
#include <core/collections/full_text/FT_SpanIterator.hpp>

#include "QueryTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;
        using Span = FT_SpanIterator<std::uint64_t>;

        // Keys are given in ascending order for both directions; direction only sets which end the
        // walk starts from.
        std::unique_ptr<Span> spanOver(const Keys &keys, std::uint32_t shift, int direction)
        {
            return std::make_unique<Span>(fixed(keys, direction), shift, direction);
        }
    }

    TEST(FT_SpanIteratorTest, JoinsHoldTheTargetWhenItsSpanHasAKey)
    {
        struct Join
        {
            std::uint64_t target;
            bool result;
            std::optional<std::uint64_t> key; // the key reported afterwards
        };
        struct Case
        {
            int direction;
            std::vector<Join> joins;
        };
        // With shift 4, the keys 0x13 and 0x40 lie in spans 1 and 4. Walking down, 0x4F is in span
        // 4 and is held. Span 2 of 0x2F is empty, so the join lands on 0x13 itself. Then 0x1F is
        // held by span 1, and below it nothing remains. Walking up, 0x2F lands on 0x40, and 0x41
        // is held by the same span. The joins of a case share one iterator, so their order
        // matters.
        const Case cases[] = {
            {-1, {{0x4F, true, 0x4F}, {0x2F, true, 0x13}, {0x1F, true, 0x1F}, {0x0F, false, std::nullopt}}},
            {1, {{0x2F, true, 0x40}, {0x41, true, 0x41}, {0x50, false, std::nullopt}}},
        };
        for (const auto &c : cases) {
            const auto it = spanOver({0x13, 0x40}, 4, c.direction);
            for (const auto &join : c.joins) {
                EXPECT_EQ(it->join(join.target, c.direction), join.result) << std::hex << join.target;
                if (join.key) {
                    EXPECT_EQ(it->getKey(), *join.key) << std::hex << join.target;
                } else {
                    EXPECT_TRUE(it->isEnd());
                }
            }
        }
        // shift 0: every span is one key
        const auto exact = spanOver({3, 5, 9}, 0, -1);
        // No key equals 6, so the join moves down to 5, and the walk after it goes on from there.
        EXPECT_TRUE(exact->join(6, -1));
        EXPECT_EQ(exact->getKey(), 5u);
        EXPECT_EQ(walkNext(*exact), (Keys{5, 3}));
        // shifts are taken modulo 64
        EXPECT_EQ(spanOf<std::uint64_t>(0x1234, 68), spanOf<std::uint64_t>(0x1234, 4));
    }

    TEST(FT_SpanIteratorTest, HeldKeyIsHandedOutOnceThenDropped)
    {
        const auto it = spanOver({0x13, 0x40}, 4, -1);
        ASSERT_TRUE(it->join(0x4F, -1));
        std::uint64_t out = 0;
        // Hands out the held 0x4F and not the inner 0x40 that justified it. The step uses up that
        // inner key too, so 0x13 comes next. Below, the decrement and a next without an output
        // must advance in the same way.
        it->next(&out);
        EXPECT_EQ(out, 0x4Fu);
        EXPECT_EQ(it->getKey(), 0x13u);
        const auto stepped = spanOver({0x13, 0x40}, 4, -1);
        ASSERT_TRUE(stepped->join(0x45, -1));
        --(*stepped);
        EXPECT_EQ(stepped->getKey(), 0x13u);
        const auto quiet = spanOver({0x13, 0x40}, 4, -1);
        ASSERT_TRUE(quiet->join(0x45, -1));
        quiet->next(nullptr);
        EXPECT_EQ(quiet->getKey(), 0x13u);
    }

    TEST(FT_SpanIteratorTest, UniqueAddressSpansArePagesOfAddresses)
    {
        const UniqueAddress key(Address(0x12345), 7);
        EXPECT_EQ(spanOf(key, 12), 0x12u);
        // Only the address decides the span; the second part is ignored. The bounds below are
        // therefore the outermost values of a page in both parts: 0x12FFF with 0x3FFF when walking
        // down, 0x12000 with 0 when walking up.
        EXPECT_EQ(spanOf(UniqueAddress(Address(0x12FFF), 0x3FFF), 12), spanOf(UniqueAddress(Address(0x12000), 0), 12));
        EXPECT_EQ(boundOf(key, 12, -1), UniqueAddress(Address(0x12FFF), 0x3FFF));
        EXPECT_EQ(boundOf(key, 12, 1), UniqueAddress(Address(0x12000), 0));

        // inside an AND: the objects on pages the inner iterator touches
        const std::vector<UniqueAddress> pages = {UniqueAddress(Address(0x3FFF), 0x3FFF),
                                                  UniqueAddress(Address(0x1FFF), 0x3FFF)};
        const std::vector<UniqueAddress> objects = {UniqueAddress(Address(0x1010), 1), UniqueAddress(Address(0x2010), 2),
                                                    UniqueAddress(Address(0x3FF0), 3), UniqueAddress(Address(0x4000), 4)};
        using Fixed = FT_FixedKeyIterator<UniqueAddress>;
        // With shift 12, the inner keys mark pages 3 and 1. The objects lie on pages 1, 2, 3 and
        // 4, so those at 0x3FF0 and 0x1010 remain, highest first. The AND can report whole objects
        // because the span iterator holds the target it is joined to.
        FT_JoinANDIterator<UniqueAddress, true> changed(
            std::make_unique<Fixed>(objects.data(), objects.data() + objects.size(), -1, false),
            std::make_unique<FT_SpanIterator<UniqueAddress>>(
                std::make_unique<Fixed>(pages.data(), pages.data() + pages.size(), -1, false), 12, -1),
            -1);
        std::vector<UniqueAddress> found;
        while (!changed.isEnd()) {
            UniqueAddress next;
            changed.next(&next);
            found.push_back(next);
        }
        EXPECT_EQ(found, (std::vector<UniqueAddress>{objects[2], objects[0]}));
    }

    TEST(FT_SpanIteratorTest, CopiesDumpAndDistance)
    {
        const auto it = spanOver({0x13, 0x40}, 4, -1);
        ASSERT_TRUE(it->join(0x4F, -1));
        EXPECT_EQ(dumpOf(Span(leaf("inner", {1}, -1), 4, -1)), "SPAN[inner]");
        // The original still holds 0x4F here. A copy starts afresh from the inner keys, so walking
        // up it begins at 0x13.
        const auto copy = it->beginTyped(1);
        EXPECT_NE(copy->getUID(), it->getUID());
        EXPECT_EQ(copy->getKey(), 0x13u) << "no held key, at its start";
        EXPECT_EQ(walkNext(*it->begin()), (Keys{0x40, 0x13}));
        // Neither the direction nor the held key adds to the distance. A different shift does, and
        // so does an iterator of another class over the same keys.
        EXPECT_EQ(it->compareToImpl(*spanOver({0x13, 0x40}, 4, 1)), 0.0);
        EXPECT_EQ(it->compareToImpl(*spanOver({0x13, 0x40}, 5, -1)), 1.0);
        EXPECT_EQ(it->compareToImpl(*fixed({0x13, 0x40}, -1)), 1.0);
    }

    TEST(FT_SpanIteratorTest, SevenOperationsAreNotImplemented)
    {
        const auto it = spanOver({1, 2}, 4, -1);
        std::vector<std::uint8_t> out;
        const std::vector<std::function<void()>> calls = {
            [&] { it->joinBound(1); },           [&] { it->peek(1); },
            [&] { it->isNextKeyDuplicated(); },  [&] { it->limitBy(1); },
            [&] { it->getSignature(out); },      [&] { it->getSerialTypeId(); },
            [&] { it->serializeFTIterator(out); }, [&] { it->serialize(out); },
            [&] { it->isSimple(); },
        };
        for (const auto &call : calls) {
            try {
                call();
                // Reached only when a call returns normally. It records the failure without ending
                // the test, so the remaining calls are still tried.
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "Not implemented");
            }
        }
        // The calls that take the buffer must throw before writing to it, so a caller is not left
        // with part of a record.
        EXPECT_TRUE(out.empty());
    }

}
