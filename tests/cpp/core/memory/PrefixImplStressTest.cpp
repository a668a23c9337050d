// Threads reading committed pages of two prefixes that share a small cache recycler, each taking
// the API mutex around every mapping and read, as every path that maps pages must: most mappings
// make the recycler evict a page of one prefix or the other and so take it out of its fast page
// table, and whatever a thread found there stays alive while it holds the mutex.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <core/memory/CacheRecycler.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <support/ApiMutex.hpp>
#include <support/FakeStorage.hpp>
#include <testing/RunThreads.hpp>

#include "PrefixTestSupport.hpp"

using namespace hvk;
using namespace hvk::testing;

TEST(PrefixImplStressTest, ThreadsMappingUnderTheApiMutexShareThePrefixesAndTheirFastPaths)
{
    constexpr std::uint64_t PAGE = 4096;
    constexpr std::uint64_t PAGES = 64;
    constexpr std::uint64_t SIZE = 24;
    constexpr unsigned OPERATIONS = 4000;
    const std::vector<std::uint32_t> seeds = {3, 17, 29, 41};

    std::atomic<std::uint64_t> dirty_bytes = 0;
    // room for a few pages of the two prefixes' 128
    CacheRecycler recycler(6 * (2 * PAGE + ResourceLock::LOCK_OVERHEAD), dirty_bytes);
    std::array<std::shared_ptr<PrefixImpl>, 2> prefixes;
    std::array<Bytes, 2> images;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        prefixes[i] = std::make_shared<PrefixImpl>("px", dirty_bytes, &recycler, std::make_shared<FakeStorage>(PAGE));
        images[i] = pattern(i, PAGES * PAGE);
        for (std::uint64_t page = 0; page < PAGES; ++page) {
            put(*prefixes[i], page * PAGE, slice(images[i], page * PAGE, PAGE));
        }
        prefixes[i]->commit();
    }

    std::vector<std::uint64_t> faults(seeds.size(), 0);
    {
        const ApiMutexReleased api_released;
        runThreads(static_cast<unsigned>(seeds.size()), [&](unsigned t) {
            std::mt19937 random(seeds[t]);
            for (unsigned op = 0; op < OPERATIONS; ++op) {
                const std::size_t i = random() % prefixes.size();
                // now and then a range over two pages, through a boundary lock
                const std::uint64_t address = random() % (PAGES * PAGE - SIZE);
                const ApiMutexHold hold;
                Bytes seen;
                if (op % 2 == 0) {
                    seen = get(*prefixes[i], address, SIZE);
                } else {
                    MemLock keep;
                    const std::uint8_t *bytes = prefixes[i]->mapForWalk(address, SIZE, keep);
                    seen.assign(bytes, bytes + SIZE);
                }
                faults[t] += seen == slice(images[i], address, SIZE) ? 0 : 1;
            }
        });
    }
    for (std::size_t t = 0; t < seeds.size(); ++t) {
        EXPECT_EQ(faults[t], 0u) << "seed " << seeds[t];
    }
}
