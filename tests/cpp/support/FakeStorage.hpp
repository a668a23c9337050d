// FakeStorage: an in-memory versioned storage for page-layer tests. Each page keeps a list of
// versions by state, each a whole page or a diff (the diff list with the page bytes as given);
// a read rebuilds a page from its last whole version by applying the later diffs, so a diff
// that misses a changed byte shows up in what is read back. flush commits the states written
// since the last flush. Readers (openReader) and reopened storages (reopen, after a simulated
// crash) share the stored pages with the storage they came from.
// Thread-safe: one shared mutex over the shared pages guards every member, reads shared,
// writes exclusive; getWrites hands out the log itself, so inspect it once the writers are done.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <core/storage/BaseStorage.hpp>

namespace hvk::testing
{

    class FakeStorage : public BaseStorage
    {
    public:
        // One stored write, in the order of arrival.
        struct Write
        {
            enum class Kind
            {
                full,
                diff
            } kind;
            Address address;
            std::uint32_t state;
            std::uint64_t size;
            std::vector<std::uint16_t> diffs;
        };

        // The committed state starts at 0.
        explicit FakeStorage(std::uint64_t page_size = 4096, AccessType access_type = AccessType::READ_WRITE);

        // Each page as of its newest version not after the state, committed or not. A missing
        // page fails with IOException "Page not found: " + page number when options hold read,
        // else reads as zeros. Any size from a page-aligned address (else InternalException).
        // Writes, diff writes and flushes of a read-only storage, and reads with write in the
        // options, fail with IOException "FakeStorage is read-only".
        void read(Address address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                  AccessFlags options) const override;
        // Replaces the versions of that state. Whole pages from a page-aligned address, else
        // InternalException.
        void write(Address address, std::uint32_t state_num, std::uint64_t size, const void *buffer) override;
        // Stores the diffs with the page bytes, only when the page has no version in the state
        // and fewer than max_chain diffs since its last whole version before it. One page at a
        // page-aligned address, else InternalException.
        bool tryWriteDiffs(Address address, std::uint32_t state_num, std::uint64_t size, const void *buffer,
                           const std::vector<std::uint16_t> &diffs, std::uint32_t max_chain) override;
        // IOException "Mutation not found: page " + page number when none.
        std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state_num) const override;
        bool tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                             std::uint32_t &mutation_id) const override;
        std::uint64_t getPageSize() const override;
        // The committed state as this storage knows it (a reader learns of newer ones by refreshing).
        std::uint32_t getMaxStateNum() const override;
        // True when anything was written since the last flush; the committed state then becomes
        // the largest state written.
        bool flush(ProcessTimer *timer = nullptr) override;
        void close() override;
        // True when the shared pages hold a newer committed state than this storage knows.
        bool beginRefresh() override;
        // Calls back once for every page version committed after the known state, up to the
        // newest committed one, which becomes the known state.
        bool completeRefresh(const RefreshCallback &callback) override;
        // Counts the flushes that committed, over all storages on the same pages.
        std::uint64_t getLastUpdated() const override;
        void beginCommit() override;
        void endCommit() override;

        // A read-only storage over the same pages, knowing the committed state of now.
        std::shared_ptr<FakeStorage> openReader() const;
        // A storage over the same pages after a crash: versions above the committed state are gone.
        std::shared_ptr<FakeStorage> reopen(AccessType access_type) const;

        const std::vector<Write> &getWrites() const;
        void clearWrites();
        // With true, every tryWriteDiffs declines.
        void setDeclineDiffs(bool decline);
        // The n-th call from now of write, tryWriteDiffs or flush fails with IOException
        // "Injected storage failure" before storing anything; 0 disarms.
        void failNthStore(std::uint64_t n);
        // The n-th call from now of read fails with IOException "Injected read failure" before
        // reading anything; 0 disarms. What a cold page's mapping meets when its bytes can't be read.
        void failNthRead(std::uint64_t n);
        // The diffs stored after the page's last whole version, over all its versions.
        std::uint32_t diffChainLength(std::uint64_t page_num) const;
        std::uint64_t getBeginCommitCount() const;
        std::uint64_t getEndCommitCount() const;
        bool isClosed() const;

    private:
        struct Pages;

        // Requires: the pages' mutex, exclusively.
        void countStore();

        FakeStorage(std::shared_ptr<Pages> pages, std::uint64_t page_size, AccessType access_type);

        const std::shared_ptr<Pages> m_pages;
        const std::uint64_t m_page_size;
        std::uint32_t m_max_state_num = 0;
        // The largest state written since the last flush, when anything was.
        bool m_pending = false;
        std::uint32_t m_pending_state = 0;
        std::vector<Write> m_writes;
        bool m_decline_diffs = false;
        std::uint64_t m_fail_countdown = 0;
        // reads hold the pages' mutex shared
        mutable std::atomic<std::uint64_t> m_read_fail_countdown = 0;
        std::uint64_t m_begin_commits = 0;
        std::uint64_t m_end_commits = 0;
        bool m_closed = false;
    };

}
