// A memspace for the benchmarks: a prefix over the null storage (pages read as zeros, writes
// dropped) with a cache budget and a bump allocator, so that timings see the page layer and the
// handles, not a file. Its recycler starts with no room for locks and is then given the budget,
// so that it grows its pool with the pages a benchmark maps (as it does past a pool's end)
// instead of building one for the whole budget up front, which costs more than a benchmark's
// round for the budgets that keep every page cached.
// Not thread-safe beyond what the memspace itself allows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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
                     std::uint64_t first_address = 16, std::optional<std::uint64_t> uuid = {})
            : m_recycler(0, m_dirty_bytes),
              m_memspace(std::make_shared<PrefixImpl>("bench", m_dirty_bytes, m_recycler,
                                                      std::make_shared<Storage0>(page_size)),
                         std::make_shared<testing::BumpAllocator>(address_space, first_address), uuid)
        {
            m_recycler.resize(cache_bytes);
        }

        // Over an allocator of the caller's (made from the prefix when it needs one).
        NullMemspace(std::uint64_t page_size, std::uint64_t cache_bytes,
                     const std::function<std::shared_ptr<Allocator>(const std::shared_ptr<Prefix> &)> &allocator)
            : m_recycler(0, m_dirty_bytes), m_memspace(nullPrefix(page_size), nullptr)
        {
            m_recycler.resize(cache_bytes);
            m_memspace.init(m_memspace.getPrefixPtr(), allocator(m_memspace.getPrefixPtr()));
        }

        std::shared_ptr<Prefix> nullPrefix(std::uint64_t page_size)
        {
            return std::make_shared<PrefixImpl>("bench", m_dirty_bytes, m_recycler,
                                                std::make_shared<Storage0>(page_size));
        }

        std::atomic<std::uint64_t> m_dirty_bytes = 0;
        CacheRecycler m_recycler;
        Memspace m_memspace;
    };

}
