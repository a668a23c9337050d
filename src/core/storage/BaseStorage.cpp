/*
 * Supplies the defaults a storage inherits when it lacks an optional operation: statistics and
 * commit hooks do nothing, refresh calls report no change, and change logs or file access throw.
 * The shared refresh runs completeRefresh only after beginRefresh has returned true.
 */
#include "BaseStorage.hpp"

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    BaseStorage::BaseStorage(AccessType access_type, StorageFlags options)
        : m_access_type(access_type), m_storage_options(options)
    {
    }

    BaseStorage::~BaseStorage() = default;

    AccessType BaseStorage::getAccessType() const { return m_access_type; }

    void BaseStorage::getStats(const StatsCallback &) const {}

    bool BaseStorage::beginRefresh() { return false; }

    bool BaseStorage::completeRefresh(const RefreshCallback &) { return false; }

    std::uint64_t BaseStorage::getLastUpdated() const { return 0; }

    void BaseStorage::beginCommit() {}

    void BaseStorage::endCommit() {}

    void BaseStorage::fetchDP_ChangeLogs(std::uint32_t, std::optional<std::uint32_t>, const ChangeLogCallback &) const
    {
        THROWF(InternalException) << "Operation not supported: fetchChangeLog";
    }

    BDevStorage &BaseStorage::asFile()
    {
        THROWF(InternalException) << "Storage is not file-based";
        // The function returns a reference but has none to give; this marks the end as
        // unreachable, so no return statement is needed after the throw.
        __builtin_unreachable();
    }

    bool BaseStorage::refresh(const RefreshCallback &callback)
    {
        if (!beginRefresh()) {
            return false;
        }
        return completeRefresh(callback);
    }

}
