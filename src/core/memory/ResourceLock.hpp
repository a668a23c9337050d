// ResourceLock: a page lock, the in-memory bytes of one address range of a prefix as of one
// state. It records whether the bytes differ from the storage (dirty), which byte ranges were
// written (at most 64, then overflow) and the base a diff of the changes is taken against.
// Always owned through shared references; setDirty queues the lock through shared_from_this.
// Thread-safety: the 16-bit flag word is the only synchronised state; every change of it is a
// sequentially consistent compare-and-swap loop on the whole word. The flushing bit makes
// flushing, discarding and handing over the changes mutually exclusive; waiters spin. The data
// bytes, the dirty ranges and the options are not synchronised: their writers are serialised
// with the flushes by the caller (the API lock). The recycler's use mark is a relaxed atomic;
// the fast page table link is set and read under the API lock only.
// Invariants: the data buffer never reallocates; only FLUSHING, DIRTY, RECYCLED and FROZEN are
// ever set; FROZEN, once set, stays.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/DiffRange.hpp>
#include <core/memory/FlushMethod.hpp>
#include <core/memory/PageBufferPool.hpp>
#include <core/memory/StorageContext.hpp>

namespace hvk
{

    class FastPageTable;

    // The allocator of a lock's byte buffers: the buffers come from the page buffer pool, and
    // a buffer sized without a value is left uninitialised, so that bytes overwritten at once
    // are not zeroed first.
    template <typename T> struct lock_bytes_allocator : std::allocator<T>
    {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

        template <typename U> struct rebind
        {
            using other = lock_bytes_allocator<U>;
        };

        lock_bytes_allocator() = default;
        template <typename U> lock_bytes_allocator(const lock_bytes_allocator<U> &) noexcept {}

        T *allocate(std::size_t n)
        {
            if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
                throw std::bad_array_new_length();
            }
            return static_cast<T *>(PageBufferPool::allocate(n * sizeof(T)));
        }
        void deallocate(T *p, std::size_t n) noexcept { PageBufferPool::deallocate(p, n * sizeof(T)); }

        template <typename U> void construct(U *at) noexcept { ::new (static_cast<void *>(at)) U; }
        template <typename U, typename... Args> void construct(U *at, Args &&...args)
        {
            ::new (static_cast<void *>(at)) U(std::forward<Args>(args)...);
        }
    };

    class ResourceLock : public std::enable_shared_from_this<ResourceLock>
    {
    public:
        static constexpr std::uint16_t FLUSHING = 0x10, DIRTY = 0x100, RECYCLED = 0x200, FROZEN = 0x400;
        // The most dirty ranges kept before they overflow.
        static constexpr std::uint64_t MAX_DIRTY_RANGES = 64;
        // Bookkeeping charged per lock on top of its bytes.
        static constexpr std::uint64_t LOCK_OVERHEAD = 160;
        // Its address stands for a diff base of all zero bytes.
        static constexpr std::uint8_t m_cow_zero = 0;

        // size zero bytes, clean; cow_lock (may be empty) becomes the diff base.
        ResourceLock(StorageContext context, Address address, std::uint64_t size, AccessFlags access_options,
                     std::shared_ptr<ResourceLock> cow_lock);
        // A copy of the source's current bytes, with the source as diff base; clean, frozen
        // when the source is.
        ResourceLock(std::shared_ptr<ResourceLock> source, AccessFlags access_options);
        ResourceLock(const ResourceLock &) = delete;
        ResourceLock &operator=(const ResourceLock &) = delete;
        virtual ~ResourceLock();

        // Writes the lock when dirty; true when it ends clean or needs no writing.
        virtual bool tryFlush(FlushMethod method) = 0;
        virtual void flush() = 0;

        Address getAddress() const { return m_address; }
        std::uint64_t size() const { return m_data.size(); }
        AccessFlags getAccessOptions() const { return m_access_options; }
        const StorageContext &getContext() const { return m_context; }
        std::uint8_t *getBuffer() { return m_data.data(); }
        const std::uint8_t *getBuffer() const { return m_data.data(); }

        std::uint16_t getFlags() const { return m_flags.load(); }
        bool isDirty() const { return (getFlags() & DIRTY) != 0; }
        bool isRecycled() const { return (getFlags() & RECYCLED) != 0; }
        bool isFrozen() const { return (getFlags() & FROZEN) != 0; }
        void setRecycled(bool recycled);
        void freeze();

        // The recycler's list node; only the recycler sets and reads it.
        void *getRecyclePtr() const { return m_recycle_ptr; }
        void setRecyclePtr(void *ptr) { m_recycle_ptr = ptr; }
        // A use of a recycled lock, recorded without the recycler's mutex; the recycler's next
        // eviction walk gives the lock another round instead of dropping it (takeUse).
        // Hits through the fast page table are recorded in its slot and taken here as well.
        void markUsed() { m_used.store(true, std::memory_order_relaxed); }
        bool takeUse();

        // The fast page table of the page cache that serves reads through this lock (recycled
        // data-page locks only), or null; only that table sets it.
        FastPageTable *getFastTable() const { return m_fast_table; }
        void setFastTable(FastPageTable *table) { m_fast_table = table; }
        // Takes the lock out of its fast page table: the recycler calls it before it lets go.
        void leaveFastTable();

        // Sets the dirty bit; the caller that turns the lock from clean to dirty queues it in
        // the context's dirty cache unless the options hold no_flush or no_cow. While another
        // thread flushes a dirty lock this waits for it to end, so the new change is not lost.
        // Requires: owned by a shared_ptr; a dirty cache in the context unless no_flush/no_cow.
        void setDirty();
        // Records [begin, end) as written and sets the dirty bit; nothing for an empty range.
        // An end 0xFFFF or more past the address, or a 65th range, overflows the ranges.
        void setDirty(Address begin, Address end);
        // Forgets the unwritten changes; false when the lock was clean. Nothing is written.
        bool resetDirtyFlag();
        // Hands the bytes of a dirty lock to write (a function of the data pointer) and makes
        // the lock clean once write returns; a write that throws leaves it dirty with its
        // ranges. False, and write not called, when the lock was clean.
        template <typename WriteF> bool writeOut(WriteF &&write)
        {
            if (!beginFlush()) {
                return false;
            }
            FlushGuard guard(*this);
            write(static_cast<const std::uint8_t *>(m_data.data()));
            guard.end(true);
            return true;
        }
        void discard();
        // Removes no_flush; a lock that loses it while dirty (and lacks no_cow) is queued.
        void resetNoFlush();
        // Takes over the other's bytes and dirty ranges and leaves the other clean.
        // Requires: other.size() == size().
        void moveFrom(ResourceLock &other);

        // The diff base: the source's bytes, else the own copy, else &m_cow_zero with create,
        // else null.
        const std::uint8_t *getCowPtr() const;
        bool hasCoWData() const;
        // The data size once with unique, twice otherwise, plus the bookkeeping.
        std::uint64_t usedMem() const;
        // Requires: ptr points into the data.
        Address getAddressOf(const void *ptr) const;

        // The diff of the data against base (&m_cow_zero for zeros); false in overflow or when
        // the diff exceeds the default limits.
        bool getDiffs(const std::uint8_t *base, std::vector<std::uint16_t> &result);
        // The same against getCowPtr(); false without a base.
        bool getDiffs(std::vector<std::uint16_t> &result);

        // Requires: a storage in the context.
        std::uint64_t getPageSize() const;
        bool addrPageAligned(const BaseStorage &storage) const;

    protected:
        using Bytes = std::vector<std::uint8_t, lock_bytes_allocator<std::uint8_t>>;

        // The same with the bytes left uninitialised unless zero; for locks that fill them at once.
        ResourceLock(StorageContext context, Address address, std::uint64_t size, AccessFlags access_options,
                     std::shared_ptr<ResourceLock> cow_lock, bool zero);

        // Takes the flushing bit of a dirty lock, spinning while another holder has it;
        // false (nothing taken) once the lock is found clean.
        bool beginFlush();
        // Releases the flushing bit; with clean also forgets the dirty ranges and clears the
        // dirty bit in the same step. Requires: the flushing bit is held.
        void endFlush(bool clean);

        // Releases the flushing bit if the guarded operation leaves early (by an exception).
        class FlushGuard
        {
        public:
            explicit FlushGuard(ResourceLock &lock) : m_lock(&lock) {}
            FlushGuard(const FlushGuard &) = delete;
            FlushGuard &operator=(const FlushGuard &) = delete;
            ~FlushGuard()
            {
                if (m_lock) {
                    m_lock->endFlush(false);
                }
            }
            void end(bool clean)
            {
                m_lock->endFlush(clean);
                m_lock = nullptr;
            }

        private:
            ResourceLock *m_lock;
        };

        void setFlags(std::uint16_t set, std::uint16_t clear);
        void queue();

        StorageContext m_context;
        const Address m_address;
        std::atomic<std::uint16_t> m_flags = 0;
        AccessFlags m_access_options;
        Bytes m_data;
        void *m_recycle_ptr = nullptr;
        std::atomic<bool> m_used = false;
        FastPageTable *m_fast_table = nullptr;
        std::shared_ptr<ResourceLock> m_cow_lock;
        Bytes m_cow_data;
        DiffRange m_dirty_ranges;
    };

}
