/*
 * Keeps each page in memory as a map from state number to version, and answers a read by finding
 * the newest version not after the asked state and rebuilding the page from it. Storages made by
 * openReader and reopen hold the same Pages object, while the known state, pending state, write
 * log and failure countdowns belong to each storage. write and tryWriteDiffs add versions and
 * raise the pending state; flush turns it into the shared committed state, which other storages
 * take over in completeRefresh. Stores pass countStore under the exclusive lock before they touch
 * the pages, so an injected failure leaves the pages as they were.
 */
#include "FakeStorage.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/diffs.hpp>

namespace hvk::testing
{

    namespace
    {

        struct Version
        {
            // When false, bytes still holds the full page as given, but resolve takes from it only
            // what diffs lists.
            bool whole;
            std::vector<std::uint8_t> bytes;
            std::vector<std::uint16_t> diffs;
        };

        using Versions = std::map<std::uint32_t, Version>;

        // The diffs before end back to the last whole version.
        std::uint32_t chainLength(const Versions &versions, Versions::const_iterator end)
        {
            // end is exclusive: with versions 1 (whole), 2 and 3 (diffs), passing end() gives 2,
            // and passing the position of 3 gives 1. Without a whole version the walk stops at
            // begin() and counts every diff before end.
            std::uint32_t length = 0;
            while (end != versions.begin() && !std::prev(end)->second.whole) {
                --end;
                ++length;
            }
            return length;
        }

        // The page as of the version at newest: its last whole version (or zeros) with every
        // later diff up to newest applied.
        void resolve(const Versions &versions, Versions::const_iterator newest, std::vector<std::uint8_t> &page)
        {
            // newest must point at a version, not at end(). it stops at the first diff to apply:
            // for 1 (whole), 2, 3 (diffs) and newest 3 it moves back to 2. When newest is itself
            // whole it stays one past newest and nothing is applied.
            auto it = std::next(newest);
            while (it != versions.begin() && !std::prev(it)->second.whole) {
                --it;
            }
            if (it == versions.begin()) {
                // page is reused by read from one page to the next, so the old content has to be
                // cleared before diffs go on top.
                std::fill(page.begin(), page.end(), 0);
            } else {
                page = std::prev(it)->second.bytes;
            }
            // Oldest first, since a later diff may overwrite bytes that an earlier one set.
            for (; it != std::next(newest); ++it) {
                applyDiffs(it->second.diffs, it->second.bytes.data(), page.data(), page.data() + page.size());
            }
        }

    }

    // Held by shared_ptr, so the pages outlive the storage that created them as long as a reader
    // or reopened storage remains. The mutex also guards the per-storage members, which is why
    // even a plain counter getter locks it.
    struct FakeStorage::Pages
    {
        mutable std::shared_mutex m_mutex;
        std::map<std::uint64_t, Versions> m_pages;
        std::uint32_t m_committed = 0;
        std::uint64_t m_last_updated = 0;
    };

    FakeStorage::FakeStorage(std::uint64_t page_size, AccessType access_type)
        : FakeStorage(std::make_shared<Pages>(), page_size, access_type)
    {
    }

    // Used by openReader and reopen to join existing pages. The known state starts at 0 here, so
    // both set it to the committed state afterwards.
    FakeStorage::FakeStorage(std::shared_ptr<Pages> pages, std::uint64_t page_size, AccessType access_type)
        : BaseStorage(access_type), m_pages(std::move(pages)), m_page_size(page_size)
    {
    }

    void FakeStorage::read(Address address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                           AccessFlags options) const
    {
        if (options[AccessOptions::write] && getAccessType() == AccessType::READ_ONLY) {
            THROWF(IOException) << "FakeStorage is read-only";
        }
        if (address % m_page_size != 0) {
            THROWF(InternalException) << "FakeStorage: unaligned address " << address;
        }
        // Lock-free countdown, as concurrent reads hold the mutex only shared. left keeps the
        // value before this call's decrement, so exactly the call that moves it from 1 to 0 fails.
        // With 2 armed, the first read sees 2 and passes, the second sees 1 and throws, and later
        // ones see 0 and pass. Calls refused above don't use up a count.
        std::uint64_t left = m_read_fail_countdown.load();
        while (left != 0 && !m_read_fail_countdown.compare_exchange_weak(left, left - 1)) {
        }
        if (left == 1) {
            THROWF(IOException) << "Injected read failure";
        }
        // Held over all pages of the request, so a write spanning several pages is seen whole or
        // not at all.
        std::shared_lock lock(m_pages->m_mutex);
        std::vector<std::uint8_t> page(m_page_size);
        auto *out = static_cast<std::uint8_t *>(buffer);
        for (std::uint64_t offset = 0; offset < size; offset += m_page_size) {
            const std::uint64_t page_num = (address + offset) / m_page_size;
            // The last piece may be shorter than a page: 6000 bytes with pages of 4096 copy 4096
            // and then 1904.
            const std::uint64_t length = std::min(m_page_size, size - offset);
            const auto found = m_pages->m_pages.find(page_num);
            const Versions *versions = found == m_pages->m_pages.end() ? nullptr : &found->second;
            // upper_bound gives the first version after the state, and the one before it is
            // wanted. With versions 2 and 5, state 4 finds 5 and steps back to 2; state 1 finds 2,
            // which is begin(), so the page doesn't exist yet in that state.
            const auto newest = versions ? versions->upper_bound(state_num) : Versions::const_iterator();
            if (!versions || newest == versions->begin()) {
                if (options[AccessOptions::read]) {
                    THROWF(IOException) << "Page not found: " << page_num;
                }
                std::memset(out + offset, 0, length);
                continue;
            }
            resolve(*versions, std::prev(newest), page);
            std::memcpy(out + offset, page.data(), length);
        }
    }

    void FakeStorage::write(Address address, std::uint32_t state_num, std::uint64_t size, const void *buffer)
    {
        if (getAccessType() == AccessType::READ_ONLY) {
            THROWF(IOException) << "FakeStorage is read-only";
        }
        if (address % m_page_size != 0 || size % m_page_size != 0) {
            THROWF(InternalException) << "FakeStorage: not whole pages: " << address << "+" << size;
        }
        std::unique_lock lock(m_pages->m_mutex);
        // Comes after the argument checks, so a refused call doesn't count, and before the first
        // insert, so a failing one stores nothing.
        countStore();
        const auto *bytes = static_cast<const std::uint8_t *>(buffer);
        for (std::uint64_t offset = 0; offset < size; offset += m_page_size) {
            // Replaces a version already stored in this state, a diff included, which ends the
            // diff chain there.
            m_pages->m_pages[(address + offset) / m_page_size].insert_or_assign(
                state_num, Version{true, {bytes + offset, bytes + offset + m_page_size}, {}});
        }
        // m_pending_state keeps its old value after a flush, so it takes part in the maximum only
        // while m_pending is set.
        m_pending_state = m_pending ? std::max(m_pending_state, state_num) : state_num;
        m_pending = true;
        // One log entry per call, even when the call stored several pages.
        m_writes.push_back({Write::Kind::full, address, state_num, size, {}});
    }

    bool FakeStorage::tryWriteDiffs(Address address, std::uint32_t state_num, std::uint64_t size, const void *buffer,
                                    const std::vector<std::uint16_t> &diffs, std::uint32_t max_chain)
    {
        if (getAccessType() == AccessType::READ_ONLY) {
            THROWF(IOException) << "FakeStorage is read-only";
        }
        if (address % m_page_size != 0 || size != m_page_size) {
            THROWF(InternalException) << "FakeStorage: diffs not of one page: " << address << "+" << size;
        }
        std::unique_lock lock(m_pages->m_mutex);
        // Counted before the declines below, so a declined call also moves the failure countdown.
        countStore();
        if (m_decline_diffs) {
            return false;
        }
        const std::uint64_t page_num = address / m_page_size;
        const auto found = m_pages->m_pages.find(page_num);
        const Versions *versions = found == m_pages->m_pages.end() ? nullptr : &found->second;
        // Only diffs before state_num count; lower_bound leaves out that state and later ones. A
        // page with no versions has a chain of 0, yet max_chain 0 still refuses it because 0 >= 0.
        const std::uint32_t chain = versions ? chainLength(*versions, versions->lower_bound(state_num)) : 0;
        if ((versions && versions->contains(state_num)) || chain >= max_chain) {
            return false;
        }
        const auto *bytes = static_cast<const std::uint8_t *>(buffer);
        m_pages->m_pages[page_num].emplace(state_num, Version{false, {bytes, bytes + size}, diffs});
        m_pending_state = m_pending ? std::max(m_pending_state, state_num) : state_num;
        m_pending = true;
        m_writes.push_back({Write::Kind::diff, address, state_num, size, diffs});
        return true;
    }

    std::uint32_t FakeStorage::findMutation(std::uint64_t page_num, std::uint32_t state_num) const
    {
        std::uint32_t mutation = 0;
        if (!tryFindMutation(page_num, state_num, mutation)) {
            THROWF(IOException) << "Mutation not found: page " << page_num;
        }
        return mutation;
    }

    // On false, mutation_id is left untouched. On true it is the state the found version was
    // stored under, which may be older than state_num.
    bool FakeStorage::tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                                      std::uint32_t &mutation_id) const
    {
        std::shared_lock lock(m_pages->m_mutex);
        const auto found = m_pages->m_pages.find(page_num);
        if (found == m_pages->m_pages.end()) {
            return false;
        }
        const auto newest = found->second.upper_bound(state_num);
        if (newest == found->second.begin()) {
            return false;
        }
        mutation_id = std::prev(newest)->first;
        return true;
    }

    std::uint64_t FakeStorage::getPageSize() const { return m_page_size; }

    std::uint32_t FakeStorage::getMaxStateNum() const
    {
        std::shared_lock lock(m_pages->m_mutex);
        return m_max_state_num;
    }

    bool FakeStorage::flush(ProcessTimer *)
    {
        if (getAccessType() == AccessType::READ_ONLY) {
            THROWF(IOException) << "FakeStorage is read-only";
        }
        std::unique_lock lock(m_pages->m_mutex);
        // Counts even when nothing is pending. If it throws, m_pending stays set, so the next
        // flush commits the same states.
        countStore();
        if (!m_pending) {
            return false;
        }
        // The maximum keeps the committed state from going back when only older states were
        // written.
        m_pages->m_committed = std::max(m_pages->m_committed, m_pending_state);
        ++m_pages->m_last_updated;
        m_max_state_num = m_pages->m_committed;
        m_pending = false;
        return true;
    }

    void FakeStorage::close()
    {
        std::unique_lock lock(m_pages->m_mutex);
        // Only recorded for isClosed; the other methods don't look at it.
        m_closed = true;
    }

    bool FakeStorage::beginRefresh()
    {
        std::shared_lock lock(m_pages->m_mutex);
        // False on the storage that flushed last, because flush updates its own known state too.
        return m_pages->m_committed > m_max_state_num;
    }

    bool FakeStorage::completeRefresh(const RefreshCallback &callback)
    {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> changes;
        {
            // Exclusive although the pages are only read, since m_max_state_num changes below.
            std::unique_lock lock(m_pages->m_mutex);
            const std::uint32_t known = m_max_state_num;
            if (m_pages->m_committed <= known) {
                return false;
            }
            for (const auto &[page_num, versions] : m_pages->m_pages) {
                // With known state 1, committed state 2 and versions 1, 2 and 3, only 2 is
                // reported. The maps are ordered, so changes come by page number and then by
                // state.
                for (auto it = versions.upper_bound(known); it != versions.end() && it->first <= m_pages->m_committed;
                     ++it) {
                    changes.emplace_back(page_num, it->first);
                }
            }
            m_max_state_num = m_pages->m_committed;
        }
        // Called without the lock, so that the callback may use the storage.
        for (const auto &[page_num, state_num] : changes) {
            callback(page_num, state_num);
        }
        return true;
    }

    std::uint64_t FakeStorage::getLastUpdated() const
    {
        std::shared_lock lock(m_pages->m_mutex);
        return m_pages->m_last_updated;
    }

    void FakeStorage::beginCommit()
    {
        std::unique_lock lock(m_pages->m_mutex);
        ++m_begin_commits;
    }

    void FakeStorage::endCommit()
    {
        std::unique_lock lock(m_pages->m_mutex);
        ++m_end_commits;
    }

    std::shared_ptr<FakeStorage> FakeStorage::openReader() const
    {
        // The constructor is private, so make_shared can't reach it.
        std::shared_ptr<FakeStorage> reader(new FakeStorage(m_pages, m_page_size, AccessType::READ_ONLY));
        std::shared_lock lock(m_pages->m_mutex);
        reader->m_max_state_num = m_pages->m_committed;
        return reader;
    }

    std::shared_ptr<FakeStorage> FakeStorage::reopen(AccessType access_type) const
    {
        std::shared_ptr<FakeStorage> storage(new FakeStorage(m_pages, m_page_size, access_type));
        std::unique_lock lock(m_pages->m_mutex);
        for (auto page = m_pages->m_pages.begin(); page != m_pages->m_pages.end();) {
            auto &versions = page->second;
            // The pages are shared, so the storage this is called on loses these versions too. The
            // version of the committed state itself stays.
            versions.erase(versions.upper_bound(m_pages->m_committed), versions.end());
            page = versions.empty() ? m_pages->m_pages.erase(page) : std::next(page);
        }
        storage->m_max_state_num = m_pages->m_committed;
        return storage;
    }

    const std::vector<FakeStorage::Write> &FakeStorage::getWrites() const { return m_writes; }

    void FakeStorage::clearWrites()
    {
        std::unique_lock lock(m_pages->m_mutex);
        m_writes.clear();
    }

    void FakeStorage::countStore()
    {
        // The test for 0 comes first, so a disarmed countdown doesn't wrap around. On reaching 0
        // it throws once and is thereby disarmed.
        if (m_fail_countdown != 0 && --m_fail_countdown == 0) {
            THROWF(IOException) << "Injected storage failure";
        }
    }

    void FakeStorage::failNthStore(std::uint64_t n)
    {
        std::unique_lock lock(m_pages->m_mutex);
        m_fail_countdown = n;
    }

    // Needs no lock because the countdown is atomic.
    void FakeStorage::failNthRead(std::uint64_t n) { m_read_fail_countdown = n; }

    void FakeStorage::setDeclineDiffs(bool decline)
    {
        std::unique_lock lock(m_pages->m_mutex);
        m_decline_diffs = decline;
    }

    std::uint32_t FakeStorage::diffChainLength(std::uint64_t page_num) const
    {
        std::shared_lock lock(m_pages->m_mutex);
        const auto found = m_pages->m_pages.find(page_num);
        return found == m_pages->m_pages.end() ? 0 : chainLength(found->second, found->second.end());
    }

    std::uint64_t FakeStorage::getBeginCommitCount() const
    {
        std::shared_lock lock(m_pages->m_mutex);
        return m_begin_commits;
    }

    std::uint64_t FakeStorage::getEndCommitCount() const
    {
        std::shared_lock lock(m_pages->m_mutex);
        return m_end_commits;
    }

    bool FakeStorage::isClosed() const
    {
        std::shared_lock lock(m_pages->m_mutex);
        return m_closed;
    }

}
