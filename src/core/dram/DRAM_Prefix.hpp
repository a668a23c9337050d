// DRAM_Prefix: an address space that lives wholly in memory: its pages are zero-filled heap
// buffers made on first use, one page lock each, over the null storage. The storage keeps its
// page indexes in such spaces and persists them itself (DRAM_IOStream): update loads a page,
// flushDirty hands over the pages changed since the last call.
// Always owned by a shared pointer. Not thread-safe: callers serialise (the storage's lock).
// Invariant: every page lock covers exactly one page, at page number x page size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include <core/memory/DP_Lock.hpp>
#include <core/memory/DirtyCache.hpp>
#include <core/memory/Prefix.hpp>
#include <core/memory/StorageContext.hpp>
#include <core/storage/Storage0.hpp>

namespace hvk
{

    class DRAM_Prefix : public Prefix, public std::enable_shared_from_this<DRAM_Prefix>
    {
    public:
        using PageCallback = std::function<void(std::uint64_t page_num, const std::uint8_t *bytes)>;

        explicit DRAM_Prefix(std::uint64_t page_size);
        ~DRAM_Prefix() override;
        DRAM_Prefix(const DRAM_Prefix &) = delete;
        // Holds exactly the other's pages afterwards, none of them dirty.
        // InternalException "DRAM_Prefix: page size mismatch".
        DRAM_Prefix &operator=(const DRAM_Prefix &other);

        // InternalException "DRAM_Prefix: invalid range requested (@" + address + ", size = " +
        // size + ")" for a range past its page's end. A write request on an existing page marks
        // it dirty; a page made here becomes dirty when modified through the mapping.
        MemLock mapRange(Address address, std::uint64_t size, AccessFlags options) override;
        std::uint64_t getPageSize() const override { return m_page_size; }
        std::uint32_t getStateNum(bool finalized) const override;
        std::uint32_t commit(ProcessTimer *timer = nullptr) override;
        // Forgets every page.
        void close(ProcessTimer *timer = nullptr) override;
        std::uint64_t getLastUpdated() const override { return 0; }
        AccessType getAccessType() const override { return AccessType::READ_WRITE; }
        BaseStorage &getStorage() const override { return m_storage; }
        // The prefix itself, whatever state is asked.
        std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num = {}) const override;
        // std::runtime_error "DRAM_Prefix::getDirtySize operation not supported".
        std::uint64_t getDirtySize() const override;
        // std::runtime_error "DRAM_Prefix::flushDirty operation not supported".
        std::uint64_t flushDirty(std::uint64_t limit) override;

        // The page's bytes, made zero-filled when missing; marked dirty when asked.
        std::uint8_t *update(std::uint64_t page_num, bool mark_dirty);
        // Hands every dirty page to the callback, clean afterwards.
        void flushDirty(const PageCallback &callback) const;
        bool empty() const { return m_pages.empty(); }
        // Bytes held: pages x page size.
        std::uint64_t size() const { return m_pages.size() * m_page_size; }

    private:
        struct MemoryPage
        {
            std::shared_ptr<DP_Lock> m_lock;
            std::uint8_t *m_data = nullptr;
        };

        MemoryPage &getPage(std::uint64_t page_num, bool *created = nullptr);

        const std::uint64_t m_page_size;
        mutable Storage0 m_storage;
        mutable DirtyCache m_dirty_cache;
        const StorageContext m_context;
        std::unordered_map<std::uint64_t, MemoryPage> m_pages;
    };

}
