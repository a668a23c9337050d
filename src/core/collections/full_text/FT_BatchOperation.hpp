// The batched changes of an inverted index (FT_BaseIndex::BatchOperation and its parts): every
// filing of an object under a key and every removal is collected in memory first and written
// by a flush, with one bulk insert or bulk erase per posting list.
//
// An object is named by a designator (value, pointer to value): a non-zero value is its
// identity; a zero value with a pointer names an object still without one, read through the
// pointer at flush time (the pointer stays valid until the pairs are flushed or cleared).
// FT_TagValueBuffer: the pending pairs of one direction: known pairs (key, value), deferred
// pairs (key, pointer) and reverted values, whose pairs are ignored and dropped. A pair is
// pending at most once (a key with the passive marker and without it are one key).
// FT_TagValueList: the pairs of a buffer for one flush, consuming it; deferred pairs whose
// object still has no identity stay in the buffer.
// FT_BatchOperation: the additions and removals of one index. A change first cancels the same
// pending change of the other direction, so a change undone before the flush costs nothing.
// flush writes the additions, then the removals: the pairs sorted and deduplicated, grouped by
// key; additions make sure of every group's entry with one bulk insert and one forward walk,
// then one bulk insert per list; removals find each group's entry and make one bulk erase per
// list. An entry's packed address is rewritten when its list's changed; an entry whose small
// list (forms 1-4) became empty is erased. The entry's stored key decides whether its filings
// are passive (no per-object callbacks), in both phases. A flush that fails puts the pairs of
// the failing and later groups back, so the next flush applies them (re-applying is
// idempotent); groups applied before stay applied.
// FT_BatchOperationBuilder: the owner's handle on one batch operation.
// Concurrency: every operation of a batch operation holds its recursive mutex; a flush holds
// the index's batch lock exclusively, then the mutex, calling the callbacks with both held (a
// callback may change other batch operations of the same index). The index must outlive its
// batch operations; its leaves must be detached while a flush runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <core/collections/full_text/ConverterIteratorAdapter.hpp>
#include <core/collections/full_text/FT_IndexKeyTraits.hpp>
#include <core/collections/full_text/FT_KeyTraits.hpp>
#include <core/memory/Address.hpp>
#include <core/utils/progressive_mutex.hpp>

namespace hvk
{

    template <typename KeyT, typename ValueT> class FT_TagValueList;

    template <typename KeyT, typename ValueT> class FT_TagValueBuffer
    {
    public:
        using key_traits = FT_IndexKeyTraits<KeyT>;
        using designator_t = std::pair<ValueT, const ValueT *>;

        // Inserts the pair unless it is pending already; true when inserted.
        bool append(const KeyT &key, const designator_t &object)
        {
            if (isKnown(object)) {
                return m_known.insert({key, object.first}).second;
            }
            return m_deferred.insert({key, object.second}).second;
        }

        // Removes the pair; true when it was pending.
        bool remove(const KeyT &key, const designator_t &object)
        {
            if (isKnown(object)) {
                return m_known.erase({key, object.first}) > 0;
            }
            return m_deferred.erase({key, object.second}) > 0;
        }

        void revert(ValueT value) { m_reverted.insert(keyValue(value)); }
        // The designator's value, else the value behind its pointer (0 without identity).
        void revert(const designator_t &object)
        {
            if (isKnown(object)) {
                revert(object.first);
            } else if (object.second) {
                revert(*object.second);
            }
        }

        // True when every pending pair belongs to a reverted object.
        bool empty() const
        {
            for (const auto &pair : m_known) {
                if (!isReverted(pair.second)) {
                    return false;
                }
            }
            for (const auto &pair : m_deferred) {
                const ValueT value = *pair.second;
                if (keyValue(value) == 0 || !isReverted(value)) {
                    return false;
                }
            }
            return true;
        }

        // empty(), clearing the buffer when true.
        bool assureEmpty()
        {
            if (!empty()) {
                return false;
            }
            clear();
            return true;
        }

        void clear()
        {
            m_known.clear();
            m_deferred.clear();
            m_reverted.clear();
        }

    private:
        friend class FT_TagValueList<KeyT, ValueT>;

        template <typename Second> struct PairHash
        {
            std::size_t operator()(const std::pair<KeyT, Second> &pair) const
            {
                if constexpr (std::is_pointer_v<Second>) {
                    return key_traits::words(pair.first) ^ std::hash<Second>{}(pair.second);
                } else {
                    return key_traits::words(pair.first) ^ keyValue(pair.second);
                }
            }
        };

        template <typename Second> struct PairEqual
        {
            bool operator()(const std::pair<KeyT, Second> &a, const std::pair<KeyT, Second> &b) const
            {
                return key_traits::equal(a.first, b.first) && a.second == b.second;
            }
        };

        static bool isKnown(const designator_t &object) { return keyValue(object.first) != 0; }
        bool isReverted(ValueT value) const { return m_reverted.count(keyValue(value)) > 0; }

        std::unordered_set<std::pair<KeyT, ValueT>, PairHash<ValueT>, PairEqual<ValueT>> m_known;
        std::unordered_set<std::pair<KeyT, const ValueT *>, PairHash<const ValueT *>, PairEqual<const ValueT *>>
            m_deferred;
        std::unordered_set<std::uint64_t> m_reverted;
    };

    template <typename KeyT, typename ValueT> class FT_TagValueList
    {
    public:
        using pair_t = std::pair<KeyT, ValueT>;
        using buffer_t = FT_TagValueBuffer<KeyT, ValueT>;

        // Takes the buffer's pairs, leaving it only the deferred pairs of objects still without
        // identity; reverted pairs are dropped.
        explicit FT_TagValueList(buffer_t &buffer)
        {
            m_pairs.reserve(buffer.m_known.size() + buffer.m_deferred.size());
            for (const auto &pair : buffer.m_known) {
                if (!buffer.isReverted(pair.second)) {
                    m_pairs.push_back(pair);
                }
            }
            for (const auto &pair : buffer.m_deferred) {
                const ValueT value = *pair.second;
                if (keyValue(value) != 0 && !buffer.isReverted(value)) {
                    m_pairs.emplace_back(pair.first, value);
                }
            }
            buffer.m_known.clear();
            buffer.m_reverted.clear();
            std::erase_if(buffer.m_deferred, [](const auto &pair) { return keyValue(*pair.second) != 0; });
        }

        std::vector<pair_t> &pairs() { return m_pairs; }
        bool empty() const { return m_pairs.empty(); }

    private:
        std::vector<pair_t> m_pairs;
    };

    template <typename IndexT> class FT_BatchOperation
    {
    public:
        using key_t = typename IndexT::key_type;
        using value_t = typename IndexT::item_type;
        using buffer_t = FT_TagValueBuffer<key_t, value_t>;
        using list_t = FT_TagValueList<key_t, value_t>;
        using designator_t = typename buffer_t::designator_t;
        using ValueCallback = std::function<void(value_t)>;
        using KeyCallback = std::function<void(key_t)>;

        explicit FT_BatchOperation(IndexT &index) : m_index(index) {}
        FT_BatchOperation(const FT_BatchOperation &) = delete;
        FT_BatchOperation &operator=(const FT_BatchOperation &) = delete;
        virtual ~FT_BatchOperation() = default;

        void addTag(const designator_t &object, const key_t &key)
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            _addTag(object, key);
        }

        void removeTag(const designator_t &object, const key_t &key)
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            _removeTag(object, key);
        }

        // Without taking the mutex, for callers that hold it.
        void _addTag(const designator_t &object, const key_t &key)
        {
            if (!m_removals.remove(key, object)) {
                m_additions.append(key, object);
            }
        }

        void _removeTag(const designator_t &object, const key_t &key)
        {
            if (!m_additions.remove(key, object)) {
                m_removals.append(key, object);
            }
        }

        // addTag of every key the sequence gives, in its order, under one hold of the mutex.
        template <typename Sequence> void addTags(const designator_t &object, const Sequence &keys)
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            for (auto it = keys.begin(), end = keys.end(); it != end; ++it) {
                _addTag(object, key_t(*it));
            }
        }

        void revert(value_t value)
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            m_additions.revert(value);
            m_removals.revert(value);
        }

        bool empty() const
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            return m_additions.empty() && m_removals.empty();
        }

        bool assureEmpty()
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            return m_additions.assureEmpty() && m_removals.assureEmpty();
        }

        void clear()
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            m_additions.clear();
            m_removals.clear();
        }

        // Applies every pending change: additions, then removals. The callbacks (each may be
        // null) learn each value newly filed (not under a passive key), each value removed
        // (not from a passive key), each key given an entry and each key whose entry went.
        void flush(const ValueCallback *value_added, const ValueCallback *value_removed, const KeyCallback *key_added,
                   const KeyCallback *key_removed)
        {
            progressive_mutex::scoped_lock batch(m_index.getBatchLock());
            batch.uniqueLock();
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            list_t additions(m_additions);
            addAll(additions.pairs(), value_added, key_added);
            list_t removals(m_removals);
            removeAll(removals.pairs(), value_removed, key_removed);
        }

        // The owner's direct use of the buffers, under the mutex.
        std::recursive_mutex &getMutex() const { return m_mutex; }
        buffer_t &additions() { return m_additions; }
        buffer_t &removals() { return m_removals; }

    private:
        using pair_t = typename list_t::pair_t;
        using pairs_t = std::vector<pair_t>;
        using pair_iterator = typename pairs_t::const_iterator;
        using Values = ConverterIteratorAdapter<pair_iterator, GetPairSecond>;
        using key_traits = FT_IndexKeyTraits<key_t>;

        // Sorts by key, then value, drops repeated pairs and returns where each key's group
        // starts.
        static std::vector<pair_iterator> groupsOf(pairs_t &pairs)
        {
            const auto less = [](const pair_t &a, const pair_t &b) {
                if (key_traits::less(a.first, b.first)) {
                    return true;
                }
                return !key_traits::less(b.first, a.first) && keyValue(a.second) < keyValue(b.second);
            };
            std::sort(pairs.begin(), pairs.end(), less);
            pairs.erase(std::unique(pairs.begin(), pairs.end(),
                                    [](const pair_t &a, const pair_t &b) {
                                        return key_traits::equal(a.first, b.first) && a.second == b.second;
                                    }),
                        pairs.end());
            std::vector<pair_iterator> starts;
            for (auto it = pairs.cbegin(); it != pairs.cend(); ++it) {
                if (starts.empty() || !key_traits::equal(starts.back()->first, it->first)) {
                    starts.push_back(it);
                }
            }
            return starts;
        }

        // The pairs from the group on go back into the buffer.
        static void putBack(buffer_t &buffer, pair_iterator from, pair_iterator end)
        {
            for (; from != end; ++from) {
                buffer.append(from->first, designator_t(from->second, nullptr));
            }
        }

        // Rewrites the entry when the list's packed address changed (erasing it, in the removal
        // phase, when a small list became empty) and forgets the list's old cache entry.
        // Returns true when the entry was erased.
        bool storeList(typename IndexT::iterator &entry, Address before, const typename IndexT::list_type &list,
                       bool removing)
        {
            const Address after = m_index.packedAddressOf(list);
            if (after == before) {
                return false;
            }
            m_index.forgetList(before);
            if (removing && after.m_value == 0) {
                m_index.erase(entry);
                return true;
            }
            m_index.storePacked(entry, after);
            return false;
        }

        // As storeList, finding the key's entry again; key_removed learns an erased entry's key.
        void storeList(const key_t &key, Address before, const typename IndexT::list_type &list, bool removing,
                       const KeyCallback *key_removed)
        {
            if (m_index.packedAddressOf(list) == before) {
                return;
            }
            auto entry = m_index.find(key);
            if (entry == m_index.end()) {
                return;
            }
            const key_t stored = (*entry).m_key;
            if (storeList(entry, before, list, removing) && key_removed) {
                (*key_removed)(stored);
            }
        }

        // After a failed bulk operation the entry follows the list wherever it got to, so that
        // it never names storage the list has freed. A failure here gives way to the first one.
        void keepTrack(const key_t &key, Address before, const typename IndexT::list_type &list, bool removing,
                       const KeyCallback *key_removed) noexcept
        {
            try {
                storeList(key, before, list, removing, key_removed);
            } catch (...) {
            }
        }

        template <typename Apply> void guarded(buffer_t &buffer, pair_iterator group, pair_iterator end, Apply &&apply)
        {
            try {
                apply();
            } catch (...) {
                putBack(buffer, group, end);
                throw;
            }
        }

        void addAll(pairs_t &pairs, const ValueCallback *value_added, const KeyCallback *key_added)
        {
            if (pairs.empty()) {
                return;
            }
            const std::vector<pair_iterator> starts = groupsOf(pairs);
            using Keys = ConverterIteratorAdapter<typename std::vector<pair_iterator>::const_iterator, GetIteratorPairFirst>;
            std::vector<typename IndexT::iterator> entries;
            guarded(m_additions, pairs.cbegin(), pairs.cend(), [&] {
                entries = m_index.bulkGetInvertedLists(Keys(starts.cbegin()), Keys(starts.cend()), key_added);
            });
            for (std::size_t g = 0; g < starts.size(); ++g) {
                const pair_iterator first = starts[g];
                const pair_iterator last = g + 1 < starts.size() ? starts[g + 1] : pairs.cend();
                auto &entry = entries[g];
                guarded(m_additions, first, pairs.cend(), [&] {
                    const auto list = m_index.getInvertedList(entry);
                    const Address before = m_index.packedAddressOf(*list);
                    const ValueCallback *callback = key_traits::isPassive((*entry).m_key) ? nullptr : value_added;
                    try {
                        list->bulkInsertUnique(Values(first), Values(last), callback);
                    } catch (...) {
                        keepTrack(first->first, before, *list, false, nullptr);
                        throw;
                    }
                    storeList(entry, before, *list, false);
                });
            }
        }

        void removeAll(pairs_t &pairs, const ValueCallback *value_removed, const KeyCallback *key_removed)
        {
            if (pairs.empty()) {
                return;
            }
            const std::vector<pair_iterator> starts = groupsOf(pairs);
            for (std::size_t g = 0; g < starts.size(); ++g) {
                const pair_iterator first = starts[g];
                const pair_iterator last = g + 1 < starts.size() ? starts[g + 1] : pairs.cend();
                guarded(m_removals, first, pairs.cend(), [&] {
                    auto entry = m_index.find(first->first);
                    if (entry == m_index.end()) {
                        return;
                    }
                    const key_t stored = (*entry).m_key;
                    const auto list = m_index.getInvertedList(entry);
                    const Address before = m_index.packedAddressOf(*list);
                    const ValueCallback *callback = key_traits::isPassive(stored) ? nullptr : value_removed;
                    try {
                        list->bulkErase(Values(first), Values(last), callback);
                    } catch (...) {
                        keepTrack(first->first, before, *list, true, key_removed);
                        throw;
                    }
                    storeList(first->first, before, *list, true, key_removed);
                });
            }
        }

        mutable std::recursive_mutex m_mutex;
        IndexT &m_index;
        buffer_t m_additions;
        buffer_t m_removals;
    };

    template <typename BatchT> class FT_BatchOperationBuilder
    {
    public:
        FT_BatchOperationBuilder() = default;
        explicit FT_BatchOperationBuilder(std::shared_ptr<BatchT> batch) : m_batch(std::move(batch)) {}
        virtual ~FT_BatchOperationBuilder() = default;

        BatchT *operator->() const { return m_batch.get(); }
        explicit operator bool() const { return m_batch != nullptr; }
        bool operator!() const { return !m_batch; }

        bool empty() const { return !m_batch || m_batch->empty(); }
        bool assureEmpty() const { return !m_batch || m_batch->assureEmpty(); }
        void clear() const
        {
            if (m_batch) {
                m_batch->clear();
            }
        }
        // Clears the batch operation, then lets go of it.
        void reset()
        {
            clear();
            m_batch.reset();
        }

    private:
        std::shared_ptr<BatchT> m_batch;
    };

}
