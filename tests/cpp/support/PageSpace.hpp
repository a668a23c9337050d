// PageSpace: a PrefixImpl over the versioned FakeStorage, for the allocator and tree tests that
// need real pages, commits and restarts; reopen drops the prefix as a crash would and opens the
// committed pages again. PageMemspace: a memspace over it whose allocator hands out whole pages
// by a counter from page 1 on (an AlgoAllocator, as the meta pages are), so that structures
// that free inner addresses of a page, like the tree nodes inside a head page, work on it.
// Not thread-safe. Handles must be dropped before the space they map reopens or goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/AlgoAllocator.hpp>
#include <core/memory/Memspace.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <support/FakeStorage.hpp>

namespace hvk::testing
{

    class PageSpace
    {
    public:
        explicit PageSpace(std::uint64_t page_size = 4096)
            : m_storage(std::make_shared<FakeStorage>(page_size)), m_prefix(open(m_storage))
        {
        }
        PageSpace(const PageSpace &) = delete;
        PageSpace &operator=(const PageSpace &) = delete;

        const std::shared_ptr<PrefixImpl> &prefix() const { return m_prefix; }
        FakeStorage &storage() const { return *m_storage; }
        std::uint64_t pageSize() const { return m_prefix->getPageSize(); }

        // Uncommitted pages are lost.
        void reopen()
        {
            m_storage = m_storage->reopen(AccessType::READ_WRITE);
            m_prefix = open(m_storage);
        }

    private:
        std::shared_ptr<PrefixImpl> open(std::shared_ptr<FakeStorage> storage)
        {
            return std::make_shared<PrefixImpl>("pages", m_dirty_bytes, nullptr, std::move(storage));
        }

        std::atomic<std::uint64_t> m_dirty_bytes = 0;
        std::shared_ptr<FakeStorage> m_storage;
        std::shared_ptr<PrefixImpl> m_prefix;
    };

    class PageMemspace
    {
    public:
        explicit PageMemspace(std::uint64_t page_size = 4096)
            : m_space(page_size), m_allocator(makeAllocator(page_size)), m_memspace(makeMemspace())
        {
        }

        Memspace &memspace() { return *m_memspace; }
        AlgoAllocator &allocator() { return *m_allocator; }
        PageSpace &space() { return m_space; }

        bool commit() { return m_memspace->commit(); }

        // The committed pages after a restart, with the page counter as it was.
        void reopen()
        {
            m_memspace.reset();
            m_space.reopen();
            m_memspace = makeMemspace();
        }

    private:
        static std::shared_ptr<AlgoAllocator> makeAllocator(std::uint64_t page_size)
        {
            return std::make_shared<AlgoAllocator>(
                [page_size](std::uint32_t index) { return Address((std::uint64_t(index) + 1) * page_size); },
                [page_size](Address address) {
                    if (address < page_size) {
                        THROWF(InternalException) << "Not a page: " << address;
                    }
                    return static_cast<std::uint32_t>(address / page_size - 1);
                },
                page_size);
        }
        std::unique_ptr<Memspace> makeMemspace() { return std::make_unique<Memspace>(m_space.prefix(), m_allocator); }

        PageSpace m_space;
        std::shared_ptr<AlgoAllocator> m_allocator;
        std::unique_ptr<Memspace> m_memspace;
    };

}
