/*
 * Implements the change tracking of a lock: writers record byte ranges and set the dirty bit,
 * which queues the lock in the context's dirty cache unless its options forbid it. Flushing,
 * discarding and moving changes out go through beginFlush and endFlush, which pass the flushing
 * bit between threads. A diff is then taken from the recorded ranges against the base that
 * getCowPtr selects.
 */
#include <core/memory/ResourceLock.hpp>

#include <cstring>
#include <thread>

#include <core/memory/DiffRangeView.hpp>
#include <core/memory/DirtyCache.hpp>
#include <core/memory/FastPageTable.hpp>
#include <core/memory/diffs.hpp>
#include <core/storage/BaseStorage.hpp>

namespace hvk
{

    namespace
    {
        // Yields the processor without blocking; callers must reload the flags after it.
        void spinWait() { std::this_thread::yield(); }
    }

    ResourceLock::ResourceLock(StorageContext context, Address address, std::uint64_t size,
                               AccessFlags access_options, std::shared_ptr<ResourceLock> cow_lock)
        : ResourceLock(context, address, size, access_options, std::move(cow_lock), true)
    {
    }

    ResourceLock::ResourceLock(StorageContext context, Address address, std::uint64_t size,
                               AccessFlags access_options, std::shared_ptr<ResourceLock> cow_lock, bool zero)
        : m_context(context), m_address(address), m_access_options(access_options), m_data(size),
          m_cow_lock(std::move(cow_lock))
    {
        // m_data's allocator leaves the bytes uninitialised, so without this step the buffer holds
        // leftover contents. Callers passing zero as false must fill it themselves.
        if (zero && size > 0) {
            std::memset(m_data.data(), 0, size);
        }
    }

    // Of the source's flags only FROZEN is kept: 0x700 becomes 0x400, so the copy starts neither
    // dirty nor recycled. m_cow_lock is declared after m_data, so the source is moved away after
    // its bytes are copied; reordering those members would break this.
    ResourceLock::ResourceLock(std::shared_ptr<ResourceLock> source, AccessFlags access_options)
        : m_context(source->m_context), m_address(source->m_address),
          m_flags(static_cast<std::uint16_t>(source->getFlags() & FROZEN)), m_access_options(access_options),
          m_data(source->m_data), m_cow_lock(std::move(source))
    {
    }

    ResourceLock::~ResourceLock() { leaveFastTable(); }

    bool ResourceLock::takeUse()
    {
        // Evaluated ahead of the || below, which would otherwise skip it when m_used is set and
        // leave the table's mark behind for a later walk.
        const bool table_use = m_fast_table && m_fast_table->takeUse(*this);
        return m_used.exchange(false, std::memory_order_relaxed) || table_use;
    }

    void ResourceLock::leaveFastTable()
    {
        if (m_fast_table) {
            m_fast_table->remove(*this);
        }
    }

    void ResourceLock::setFlags(std::uint16_t set, std::uint16_t clear)
    {
        std::uint16_t flags = m_flags.load();
        // A failed exchange reloads flags, so the new word is recomputed from the current one.
        // Clear wins over set: clearing 0x110 from 0x510 leaves 0x400.
        while (!m_flags.compare_exchange_weak(flags, static_cast<std::uint16_t>((flags | set) & ~clear))) {
        }
    }

    void ResourceLock::setRecycled(bool recycled)
    {
        if (recycled) {
            setFlags(RECYCLED, 0);
        } else {
            setFlags(0, RECYCLED);
        }
    }

    void ResourceLock::freeze() { setFlags(FROZEN, 0); }

    bool ResourceLock::beginFlush()
    {
        std::uint16_t flags = m_flags.load();
        // DIRTY is tested again after each wait, because the other holder may have cleaned the
        // lock. From 0x110 the word can drop to 0x100, which this caller may then take, or to 0,
        // which returns false.
        while (flags & DIRTY) {
            if (flags & FLUSHING) {
                spinWait();
                flags = m_flags.load();
            } else if (m_flags.compare_exchange_weak(flags, static_cast<std::uint16_t>(flags | FLUSHING))) {
                return true;
            }
        }
        return false;
    }

    void ResourceLock::endFlush(bool clean)
    {
        if (clean) {
            // The ranges are emptied while the flushing bit still keeps other flushers out.
            m_dirty_ranges.clear();
            // Both bits drop in one exchange; releasing FLUSHING first would let another thread
            // start flushing a lock that is already clean.
            setFlags(0, DIRTY | FLUSHING);
        } else {
            setFlags(0, FLUSHING);
        }
    }

    // shared_from_this throws when no shared_ptr owns the lock, so this cannot run from a
    // constructor.
    void ResourceLock::queue() { m_context.m_dirty_cache->append(shared_from_this()); }

    void ResourceLock::setDirty()
    {
        std::uint16_t flags = m_flags.load();
        for (;;) {
            if (flags & DIRTY) {
                if (!(flags & FLUSHING)) {
                    return;
                }
                // a flush in progress clears the dirty bit when it ends: wait for it
                spinWait();
                flags = m_flags.load();
            } else if (m_flags.compare_exchange_weak(flags, static_cast<std::uint16_t>(flags | DIRTY))) {
                // Reached just by the caller that turned the bit on, so one change from clean to
                // dirty queues the lock at most once.
                break;
            }
        }
        if (!m_access_options[AccessOptions::no_flush] && !m_access_options[AccessOptions::no_cow]) {
            queue();
        }
    }

    void ResourceLock::setDirty(Address begin, Address end)
    {
        if (begin == end) {
            return;
        }
        // Offsets are stored in 16 bits. For a lock at 0x10000, an end of 0x1FFFE is recorded as
        // 0xFFFE, while 0x1FFFF overflows, after which getDiffs returns false.
        if (end - m_address >= 0xFFFF) {
            m_dirty_ranges.setOverflow();
        } else {
            m_dirty_ranges.insert(static_cast<std::uint16_t>(begin - m_address),
                                  static_cast<std::uint16_t>(end - m_address), MAX_DIRTY_RANGES);
        }
        setDirty();
    }

    bool ResourceLock::resetDirtyFlag()
    {
        if (!beginFlush()) {
            return false;
        }
        endFlush(true);
        return true;
    }

    void ResourceLock::discard() { resetDirtyFlag(); }

    void ResourceLock::resetNoFlush()
    {
        if (!m_access_options[AccessOptions::no_flush]) {
            return;
        }
        m_access_options.set(AccessOptions::no_flush, false);
        // setDirty skipped the queue while no_flush was set, and returns early for a lock that is
        // already dirty, so the lock must be queued here.
        if (isDirty() && !m_access_options[AccessOptions::no_cow]) {
            queue();
        }
    }

    void ResourceLock::moveFrom(ResourceLock &other)
    {
        // Also waits for a running flush of this lock to end before its bytes are overwritten.
        setDirty();
        if (&other == this) {
            return;
        }
        std::memcpy(m_data.data(), other.m_data.data(), m_data.size());
        // Replaces this lock's own ranges, and must come before endFlush below empties the
        // other's.
        m_dirty_ranges = other.m_dirty_ranges;
        if (other.beginFlush()) {
            other.endFlush(true);
        }
    }

    const std::uint8_t *ResourceLock::getCowPtr() const
    {
        if (m_cow_lock) {
            return m_cow_lock->m_data.data();
        }
        if (!m_cow_data.empty()) {
            return m_cow_data.data();
        }
        if (m_access_options[AccessOptions::create]) {
            // Points at a single byte, so callers must compare the address and not read a page
            // from it.
            return &m_cow_zero;
        }
        return nullptr;
    }

    bool ResourceLock::hasCoWData() const
    {
        // Tests the same three sources as getCowPtr; a new kind of base has to be added to both.
        return m_cow_lock || !m_cow_data.empty() || m_access_options[AccessOptions::create];
    }

    std::uint64_t ResourceLock::usedMem() const
    {
        // For 4096 bytes this gives 4256 with unique and 8352 without, whether or not a base is
        // actually held.
        return (m_access_options[AccessOptions::unique] ? size() : 2 * size()) + LOCK_OVERHEAD;
    }

    Address ResourceLock::getAddressOf(const void *ptr) const
    {
        return m_address + static_cast<std::uint64_t>(static_cast<const std::uint8_t *>(ptr) - m_data.data());
    }

    bool ResourceLock::getDiffs(const std::uint8_t *base, std::vector<std::uint16_t> &result)
    {
        if (m_dirty_ranges.isOverflow()) {
            return false;
        }
        const DiffRangeView view(m_dirty_ranges);
        // The zero base has no page of bytes behind it, so the overload without a base pointer is
        // used. The hvk:: prefix is needed because the member getDiffs hides the free functions.
        if (base == &m_cow_zero) {
            return hvk::getDiffs(m_data.data(), m_data.size(), result, 0, {}, view);
        }
        return hvk::getDiffs(base, m_data.data(), m_data.size(), result, 0, {}, view);
    }

    bool ResourceLock::getDiffs(std::vector<std::uint16_t> &result)
    {
        const std::uint8_t *base = getCowPtr();
        return base && getDiffs(base, result);
    }

    std::uint64_t ResourceLock::getPageSize() const { return m_context.m_storage->getPageSize(); }

    bool ResourceLock::addrPageAligned(const BaseStorage &storage) const
    {
        // Takes the storage as an argument, so it works without one in the context.
        return m_address % storage.getPageSize() == 0;
    }

}
