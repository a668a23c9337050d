// Inserts into b-indexes whose k-th allocation fails, for every k: a failed insert leaves the
// items, the count, the node invariants and the allocated bytes as they were, and succeeds once
// there is room; a refused split leaves the item in and its block whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/exception/Exceptions.hpp>
#include <support/TestMemspace.hpp>

#include "BIndexTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using testing::brokenInvariant;
        using testing::pageFor;
        using testing::TestMemspace;
        using testing::walk;

        struct Case
        {
            std::string name;
            // the items inserted first, one by one, into an index of the node capacity
            std::vector<std::uint64_t> initial;
            std::uint32_t capacity;
            std::function<void(v_bindex<std::uint64_t> &)> change;
        };

        TEST(BIndexFailureTest, AFailedChangeLeavesTheIndexAsItWas)
        {
            const Case cases[] = {
                {"first insert", {}, 8, [](auto &index) { index.insert(5); }},
                {"insert that grows the block", {1, 2, 3, 4, 5, 6, 7, 8}, 510, [](auto &index) { index.insert(9); }},
                {"insert that splits the last node", {0, 10, 20, 30, 40, 50, 60}, 8,
                 [](auto &index) { index.insert(70); }},
                {"insert that splits a middle node", {0, 10, 20, 30, 40, 50, 60, 70, 1, 2}, 8,
                 [](auto &index) { index.insert(3); }},
                {"insert below every key that grows the block", {10, 20, 30, 40, 50, 60, 70, 80}, 510,
                 [](auto &index) { index.insert(1); }},
            };
            for (const Case &c : cases) {
                std::uint64_t refused = 0;
                for (unsigned k = 0;; ++k) {
                    TestMemspace tm;
                    v_bindex<std::uint64_t> index(tm.memspace(), pageFor<std::uint64_t>(c.capacity));
                    for (const std::uint64_t item : c.initial) {
                        index.insert(item);
                    }
                    const std::vector<std::uint64_t> items = walk(index);
                    const std::uint64_t live = tm.allocator().liveBytes();
                    const std::size_t calls = tm.allocator().allocCalls().size();
                    tm.allocator().failNextAllocs(1, k);
                    bool done = false;
                    try {
                        c.change(index);
                        done = true;
                    } catch (const InternalException &e) {
                        EXPECT_EQ(e.getDesc(), "Allocator: out of memory\n") << c.name;
                    }
                    tm.allocator().failNextAllocs(0);
                    const std::string at = c.name + ", allocation " + std::to_string(k);
                    if (tm.allocator().allocCalls().size() - calls <= k) {
                        EXPECT_TRUE(done) << at;
                        break;
                    }
                    ++refused;
                    if (done) {
                        // only a split can be refused without failing the insert: the block stays whole
                        EXPECT_EQ(index.size(), items.size() + 1) << at;
                        EXPECT_EQ(brokenInvariant(index), "") << at;
                        continue;
                    }
                    EXPECT_EQ(walk(index), items) << at;
                    EXPECT_EQ(index.size(), items.size()) << at;
                    EXPECT_EQ(brokenInvariant(index), "") << at;
                    EXPECT_EQ(tm.allocator().liveBytes(), live) << at;
                    c.change(index);
                    EXPECT_EQ(index.size(), items.size() + 1) << at;
                    EXPECT_EQ(brokenInvariant(index), "") << at;
                }
                EXPECT_GT(refused, 0u) << c.name;
            }
        }

    }

}
