// PageMap<T>: the versions of one kind of page lock in a prefix cache, keyed by (page number,
// state number) and ordered by page, then state. An entry stands for the version of its page
// (the first page of a range) at its state, and records the size of the range it maps, which
// outlives the lock: the entry serves a lookup for that size only. The map holds its locks
// weakly, so an entry may outlive its lock (expired) until clearExpired, a replacement or an
// erase removes it.
// Thread-safe: every operation holds the map's mutex, shared for the reading ones, exclusive
// for the others. Three operations call out while holding it: forEach (its function, which must
// not write to the same map), replace (the surviving lock's moveFrom) and findOrBuild (its
// builder, which must not use the same map).
// Invariant: an entry's page is the page of its lock's address, unless it was entered with an
// explicit page.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    template <typename T> class PageMap
    {
    public:
        // shift: log2 of the page size.
        explicit PageMap(unsigned shift) : m_shift(shift) {}
        PageMap(const PageMap &) = delete;
        PageMap &operator=(const PageMap &) = delete;

        // An entry: its lock, held weakly, and the size of that lock's range.
        struct Entry
        {
            std::weak_ptr<T> m_lock;
            std::uint64_t m_size = 0;

            std::shared_ptr<T> lock() const { return m_lock.lock(); }
            bool expired() const { return m_lock.expired(); }
        };

        // Enters the lock under (page of its address, state); an entry of that key gets the new
        // reference.
        void insert(std::uint32_t state_num, const std::shared_ptr<T> &lock)
        {
            insert(state_num, lock, pageOf(*lock));
        }

        void insert(std::uint32_t state_num, const std::shared_ptr<T> &lock, std::uint64_t page_num)
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            enter(state_num, lock, page_num);
        }

        // The entry of the page with the largest state not above state_num: a copy of it, and its
        // state in found_state; none when the page has no such entry.
        std::optional<Entry> find(std::uint32_t state_num, std::uint64_t page_num, std::uint32_t &found_state) const
        {
            std::shared_lock<std::shared_mutex> guard(m_mutex);
            const auto it = findEntry(m_entries, state_num, page_num);
            if (it == m_entries.end()) {
                return std::nullopt;
            }
            found_state = it->first.second;
            return it->second;
        }

        // find and, for an expired entry of the given size, building in one hold of the mutex
        // (exclusive): the alive lock of the entry find gives (whatever its size), else
        // build(its state), entered in the entry's place when not null; none when there is no
        // such entry or it expired with another size. found_state as find's.
        // Requires: build gives a lock of the given size, or null.
        template <typename Build>
        std::shared_ptr<T> findOrBuild(std::uint32_t state_num, std::uint64_t page_num, std::uint64_t size,
                                       std::uint32_t &found_state, Build &&build)
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            const auto it = findEntry(m_entries, state_num, page_num);
            if (it == m_entries.end()) {
                return nullptr;
            }
            found_state = it->first.second;
            if (auto lock = it->second.lock()) {
                return lock;
            }
            if (it->second.m_size != size) {
                return nullptr;
            }
            std::shared_ptr<T> lock = build(found_state);
            if (lock) {
                it->second.m_lock = lock;
                noteSpan(*lock);
            }
            return lock;
        }

        // Whether find would give an entry.
        bool exists(std::uint32_t state_num, std::uint64_t page_num) const
        {
            std::shared_lock<std::shared_mutex> guard(m_mutex);
            return findEntry(m_entries, state_num, page_num) != m_entries.end();
        }

        // Removes the entry that find gives for (state, page of the lock's address).
        void erase(std::uint32_t state_num, const std::shared_ptr<T> &lock)
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            const auto it = findEntry(m_entries, state_num, pageOf(*lock));
            if (it == m_entries.end()) {
                THROWF(InternalException) << "Attempt to erase non-existing lock from PageMap";
            }
            m_entries.erase(it);
        }

        // Removes the entry with exactly (page, state); false when there is none.
        bool eraseAt(std::uint32_t state_num, std::uint64_t page_num)
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            return m_entries.erase(Key(page_num, state_num)) != 0;
        }

        // With an alive entry of the lock's size at exactly (page, state), that lock takes over the
        // given one's bytes and dirty ranges and is returned; otherwise the given lock is entered
        // under (page of its address, state), replacing an expired entry or one of another size,
        // and the result is none.
        std::shared_ptr<T> replace(std::uint32_t state_num, const std::shared_ptr<T> &lock, std::uint64_t page_num)
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            const auto it = m_entries.find(Key(page_num, state_num));
            if (it != m_entries.end()) {
                if (auto existing = it->second.lock(); existing && existing->size() == lock->size()) {
                    existing->moveFrom(*lock);
                    return existing;
                }
                m_entries.erase(it);
            }
            enter(state_num, lock, pageOf(*lock));
            return nullptr;
        }

        // Calls the function on every alive lock in key order, holding a strong reference
        // during each call.
        void forEach(const std::function<void(T &)> &callback) const
        {
            std::shared_lock<std::shared_mutex> guard(m_mutex);
            for (const auto &entry : m_entries) {
                if (const auto lock = entry.second.lock()) {
                    callback(*lock);
                }
            }
        }

        // Per page, removes the entries from the oldest on while each is not newer than
        // state_num and expired, or a marker (size 0) that a later entry not newer than state_num
        // takes over from; returns the number removed.
        std::size_t clearExpired(std::uint32_t state_num)
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            std::size_t removed = 0;
            const auto superseded = [&](auto it) {
                const auto next = std::next(it);
                return it->second.m_size == 0 && next != m_entries.end() && next->first.first == it->first.first &&
                       next->first.second <= state_num;
            };
            auto it = m_entries.begin();
            while (it != m_entries.end()) {
                const std::uint64_t page_num = it->first.first;
                while (it != m_entries.end() && it->first.first == page_num && it->first.second <= state_num &&
                       (it->second.expired() || superseded(it))) {
                    it = m_entries.erase(it);
                    ++removed;
                }
                while (it != m_entries.end() && it->first.first == page_num) {
                    ++it;
                }
            }
            return removed;
        }

        // Removes every expired entry, whatever its state; returns the number removed.
        std::size_t eraseExpired()
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            return std::erase_if(m_entries, [](const auto &entry) { return entry.second.expired(); });
        }

        // The pages before page_num whose entry that find(state_num, page) gives may cover
        // page_num: its lock is alive and ends in page_num or later, or it expired (its extent is
        // then unknown). The walk back goes as far as the longest range ever entered.
        std::vector<std::uint64_t> findCovering(std::uint32_t state_num, std::uint64_t page_num) const
        {
            std::vector<std::uint64_t> result;
            std::shared_lock<std::shared_mutex> guard(m_mutex);
            forEachNewest(state_num, page_num, page_num, [&](std::uint64_t page, const Entry &entry) {
                const auto lock = entry.lock();
                if (!lock || (lock->size() != 0 && lastPageOf(*lock) >= page_num)) {
                    result.push_back(page);
                }
            });
            return result;
        }

        // The first pages of the ranges whose entry that find(state_num, page) gives spans a page
        // from first_page to end_page (exclusive), as the entries' sizes tell: with one of its
        // whole pages (whole_only), or with any byte. Markers (size 0) span nothing.
        std::vector<std::uint64_t> findSpanning(std::uint32_t state_num, std::uint64_t first_page,
                                                std::uint64_t end_page, bool whole_only) const
        {
            std::vector<std::uint64_t> result;
            std::shared_lock<std::shared_mutex> guard(m_mutex);
            forEachNewest(state_num, first_page, end_page, [&](std::uint64_t page, const Entry &entry) {
                const std::uint64_t size = whole_only ? entry.m_size : entry.m_size + m_mask;
                if (page + (size >> m_shift) > first_page) {
                    result.push_back(page);
                }
            });
            return result;
        }

        void clear()
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            m_entries.clear();
            m_max_span = 0;
        }

        std::size_t size() const
        {
            std::shared_lock<std::shared_mutex> guard(m_mutex);
            return m_entries.size();
        }

        bool empty() const
        {
            std::shared_lock<std::shared_mutex> guard(m_mutex);
            return m_entries.empty();
        }

    private:
        // (page number, state number)
        using Key = std::pair<std::uint64_t, std::uint32_t>;
        using Entries = std::map<Key, Entry>;

        std::uint64_t pageOf(const T &lock) const { return lock.getAddress() >> m_shift; }
        std::uint64_t lastPageOf(const T &lock) const { return (lock.getAddress() + lock.size() - 1) >> m_shift; }

        // Requires: the mutex, exclusively.
        void enter(std::uint32_t state_num, const std::shared_ptr<T> &lock, std::uint64_t page_num)
        {
            m_entries[Key(page_num, state_num)] = Entry{lock, lock->size()};
            noteSpan(*lock);
        }

        void noteSpan(const T &lock)
        {
            if (lock.size() != 0) {
                m_max_span = std::max(m_max_span, lastPageOf(lock) - pageOf(lock) + 1);
            }
        }

        // Calls fn(page, entry) with the entry find(state_num, page) gives, for every page below
        // end that has one, from page_num back as far as the longest range ever entered reaches.
        // Requires: the mutex.
        template <typename Fn>
        void forEachNewest(std::uint32_t state_num, std::uint64_t page_num, std::uint64_t end, Fn &&fn) const
        {
            if (m_max_span < 2) {
                return;
            }
            const std::uint64_t first = page_num - std::min<std::uint64_t>(page_num, m_max_span - 1);
            auto it = m_entries.lower_bound(Key(first, 0));
            while (it != m_entries.end() && it->first.first < end) {
                const std::uint64_t page = it->first.first;
                auto found = m_entries.end();
                for (; it != m_entries.end() && it->first.first == page; ++it) {
                    if (it->first.second <= state_num) {
                        found = it;
                    }
                }
                if (found != m_entries.end()) {
                    fn(page, found->second);
                }
            }
        }

        // The entry find gives, in the entries (the map's own, const or not). Requires: the mutex.
        template <typename EntriesT>
        static auto findEntry(EntriesT &entries, std::uint32_t state_num, std::uint64_t page_num)
        {
            auto it = entries.lower_bound(Key(page_num, state_num));
            if (it != entries.end() && it->first == Key(page_num, state_num)) {
                return it;
            }
            if (it != entries.begin() && std::prev(it)->first.first == page_num) {
                return std::prev(it);
            }
            return entries.end();
        }

        const unsigned m_shift;
        const std::uint64_t m_mask = (std::uint64_t(1) << m_shift) - 1;
        mutable std::shared_mutex m_mutex;
        Entries m_entries;
        // Pages spanned by the longest lock entered since the last clear.
        std::uint64_t m_max_span = 0;
    };

}
