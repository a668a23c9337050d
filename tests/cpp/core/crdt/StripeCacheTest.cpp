#include <gtest/gtest.h>

#include <cstdint>

#include <core/crdt/CRDT_Allocator.hpp>
#include <core/crdt/StripeCache.hpp>
#include <support/PageSpace.hpp>

namespace hvk::stripe_cache_test
{

    namespace
    {
        using crdt::Stripe;
        using Cache = crdt::StripeCache<4, CRDT_Allocator::AllocTreeT>;
        constexpr std::uint32_t PAGE = 4096;
    }

    // A clear resets the slots written since the last one, whatever became of them: known, given
    // a block's place, emptied by a removal and written again through a colliding stride. After
    // it nothing is known, and every slot, used before or not, serves and is forgotten again.
    TEST(StripeCacheTest, AClearAfterPartialUseForgetsEverySlotAndTheyServeAgain)
    {
        testing::PageMemspace pm;
        CRDT_Allocator::AllocTreeT allocs{pm.memspace(), PAGE};
        const CRDT_Allocator::AllocTreeT::ItemIterator block = allocs.emplace(600u, 300u, 8u, true);
        const Stripe stripe(300, 600);
        Cache cache;
        for (int round = 0; round < 2; ++round) {
            cache.found(300, 600);
            cache.place(stripe, block);
            cache.found(5, Cache::c_none);
            cache.removed(Stripe(5, 0));
            cache.found(9, 90);
            if (round == 1) {
                cache.found(2, 20);
                cache.found(7, 70);
            }
            ASSERT_NE(cache.block(stripe), nullptr);
            ASSERT_EQ(cache.find(9), 90u);
            cache.clear();
            for (const std::uint32_t stride : {300u, 5u, 9u, 2u, 7u}) {
                EXPECT_FALSE(cache.find(stride).has_value()) << "round " << round << ", stride " << stride;
            }
            EXPECT_EQ(cache.block(stripe), nullptr);
        }
        // forgetting the places keeps the strides, also after a clear
        cache.found(300, 600);
        cache.place(stripe, block);
        cache.forgetBlocks();
        EXPECT_EQ(cache.find(300), 600u);
        EXPECT_EQ(cache.block(stripe), nullptr);
    }

}
