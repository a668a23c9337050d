// PrefixViewImpl: the read-only prefix of a snapshot, the head prefix's storage frozen at one
// committed state. It keeps a page cache of its own and, before reading a page (or a range of
// whole pages) from the storage, shares the head cache's version at exactly its last-write
// state, freezing it so that the head prefix copies it before writing again.
// Owned by a shared pointer; it holds the head prefix (and so its cache) alive, so it may
// outlive every other owner of the head. Not thread-safe beyond the caches' own map locks:
// callers hold the API mutex. Writes nothing.
// Invariant: the state never changes; every mapping reads at it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <core/memory/Prefix.hpp>
#include <core/memory/SnapshotCache.hpp>

namespace hvk
{

    class BaseStorage;
    class PrefixImpl;

    class PrefixViewImpl : public Prefix
    {
    public:
        // head: the prefix whose cache the view shares versions with.
        PrefixViewImpl(std::string name, std::shared_ptr<BaseStorage> storage,
                       std::shared_ptr<const PrefixImpl> head, std::uint32_t state_num);
        ~PrefixViewImpl() override;

        // Maps for reading whatever the options ask.
        MemLock mapRange(Address address, std::uint64_t size, AccessFlags options) override;
        std::uint64_t getPageSize() const override;
        // The view's state, whatever the argument.
        std::uint32_t getStateNum(bool finalized) const override;
        // InternalException "PrefixViewImpl::commit: cannot commit snapshot".
        std::uint32_t commit(ProcessTimer *timer = nullptr) override;
        // Nothing to close.
        void close(ProcessTimer *timer = nullptr) override;
        // InternalException "PrefixViewImpl::getLastUpdated: cannot get last updated timestamp from snapshot".
        std::uint64_t getLastUpdated() const override;
        AccessType getAccessType() const override;
        BaseStorage &getStorage() const override;
        // InternalException "PrefixViewImpl::getSnapshot: cannot create snapshot from snapshot".
        std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num = {}) const override;
        std::uint64_t getDirtySize() const override;
        std::uint64_t flushDirty(std::uint64_t limit) override;

    private:
        std::shared_ptr<DP_Lock> mapPage(std::uint64_t page_num);
        std::shared_ptr<BoundaryLock> mapBoundaryRange(std::uint64_t first_page, Address address, std::uint64_t size);
        std::shared_ptr<WideLock> mapWideRange(std::uint64_t first_page, std::uint64_t end_page, Address address,
                                               std::uint64_t size);

        const std::shared_ptr<BaseStorage> m_storage;
        // keeps m_head_cache alive
        const std::shared_ptr<const PrefixImpl> m_head;
        PrefixCache &m_head_cache;
        SnapshotCache m_cache;
        const std::uint32_t m_state_num;
        const std::uint64_t m_page_size;
        const unsigned m_page_shift;
    };

}
