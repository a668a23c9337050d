// DP_Lock: the page lock of one data page (or, as the base of WideLock, of whole pages) at a
// state number. It reads its bytes from the storage when built with read and writes them back
// at its state number, as a page diff against its diff base when it can, in full otherwise.
// Thread-safety: that of ResourceLock; the state number is changed only by the page cache
// under the API lock. A lock read from the storage (not create, not unique, no source) keeps a
// copy of the bytes as read as its diff base.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <core/memory/ResourceLock.hpp>

namespace hvk
{

    class DP_Lock : public ResourceLock
    {
    public:
        // Builds the lock without reading: for derived locks that read on their own.
        struct tag_derived
        {
        };

        // The state number is the larger of read_state_num and state_num; with read the bytes
        // are read at read_state_num. Storage errors propagate.
        DP_Lock(StorageContext context, Address address, std::uint64_t size, AccessFlags access_options,
                std::uint32_t read_state_num, std::uint32_t state_num, std::shared_ptr<ResourceLock> cow_lock);
        DP_Lock(tag_derived, StorageContext context, Address address, std::uint64_t size, AccessFlags access_options,
                std::uint32_t read_state_num, std::uint32_t state_num, std::shared_ptr<ResourceLock> cow_lock);
        // The copy-on-write version of source for state_num.
        DP_Lock(std::shared_ptr<DP_Lock> source, std::uint32_t state_num, AccessFlags access_options);

        // Writes the lock at its state number when dirty; true when it ends clean or has
        // no_flush, false when a diff flush declined (the lock stays dirty with its ranges).
        bool tryFlush(FlushMethod method) override;
        void flush() override;

        std::uint32_t getStateNum() const { return m_state_num; }
        // Moves a clean version to a newer state in place: its current bytes become its diff
        // base, and it is marked dirty so that it is written at the new state.
        void updateStateNum(std::uint32_t state_num);
        // Joins an atomic section's version to the enclosing state.
        void merge(std::uint32_t state_num) { m_state_num = state_num; }

    protected:
        std::uint32_t m_state_num;
    };

    // Page locks that were absorbed by other versions, keyed by the absorbed lock.
    using LockRebaseMap = std::unordered_map<const DP_Lock *, std::shared_ptr<DP_Lock>>;

    // Replaces lock by its entry in the map, when it has one.
    void __rebase(std::shared_ptr<DP_Lock> &lock, const LockRebaseMap &map);

}
