// ResourceLock: the abstract base of the page locks, the bytes of one address range of a prefix
// as of one state. Always owned through shared references.
// Thread-safety: the flag word is atomic; everything else is set at construction, except the
// recycler position, which only the cache recycler touches under its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/FlushMethod.hpp>
#include <core/memory/StorageContext.hpp>

namespace hvk
{

    class ResourceLock : public std::enable_shared_from_this<ResourceLock>
    {
    public:
        static constexpr std::uint16_t FLUSHING = 0x10, DIRTY = 0x100, RECYCLED = 0x200, FROZEN = 0x400;

        ResourceLock(StorageContext context, Address address, std::uint64_t size, AccessFlags access_options,
                     std::shared_ptr<ResourceLock> cow_lock)
            : m_context(context), m_address(address), m_size(size), m_access_options(access_options),
              m_cow_lock(std::move(cow_lock))
        {
        }
        virtual ~ResourceLock() = default;

        virtual bool tryFlush(FlushMethod) = 0;
        virtual void flush() = 0;

        Address getAddress() const { return m_address; }
        std::uint64_t size() const { return m_size; }
        AccessFlags getAccessOptions() const { return m_access_options; }
        std::uint16_t getFlags() const { return m_flags.load(); }
        bool isDirty() const { return (getFlags() & DIRTY) != 0; }
        bool isRecycled() const { return (getFlags() & RECYCLED) != 0; }
        bool isFrozen() const { return (getFlags() & FROZEN) != 0; }

        void setDirty() { m_flags.fetch_or(DIRTY); }
        // Forgets the changes; false when the lock was clean.
        bool resetDirtyFlag() { return (m_flags.fetch_and(static_cast<std::uint16_t>(~DIRTY)) & DIRTY) != 0; }

        void setRecycled(bool recycled)
        {
            if (recycled) {
                m_flags.fetch_or(RECYCLED);
            } else {
                m_flags.fetch_and(static_cast<std::uint16_t>(~RECYCLED));
            }
        }
        void *getRecyclePtr() const { return m_recycle_ptr; }
        void setRecyclePtr(void *ptr) { m_recycle_ptr = ptr; }

        // The data once with `unique`, twice otherwise (room for a copy-on-write copy), + 160.
        std::uint64_t usedMem() const { return (m_access_options[AccessOptions::unique] ? m_size : 2 * m_size) + 160; }

    private:
        StorageContext m_context;
        Address m_address;
        std::uint64_t m_size;
        std::atomic<std::uint16_t> m_flags = 0;
        AccessFlags m_access_options;
        void *m_recycle_ptr = nullptr;
        std::shared_ptr<ResourceLock> m_cow_lock;
    };

}
