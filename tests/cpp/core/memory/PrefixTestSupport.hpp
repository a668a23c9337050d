// PrefixTestSupport: a prefix over the versioned fake storage, with helpers that write and read
// byte ranges through mappings as the persistent handles do.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <core/memory/CacheRecycler.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <support/FakeStorage.hpp>

namespace hvk::testing
{

    using Bytes = std::vector<std::uint8_t>;

    // Bytes that differ from seed to seed, from offset to offset and from zeros.
    inline Bytes pattern(std::uint64_t seed, std::uint64_t size)
    {
        Bytes bytes(size);
        for (std::uint64_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>((seed * 131 + i * 7) % 251 + 1);
        }
        return bytes;
    }

    // Writes the bytes at the address through a mapping made with options (write by default).
    inline MemLock put(Prefix &prefix, std::uint64_t address, const Bytes &bytes,
                       AccessFlags options = AccessOptions::write)
    {
        MemLock lock = prefix.mapRange(address, bytes.size(), options);
        std::memcpy(lock.m_buffer, bytes.data(), bytes.size());
        lock.modify(lock.m_buffer, bytes.size());
        return lock;
    }

    // Maps size bytes from the address for reading and writing and overwrites those at offset.
    inline void patch(Prefix &prefix, std::uint64_t address, std::uint64_t size, std::uint64_t offset,
                      const Bytes &bytes)
    {
        MemLock lock = prefix.mapRange(address, size, {AccessOptions::read, AccessOptions::write});
        auto *target = static_cast<std::uint8_t *>(lock.m_buffer) + offset;
        std::memcpy(target, bytes.data(), bytes.size());
        lock.modify(target, bytes.size());
    }

    inline Bytes slice(const Bytes &bytes, std::uint64_t offset, std::uint64_t size)
    {
        return Bytes(bytes.begin() + offset, bytes.begin() + offset + size);
    }

    inline Bytes bytesOf(const MemLock &lock, std::uint64_t size)
    {
        const auto *begin = static_cast<const std::uint8_t *>(lock.m_buffer);
        return Bytes(begin, begin + size);
    }

    inline Bytes get(Prefix &prefix, std::uint64_t address, std::uint64_t size)
    {
        return bytesOf(prefix.mapRange(address, size, AccessOptions::read), size);
    }

    class PrefixFixture : public ::testing::Test
    {
    public:
        static constexpr std::uint64_t PAGE = 4096;

    protected:
        std::shared_ptr<FakeStorage> m_storage = std::make_shared<FakeStorage>(PAGE);
        std::atomic<std::uint64_t> m_dirty_bytes = 0;

        std::shared_ptr<PrefixImpl> open(std::shared_ptr<FakeStorage> storage, CacheRecycler *recycler = nullptr)
        {
            return std::make_shared<PrefixImpl>("px", m_dirty_bytes, recycler, std::move(storage));
        }

        // Stores pattern(page) as the committed version of each page at the state.
        void storePages(std::uint64_t first_page, std::uint64_t count, std::uint32_t state)
        {
            for (std::uint64_t page = first_page; page < first_page + count; ++page) {
                m_storage->write(page * PAGE, state, PAGE, pattern(page, PAGE).data());
            }
            m_storage->flush();
            m_storage->clearWrites();
        }

        // Commits count states, each writing a few bytes of page 0.
        static void commitStates(Prefix &prefix, int count)
        {
            for (int i = 0; i < count; ++i) {
                put(prefix, 0, pattern(1000 + prefix.getStateNum(false), 8));
                prefix.commit();
            }
        }
    };

}
