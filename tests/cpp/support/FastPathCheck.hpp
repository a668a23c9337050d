// checkFastPage(prefix, state, page): when the prefix's fast page table serves the page, it comes
// with the very lock that the page maps give for a read at the state, with that lock's bytes,
// the right own-state mark, and recycled. checkFastPath(prefix, state, page_end): the same for
// every page below page_end. Inside a section nothing is served (the state given is then the
// enclosing one). They fail the current test through gtest asserts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include <core/memory/DP_Lock.hpp>
#include <core/memory/PrefixImpl.hpp>

namespace hvk::testing
{

    inline void checkFastPage(const PrefixImpl &prefix, std::uint32_t state, std::uint64_t page)
    {
        const PrefixCache &cache = prefix.getCache();
        FastPageTable::Hit hit;
        if (!cache.getFastPages().find(page, hit)) {
            return;
        }
        std::uint32_t found_state = 0;
        const auto entry = cache.getDPMap().find(state, page, found_state);
        ASSERT_TRUE(entry) << prefix.getName() << ": page " << page << " in the fast path only";
        const std::shared_ptr<DP_Lock> lock = entry->lock();
        ASSERT_EQ(hit.m_lock, lock.get()) << prefix.getName() << ": page " << page << " at state " << state;
        ASSERT_EQ(hit.m_buffer, lock->getBuffer());
        ASSERT_EQ(hit.m_own_state, found_state == state) << "page " << page;
        ASSERT_TRUE(lock->isRecycled()) << "page " << page;
    }

    inline void checkFastPath(const PrefixImpl &prefix, std::uint32_t state, std::uint64_t page_end)
    {
        for (std::uint64_t page = 0; page < page_end && !::testing::Test::HasFatalFailure(); ++page) {
            checkFastPage(prefix, state, page);
        }
    }

}
