// PrefixCacheFixture: a page cache over the versioned fake storage with a recycler, and the
// mapping steps a prefix runs on it (one page, a boundary range, a wide range), so that tests
// drive the cache the way the prefix does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <core/memory/CacheRecycler.hpp>
#include <core/memory/PrefixCache.hpp>
#include <support/FakeStorage.hpp>

namespace hvk::testing
{

    // Each test gets a fresh storage, recycler and cache from this fixture. The static mapping
    // helpers take the cache as a parameter, so that a test can run the same steps on a second
    // cache, and the member overloads pass m_cache. mapPage and mapWide keep one order: look in
    // the cache, use or copy what is found, and only on a miss create a lock from the storage or
    // from nothing.
    class PrefixCacheFixture : public ::testing::Test
    {
    public:
        static constexpr std::uint64_t PAGE = 4096;
        using Bytes = std::vector<std::uint8_t>;
        using WriteKind = FakeStorage::Write::Kind;

        static constexpr AccessFlags R = AccessOptions::read;
        // W asks for read as well, so that a page mapped with it holds its stored bytes around
        // those a test pokes.
        static constexpr AccessFlags W = {AccessOptions::read, AccessOptions::write};
        // a mapping inside an atomic section
        static constexpr AccessFlags WN = {AccessOptions::read, AccessOptions::write, AccessOptions::no_flush};

    protected:
        // The order of these members matters: the recycler and the cache are handed the storage
        // and the counter, so both must exist first. Destruction runs in reverse, so the cache
        // goes before all that it points to.
        std::shared_ptr<FakeStorage> m_storage = std::make_shared<FakeStorage>(PAGE);
        std::atomic<std::uint64_t> m_dirty_bytes = 0;
        CacheRecycler m_recycler{64 << 20, m_dirty_bytes};
        std::unique_ptr<PrefixCache> m_cache = std::make_unique<PrefixCache>(*m_storage, &m_recycler, &m_dirty_bytes);

        // Bytes that differ from page to page and from zeros.
        static Bytes pattern(std::uint64_t seed, std::uint64_t size)
        {
            Bytes bytes(size);
            for (std::uint64_t i = 0; i < size; ++i) {
                // The remainder is 0 to 250 and the added 1 keeps zero out. For seed 5, byte 0 is
                // 655 % 251 + 1 = 154 and byte 1 is 662 % 251 + 1 = 161. Since 251 is prime, two
                // seeds give the same bytes only when they differ by a multiple of 251.
                bytes[i] = static_cast<std::uint8_t>((seed * 131 + i * 7) % 251 + 1);
            }
            return bytes;
        }

        static Bytes slice(const Bytes &bytes, std::uint64_t offset, std::uint64_t size)
        {
            // There is no range check: offset + size must not pass the end of bytes.
            return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                         bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
        }

        // Stores pattern(page) as the pages' version at the state, committed, log cleared.
        void storePages(std::uint64_t first_page, std::uint64_t count, std::uint32_t state)
        {
            for (std::uint64_t page = first_page; page < first_page + count; ++page) {
                m_storage->write(page * PAGE, state, PAGE, pattern(page, PAGE).data());
            }
            // Clearing comes last, so that getWrites() afterwards counts from the test's own first
            // write.
            m_storage->flush();
            m_storage->clearWrites();
        }

        static Bytes readBack(const BaseStorage &storage, std::uint64_t address, std::uint32_t state,
                              std::uint64_t size)
        {
            // The range is widened to whole pages for the read and cut back after it. For address
            // 12293 and size 1, first is 12288 and end is 16384, so one page is read and its byte
            // 5 is returned.
            const std::uint64_t first = address / PAGE * PAGE;
            const std::uint64_t end = (address + size + PAGE - 1) / PAGE * PAGE;
            Bytes bytes(end - first);
            storage.read(first, state, end - first, bytes.data(), AccessOptions::read);
            return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(address - first),
                         bytes.begin() + static_cast<std::ptrdiff_t>(address - first + size));
        }

        Bytes readBack(std::uint64_t address, std::uint32_t state, std::uint64_t size) const
        {
            return readBack(*m_storage, address, state, size);
        }

        static Bytes bytesOf(const ResourceLock &lock, std::uint64_t offset, std::uint64_t size)
        {
            // The result is a copy, so it keeps its bytes when the lock is poked or released
            // later.
            return Bytes(lock.getBuffer() + offset, lock.getBuffer() + offset + size);
        }

        // Writes the bytes at the lock's offset and records them as dirty, as MemLock::modify does.
        static void poke(ResourceLock &lock, std::uint64_t offset, const Bytes &bytes)
        {
            std::memcpy(lock.getBuffer() + offset, bytes.data(), bytes.size());
            // setDirty takes addresses, not buffer offsets, hence the lock's own address is added
            // to both ends. The end is exclusive.
            lock.setDirty(lock.getAddress() + offset, lock.getAddress() + offset + bytes.size());
        }

        // The prefix's one-page mapping.
        static std::shared_ptr<DP_Lock> mapPage(PrefixCache &cache, std::uint64_t page, std::uint32_t state,
                                                AccessFlags options)
        {
            const BaseStorage &storage = cache.getStorage();
            std::uint32_t found = 0;
            auto lock = cache.findPage(page, state, options, found);
            if (!options[AccessOptions::write]) {
                // A reader can use an older version as it is, so found need not equal state here.
                if (lock) {
                    return lock;
                }
                const std::uint32_t read_state = storage.findMutation(page, state);
                if (options[AccessOptions::no_flush]) {
                    options = options - AccessFlags{AccessOptions::no_flush, AccessOptions::write};
                }
                // With 0 as the write state the new lock stands at read_state, the state of the
                // stored version, and not at the state asked for.
                return cache.createPage(page, read_state, 0, options, nullptr);
            }
            if (lock) {
                // A version already at this state takes the write directly. An older one, say
                // found 7 for state 8, must stay as it was, so a copy is inserted at 8.
                return found == state ? lock : cache.insertCopy(lock, state, options);
            }
            std::uint32_t mutation = 0;
            // With nothing cached, the stored bytes of version mutation are read into a lock that
            // stands at state.
            if (storage.tryFindMutation(page, state, mutation)) {
                return cache.createPage(page, mutation, state, options, nullptr);
            }
            // The storage has no version of the page, so there is nothing to read: read is taken
            // out and create put in.
            return cache.createPage(page, 0, state, (options - AccessOptions::read) | AccessOptions::create, nullptr);
        }

        std::shared_ptr<DP_Lock> mapPage(std::uint64_t page, std::uint32_t state, AccessFlags options)
        {
            return mapPage(*m_cache, page, state, options);
        }

        // The prefix's boundary mapping of [address, address + size) over two pages.
        static std::shared_ptr<BoundaryLock> mapBoundary(PrefixCache &cache, Address address, std::uint64_t size,
                                                         std::uint32_t state, AccessFlags options)
        {
            // The range covers only a part of each page, so the pages are mapped with their
            // present bytes even for a pure write.
            options |= AccessOptions::read;
            const std::uint64_t first = address / PAGE;
            std::shared_ptr<DP_Lock> lhs;
            std::shared_ptr<DP_Lock> rhs;
            std::uint32_t found = 0;
            std::shared_ptr<BoundaryLock> lock;
            // The lookup gives null until it can build over both pages. Each pass maps them and
            // offers them through lhs and rhs, which a successful lookup takes over and leaves
            // empty.
            while (!(lock = cache.findBoundaryRange(first, address, size, state, options, found, lhs, rhs))) {
                lhs = mapPage(cache, first, state, options);
                rhs = mapPage(cache, first + 1, state, options);
            }
            if (options[AccessOptions::write] && found != state) {
                // A living boundary lock is returned whatever its state, so a write may get an
                // older one. The copy must lie on pages of the write's own state, and these are
                // mapped here if the lookup took them or never needed them.
                lhs = lhs ? lhs : mapPage(cache, first, state, options);
                rhs = rhs ? rhs : mapPage(cache, first + 1, state, options);
                lock = cache.insertCopy(address, size, *lock, lhs, rhs, state, options);
            }
            return lock;
        }

        std::shared_ptr<BoundaryLock> mapBoundary(Address address, std::uint64_t size, std::uint32_t state,
                                                  AccessFlags options)
        {
            return mapBoundary(*m_cache, address, size, state, options);
        }

        // The prefix's wide mapping of size bytes from the first page's address.
        static std::shared_ptr<WideLock> mapWide(PrefixCache &cache, std::uint64_t first, std::uint64_t size,
                                                 std::uint32_t state, AccessFlags options)
        {
            const BaseStorage &storage = cache.getStorage();
            // end is one past the last page touched. From page 4, a size of 10240 gives 4 + 14335
            // / 4096 = 7, so pages 4 and 5 are whole and page 6 is the residual.
            const std::uint64_t end = first + (size + PAGE - 1) / PAGE;
            const bool residual = size % PAGE != 0;
            std::shared_ptr<DP_Lock> res_lock;
            std::uint32_t found = 0;
            auto [flag, lock] = cache.findRange(first, first * PAGE, size, state, options, found, nullptr);
            // A set flag without a lock means that the range is known but the lookup needs the
            // residual page's lock first. A clear flag is a plain miss, and a second lookup would
            // not help.
            if (!lock && flag) {
                res_lock = mapPage(cache, end - 1, state, options | AccessOptions::read);
                std::tie(flag, lock) =
                    cache.findRange(first, first * PAGE, size, state, options, found, res_lock);
            }
            // Maps the last, partly covered page at most once, and not at all when the size is a
            // multiple of PAGE. Read is added because that page has bytes beyond the range.
            auto mapResidual = [&] {
                if (residual && !res_lock) {
                    res_lock = mapPage(cache, end - 1, state, options | AccessOptions::read);
                }
            };
            // The residual page has a lock of its own, so the search for stored versions below
            // stops before it.
            const std::uint64_t whole_end = residual ? end - 1 : end;
            if (!options[AccessOptions::write]) {
                if (lock) {
                    return lock;
                }
                mapResidual();
                const std::uint32_t read_state = storage.findMutation(first, state);
                if (options[AccessOptions::no_flush]) {
                    options = options - AccessFlags{AccessOptions::no_flush, AccessOptions::write};
                }
                return cache.createRange(first, size, read_state, 0, options, res_lock, nullptr);
            }
            if (lock) {
                if (found == state) {
                    return lock;
                }
                mapResidual();
                return cache.insertWideCopy(lock, state, options, res_lock);
            }
            mapResidual();
            std::uint32_t mutation = 0;
            // One whole page with a stored version is enough to make this a read from the storage;
            // the first one found gives the state to read.
            for (std::uint64_t page = first; page < whole_end; ++page) {
                if (storage.tryFindMutation(page, state, mutation)) {
                    return cache.createRange(first, size, mutation, state, options, res_lock, nullptr);
                }
            }
            return cache.createRange(first, size, 0, state, (options - AccessOptions::read) | AccessOptions::create,
                                     res_lock, nullptr);
        }

        std::shared_ptr<WideLock> mapWide(std::uint64_t first, std::uint64_t size, std::uint32_t state,
                                          AccessFlags options)
        {
            return mapWide(*m_cache, first, size, state, options);
        }

        // The state of the entry that a lookup at state finds, or -1.
        template <typename T> static long long foundState(const PageMap<T> &map, std::uint64_t page, std::uint32_t state)
        {
            // The result is signed and wider than a state, so -1 cannot be mistaken for one. A
            // lookup at 8 with only an entry of 7 gives 7.
            std::uint32_t found = 0;
            return map.find(state, page, found) ? static_cast<long long>(found) : -1;
        }
    };

}
