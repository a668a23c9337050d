/*
 * Supplies the defaults of a page space: an implementation that overrides nothing refuses atomic
 * sections with an exception, reports no refresh and has no cleanup or statistics. Reading a
 * pinned record from the fast page table is the shared part.
 */
#include "Prefix.hpp"

#include <core/exception/ThrowIt.hpp>
#include <core/memory/CacheRecycler.hpp>

namespace hvk
{

    namespace
    {
        [[noreturn]] void refuseAtomic()
        {
            THROWF(InternalException) << "Atomic operations not supported by this prefix implementation";
            __builtin_unreachable();
        }
    }

    Prefix::Prefix(std::string name) : m_name(std::move(name)) {}

    Prefix::~Prefix() = default;

    const std::uint8_t *Prefix::pinForRead(Address address, std::uint64_t size,
                                           std::shared_ptr<ResourceLock> &pin) const
    {
        if (!m_fast_pages) {
            return nullptr;
        }
        const unsigned shift = m_fast_pages->pageShift();
        const std::uint64_t page_num = address >> shift;
        FastPageTable::Hit hit;
        // Comparing the page of the last byte with that of the first turns down a range that
        // crosses a boundary. With 4 KiB pages, address 8200 and size 16 end at byte 8215, still
        // page 2, and the result is the page's buffer plus 8.
        if (((address + size - 1) >> shift) != page_num || !m_fast_pages->find(page_num, hit)) {
            return nullptr;
        }
        // the table's locks are recycled: the recycler's reference is shared without a lookup
        pin = CacheRecycler::reference(*hit.m_lock);
        return hit.m_buffer + (address - (page_num << shift));
    }

    bool Prefix::beginRefresh() { return false; }

    bool Prefix::completeRefresh() { return false; }

    bool Prefix::refresh()
    {
        if (!beginRefresh()) {
            return false;
        }
        return completeRefresh();
    }

    void Prefix::beginAtomic() { refuseAtomic(); }

    void Prefix::endAtomic() { refuseAtomic(); }

    void Prefix::cancelAtomic() { refuseAtomic(); }

    void Prefix::cleanup() const {}

    void Prefix::getStats(const StatsCallback &) const {}

}
