// A memspace for the benchmarks: a prefix over the null storage (pages read as zeros, writes
// dropped) with a cache budget and a bump allocator, so that timings see the page layer and the
// handles, not a file. Not thread-safe beyond what the memspace itself allows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <core/memory/CacheRecycler.hpp>
#include <core/memory/Memspace.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <core/storage/Storage0.hpp>

#include "../tests/cpp/support/BumpAllocator.hpp"

namespace hvk::bench
{

    struct NullMemspace
    {
        NullMemspace(std::uint64_t page_size, std::uint64_t cache_bytes, std::uint64_t address_space,
                     std::uint64_t first_address = 16)
            : m_recycler(cache_bytes, m_dirty_bytes),
              m_memspace(std::make_shared<PrefixImpl>("bench", m_dirty_bytes, m_recycler,
                                                      std::make_shared<Storage0>(page_size)),
                         std::make_shared<testing::BumpAllocator>(address_space, first_address))
        {
        }

        std::atomic<std::uint64_t> m_dirty_bytes = 0;
        CacheRecycler m_recycler;
        Memspace m_memspace;
    };

}
