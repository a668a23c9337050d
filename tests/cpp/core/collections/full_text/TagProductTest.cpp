/*
 * Exercises TagProduct, which takes one key iterator per dimension, an iterator of tags and a
 * factory that turns a tag into the keys filed under it. For each tag, the dimensions are narrowed
 * to the tagged keys and their combinations come out as tuples. All inputs run in direction -1, so
 * tags and keys are met from the highest down.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <core/collections/full_text/TagProduct.hpp>

#include "QueryTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;
        using Product = TagProduct<std::uint64_t>;

        // Tag key -> the keys tagged with it; tags not listed have nothing.
        Product::factory_t taggedBy(std::map<std::uint64_t, Keys> tagged)
        {
            // The map is captured by value because the parameter is gone once taggedBy returns. An
            // unlisted tag gives a null iterator, not an empty one.
            return [tagged](std::uint64_t tag, int direction) -> std::unique_ptr<U64Iterator> {
                const auto found = tagged.find(tag);
                return found == tagged.end() ? nullptr : fixed(found->second, direction);
            };
        }

        // Unique pointers can't be copied out of an initializer list, so they are moved in one by
        // one; argument order becomes dimension order.
        template <typename... Children> std::vector<std::unique_ptr<U64Iterator>> list(Children... children)
        {
            std::vector<std::unique_ptr<U64Iterator>> result;
            (result.push_back(std::move(children)), ...);
            return result;
        }

        std::vector<Keys> tuples(Product &product)
        {
            std::vector<Keys> result;
            while (!product.isEnd()) {
                // Starts longer than any product here, so a leftover 99 would break the comparison
                // if next did not resize it.
                Keys tuple = {99, 99, 99};
                product.next(&tuple);
                result.push_back(tuple);
            }
            return result;
        }
    }

    TEST(TagProductTest, CombinationsTurnLikeAnOdometer)
    {
        // tag 7 is skipped (nothing tagged), tag 8 shares nothing with dimension b
        const auto factory = taggedBy({{9, {10, 11, 20, 21, 22}}, {8, {10, 30}}, {5, {11, 20}}});
        Product product(list(fixed({10, 11, 12}, -1), fixed({20, 21, 22, 23}, -1)), fixed({5, 7, 8, 9}, -1), factory);
        EXPECT_EQ(product.getDimension(), 2u);
        // Tag 9 leaves 10 and 11 in the first dimension and 20 to 22 in the second, giving 2 x 3 =
        // 6 tuples with the first dimension turning fastest.
        const std::vector<Keys> expected = {
            {11, 22}, {10, 22}, {11, 21}, {10, 21}, {11, 20}, {10, 20}, // tag 9
            {11, 20},                                                   // tag 5
        };
        EXPECT_EQ(tuples(product), expected) << "a buffer is shrunk to the dimension count";

        Product counted(list(fixed({10, 11, 12}, -1), fixed({20, 21, 22, 23}, -1)), fixed({5, 7, 8, 9}, -1), factory);
        int steps = 0;
        while (!counted.isEnd()) {
            // A null buffer still advances the product.
            counted.next(nullptr);
            ++steps;
        }
        EXPECT_EQ(steps, 7);
    }

    TEST(TagProductTest, BeginRestartsFromTheFirstTag)
    {
        Product product(list(fixed({1, 2}, -1)), fixed({5, 6}, -1), taggedBy({{5, {1}}, {6, {1, 2}}}));
        Keys tuple;
        product.next(&tuple);
        EXPECT_EQ(tuple, (Keys{2}));
        const auto fresh = product.begin();
        // Draining the fresh product first shows that it shares no position with the original,
        // which still has two tuples left.
        EXPECT_EQ(tuples(*fresh), (std::vector<Keys>{{2}, {1}, {1}}));
        EXPECT_EQ(tuples(product), (std::vector<Keys>{{1}, {1}}));
    }

    TEST(TagProductTest, EmptyWithoutDimensionsOrTags)
    {
        const auto factory = taggedBy({{5, {1}}});
        // No dimensions means no tuples, rather than one empty tuple per tag.
        EXPECT_TRUE(Product({}, fixed({5}, -1), factory).isEnd());
        EXPECT_EQ(Product({}, fixed({5}, -1), factory).getDimension(), 0u);
        EXPECT_TRUE(Product(list(fixed({1}, -1)), nullptr, factory).isEnd());
        EXPECT_TRUE(Product(list(fixed({1}, -1)), fixed({}, -1), factory).isEnd());
        EXPECT_TRUE(Product(list(fixed({1}, -1)), nullptr, factory).begin()->isEnd());
        Product product(list(fixed({1}, -1)), fixed({5}, -1), factory);
        try {
            const std::uint64_t key = 1;
            product.join(&key);
            // Without this, a join that returned normally would let the test pass.
            ADD_FAILURE() << "join accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Not implemented");
        }
    }

}
