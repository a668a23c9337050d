// PageLockFixture: page locks over the versioned fake storage, with a dirty cache for data
// pages and one for wide locks sharing a dirty-bytes counter, as a page cache builds them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include <core/memory/DirtyCache.hpp>
#include <core/memory/ResourceLock.hpp>
#include <core/memory/StorageContext.hpp>
#include <support/FakeStorage.hpp>

namespace hvk::testing
{

    using Diffs = std::vector<std::uint16_t>;
    using Bytes = std::vector<std::uint8_t>;
    using WriteKind = FakeStorage::Write::Kind;

    class PageLockFixture : public ::testing::Test
    {
    public:
        static constexpr std::uint64_t PAGE = 4096;

    protected:

        FakeStorage m_storage{PAGE};
        std::atomic<std::uint64_t> m_dirty_bytes = 0;
        DirtyCache m_dp_cache{PAGE, m_dirty_bytes};
        DirtyCache m_wide_cache{PAGE, m_dirty_bytes};
        StorageContext m_dp_context{&m_dp_cache, &m_storage};
        StorageContext m_wide_context{&m_wide_cache, &m_storage};

        // Bytes that differ from page to page and from zeros.
        static Bytes pattern(std::uint64_t seed, std::uint64_t size)
        {
            Bytes bytes(size);
            for (std::uint64_t i = 0; i < size; ++i) {
                bytes[i] = static_cast<std::uint8_t>((seed * 131 + i * 7) % 251 + 1);
            }
            return bytes;
        }

        // Stores pattern(page) as the version of the pages at the state, committed, log cleared.
        void storePages(std::uint64_t first_page, std::uint64_t count, std::uint32_t state)
        {
            for (std::uint64_t page = first_page; page < first_page + count; ++page) {
                m_storage.write(page * PAGE, state, PAGE, pattern(page, PAGE).data());
            }
            m_storage.flush();
            m_storage.clearWrites();
        }

        Bytes readBack(std::uint64_t address, std::uint32_t state, std::uint64_t size) const
        {
            Bytes bytes(size);
            m_storage.read(address, state, size, bytes.data(), AccessOptions::read);
            return bytes;
        }

        static Bytes bytesOf(const ResourceLock &lock, std::uint64_t offset = 0)
        {
            return Bytes(lock.getBuffer() + offset, lock.getBuffer() + lock.size());
        }

        std::size_t queued(const DirtyCache &cache) const
        {
            std::size_t count = 0;
            cache.forAll([&](const ResourceLock &) { ++count; });
            return count;
        }
    };

}
