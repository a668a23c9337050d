// BaseStorage: the interface between the page layer and whatever keeps the pages. It reads and
// writes whole pages as of a state number, stores page changes as diffs, finds the state in
// which a page was last written, makes the open state durable and, in reader processes,
// learns of other processes' commits. Addresses are byte addresses of a page's first byte with
// sizes in whole pages; mutation lookups take page numbers.
// The interface promises no thread-safety of its own; implementations guard their indexes.
// Optional operations have defaults here; unsupported ones throw InternalException.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/storage/StorageOptions.hpp>

namespace hvk
{

    class BDevStorage;
    class ProcessTimer;
    class o_dp_changelog_header;
    template <typename HeaderT> class o_change_log;

    // The longest chain of diffs a page lock asks the storage to keep before a whole page.
    inline constexpr std::uint32_t MAX_DIFF_CHAIN_LENGTH = 32;

    class BaseStorage
    {
    public:
        using StatsCallback = std::function<void(const std::string &name, std::uint64_t value)>;
        // (page number, state number) of one change found by a refresh.
        using RefreshCallback = std::function<void(std::uint64_t page_num, std::uint32_t state_num)>;
        using DP_ChangeLogT = o_change_log<o_dp_changelog_header>;
        using ChangeLogCallback = std::function<void(const DP_ChangeLogT &)>;

        BaseStorage(AccessType access_type, StorageFlags options = {});
        virtual ~BaseStorage();

        // Fills size bytes from the address, each page as of its newest version not after the
        // state. A page with no such version fails with IOException when options hold read,
        // else reads as zeros. write in the options on a read-only storage fails (IOException).
        virtual void read(Address address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                          AccessFlags options) const = 0;
        // Stores the whole pages as their version for the state, replacing one already there.
        virtual void write(Address address, std::uint32_t state_num, std::uint64_t size, const void *buffer) = 0;
        // Stores one page's change as diffs against its previous version, only when the page has
        // no version in this state yet and its diff chain is shorter than max_chain; otherwise
        // stores nothing and returns false.
        virtual bool tryWriteDiffs(Address address, std::uint32_t state_num, std::uint64_t size, const void *buffer,
                                   const std::vector<std::uint16_t> &diffs, std::uint32_t max_chain) = 0;
        // The newest state not after state_num in which the page was written; throws when none.
        virtual std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state_num) const = 0;
        // The same, reporting false instead of throwing.
        virtual bool tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                                     std::uint32_t &mutation_id) const = 0;
        virtual std::uint64_t getPageSize() const = 0;
        // The newest committed state number.
        virtual std::uint32_t getMaxStateNum() const = 0;
        virtual AccessType getAccessType() const;
        // Makes the open state's writes durable; true when it had changes, false when there
        // was nothing to write (the state number then stays).
        virtual bool flush(ProcessTimer *timer = nullptr) = 0;
        // Releases the storage's resources; no call may follow.
        virtual void close() = 0;
        // Reports the storage's counters by name; default: none.
        virtual void getStats(const StatsCallback &callback) const;
        // Reader side: whether other processes committed since the last refresh; default false.
        virtual bool beginRefresh();
        // Reader side: takes in the new commits, calls back once for every (page, state) they
        // changed, returns true when the newest state changed; default false.
        virtual bool completeRefresh(const RefreshCallback &callback);
        // Time of the last update (units are the implementation's); default 0.
        virtual std::uint64_t getLastUpdated() const;
        virtual void beginCommit();
        virtual void endCommit();
        // Default: InternalException "Operation not supported: fetchChangeLog".
        virtual void fetchDP_ChangeLogs(std::uint32_t begin_state, std::optional<std::uint32_t> end_state,
                                        const ChangeLogCallback &callback) const;
        // Default: InternalException "Storage is not file-based".
        virtual BDevStorage &asFile();

        // beginRefresh, then completeRefresh when it reported true.
        bool refresh(const RefreshCallback &callback);

        StorageFlags getStorageOptions() const { return m_storage_options; }

    private:
        const AccessType m_access_type;
        const StorageFlags m_storage_options;
    };

}
