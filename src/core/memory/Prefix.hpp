// Prefix: the versioned page space of one storage, a flat space of 64-bit byte addresses cut
// into pages, each page existing in one version per state in which it was written. The
// memspace, the persistent handles, the allocators and the fixture reach bytes through it.
// Implementations: PrefixImpl (over a storage and its page cache), PrefixViewImpl (a
// read-only view of a past state) and the in-memory prefix of the DRAM space.
// Not thread-safe by itself: callers hold the API mutex, and the fixture changes state
// numbers only with its commit mutex held exclusively.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/FastPageTable.hpp>
#include <core/memory/MemLock.hpp>

namespace hvk
{

    class BaseStorage;
    class ProcessTimer;

    class Prefix
    {
    public:
        using StatsCallback = std::function<void(const std::string &name, std::uint64_t value)>;

        explicit Prefix(std::string name);
        virtual ~Prefix();

        // Maps size bytes from the address at the current state.
        virtual MemLock mapRange(Address address, std::uint64_t size, AccessFlags options) = 0;
        // The bytes of [address, address + size) for reading at the current state, for walks
        // that read each record once (tree searches): read in place, without a reference, from
        // the implementation's fast page table when it holds the page, else through keep =
        // mapRange with read. Bytes read in place stay valid only until the next mapping
        // through any prefix sharing the cache recycler, or a commit or state change.
        const std::uint8_t *mapForWalk(Address address, std::uint64_t size, MemLock &keep)
        {
            if (const std::uint8_t *bytes = fastPagesView().findRange(address, size)) {
                return bytes;
            }
            keep = mapRange(address, size, AccessOptions::read);
            return static_cast<const std::uint8_t *>(keep.m_buffer);
        }
        // The bytes of [address, address + size) for reading in place when they lie in one page
        // the fast page table holds, with pin set to a reference to that page's lock: the bytes
        // stay valid, as a mapping of the range would show them, while pin is held, whatever is
        // mapped or evicted meanwhile. Else null, pin left alone.
        // Requires: size > 0.
        const std::uint8_t *pinForRead(Address address, std::uint64_t size, std::shared_ptr<ResourceLock> &pin) const;
        // What mapForWalk looks up in place, for walks that keep it in registers (valid until
        // the next mapping or state change; empty for implementations without a table).
        FastPageTable::View fastPagesView() const
        {
            return m_fast_pages ? m_fast_pages->view() : FastPageTable::View();
        }
        virtual std::uint64_t getPageSize() const = 0;
        // finalized: the last committed state; otherwise the state being built.
        virtual std::uint32_t getStateNum(bool finalized) const = 0;
        // Makes the open state durable; returns the state number after the commit.
        virtual std::uint32_t commit(ProcessTimer *timer = nullptr) = 0;
        virtual void close(ProcessTimer *timer = nullptr) = 0;
        virtual std::uint64_t getLastUpdated() const = 0;
        virtual bool beginRefresh();
        virtual bool completeRefresh();
        // beginRefresh, then completeRefresh when it reported true.
        virtual bool refresh();
        virtual AccessType getAccessType() const = 0;
        virtual BaseStorage &getStorage() const = 0;
        // A read-only view of a committed state (the last one when none is given).
        virtual std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num = {}) const = 0;
        virtual std::uint64_t getDirtySize() const = 0;
        // Default: InternalException "Atomic operations not supported by this prefix implementation".
        virtual void beginAtomic();
        virtual void endAtomic();
        virtual void cancelAtomic();
        virtual void cleanup() const;
        // Writes dirty pages until about limit bytes are written; returns the bytes written.
        virtual std::uint64_t flushDirty(std::uint64_t limit) = 0;
        virtual void getStats(const StatsCallback &callback) const;

        const std::string &getName() const { return m_name; }

        // The same bytes writable in the open state and marked dirty: in place when the fast
        // page table holds the state's own version of the page, else through keep = mapRange
        // with read and write, marked modified. For links that a structure rewrites in its own
        // records: no handle is listed as modified. The same validity as mapForWalk.
        // Requires: [address, address + size) is exactly the record that handles map.
        std::uint8_t *modifyForWalk(Address address, std::uint64_t size, MemLock &keep)
        {
            if (m_fast_pages) {
                const unsigned shift = m_fast_pages->pageShift();
                const std::uint64_t page_num = address >> shift;
                FastPageTable::Hit hit;
                if (((address + size - 1) >> shift) == page_num && m_fast_pages->find(page_num, hit) &&
                    hit.m_own_state) {
                    hit.m_lock->setDirty();
                    return hit.m_buffer + (address - (page_num << shift));
                }
            }
            keep = mapRange(address, size, {AccessOptions::read, AccessOptions::write});
            return static_cast<std::uint8_t *>(keep.modify());
        }

    protected:
        // The pages an implementation lets walks read in place (mapForWalk); none by default.
        void setFastPages(const FastPageTable *fast_pages) { m_fast_pages = fast_pages; }

    private:
        const std::string m_name;
        const FastPageTable *m_fast_pages = nullptr;
    };

}
