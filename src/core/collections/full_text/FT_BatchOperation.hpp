// The batched changes of an inverted index (FT_BaseIndex::BatchOperation and its parts): every
// filing of an object under a key and every removal is collected in memory first and written
// by a flush, with one bulk insert or bulk erase per posting list.
//
// An object is named by a designator (value, pointer to value): a non-zero value is its
// identity; a zero value with a pointer names an object still without one, read through the
// pointer at flush time (the pointer stays valid until the pairs are flushed or cleared).
// FT_TagValueBuffer: the pending pairs of one direction: known pairs (key, value), deferred
// pairs (key, pointer) in pair logs (FT_PairLog: appended in order until a removal looks one
// up, a flat set from then on), and reverted values, whose pairs are ignored and dropped. A pair
// is pending once however often it is filed (a key with the passive marker and without it are
// one key): the flush deduplicates what the logs repeat.
// FT_TagValueList: the pairs of a buffer for one flush, consuming it; deferred pairs whose
// object still has no identity stay in the buffer.
// FT_BatchOperation: the additions and removals of one index. A change first cancels the same
// pending change of the other direction, so a change undone before the flush costs nothing.
// flush writes the additions, then the removals: the pairs sorted and deduplicated, grouped by
// key; additions make sure of every group's entry with one bulk insert and one forward walk,
// then one bulk insert per list; removals find each group's entry and make one bulk erase per
// list. An entry's packed address is rewritten when its list's changed; an entry whose small
// list (forms 1-4) became empty is erased. The entry's stored key decides whether its filings
// are passive (no per-object callbacks), in both phases. The callbacks learn of each change
// once it is applied and stored (the lists only note them). A flush that fails (a callback or
// the storage throws) puts the pairs of the failing and later groups back, so the next flush
// applies them (re-applying is idempotent), and keeps the notes of changes applied but not
// yet told, which the next flush tells first; so each change is told once.
// FT_BatchOperationBuilder: the owner's handle on one batch operation.
// Concurrency: every operation of a batch operation holds its recursive mutex; a flush holds
// the index's batch lock exclusively, then the mutex, calling the callbacks with both held (a
// callback may change other batch operations of the same index). The index must outlive its
// batch operations; its leaves must be detached while a flush runs.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <core/collections/full_text/ConverterIteratorAdapter.hpp>
#include <core/collections/full_text/FT_IndexKeyTraits.hpp>
#include <core/collections/full_text/FT_KeyTraits.hpp>
#include <core/collections/full_text/FT_PairLog.hpp>
#include <core/collections/full_text/FT_ValueSort.hpp>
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

        // Makes the pair pending (a pair pending already stays pending once).
        void append(const KeyT &key, const designator_t &object)
        {
            if (isKnown(object)) {
                m_known.insert({key, object.first});
            } else {
                m_deferred.insert({key, object.second});
            }
        }

        // Removes the pair; true when it was pending.
        bool remove(const KeyT &key, const designator_t &object)
        {
            if (isKnown(object)) {
                return m_known.erase({key, object.first});
            }
            return m_deferred.erase({key, object.second});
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
            bool empty = true;
            m_known.forEach([&](const auto &pair) { empty = empty && isReverted(pair.second); });
            m_deferred.forEach([&](const auto &pair) {
                const ValueT value = *pair.second;
                empty = empty && keyValue(value) != 0 && isReverted(value);
            });
            return empty;
        }

        bool hasPairs() const { return !m_known.empty() || !m_deferred.empty(); }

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

        // The savepoint of the pending pairs (FT_PairLog).
        void beginSave()
        {
            m_known.beginSave();
            m_deferred.beginSave();
        }
        void releaseSave()
        {
            m_known.releaseSave();
            m_deferred.releaseSave();
        }
        void undoSave()
        {
            m_known.undoSave();
            m_deferred.undoSave();
        }

    private:
        friend class FT_TagValueList<KeyT, ValueT>;

        // Pairs hash as the key's normalised words XOR the value (or the pointer's bits) and are
        // equal when their keys and seconds are.
        template <typename Second> struct PairTraits
        {
            using Slot = FT_KeyPair<KeyT, Second>;

            static std::uint64_t hash(const Slot &pair)
            {
                if constexpr (std::is_pointer_v<Second>) {
                    return key_traits::words(pair.first) ^ reinterpret_cast<std::uintptr_t>(pair.second);
                } else {
                    return key_traits::words(pair.first) ^ keyValue(pair.second);
                }
            }
            static bool equal(const Slot &a, const Slot &b)
            {
                return key_traits::equal(a.first, b.first) && a.second == b.second;
            }
        };

        static bool isKnown(const designator_t &object) { return keyValue(object.first) != 0; }
        bool isReverted(ValueT value) const { return !m_reverted.empty() && m_reverted.count(keyValue(value)) > 0; }

        FT_PairLog<KeyT, ValueT, PairTraits<ValueT>> m_known;
        FT_PairLog<KeyT, const ValueT *, PairTraits<const ValueT *>> m_deferred;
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
            buffer.m_known.forEach([&](const auto &pair) {
                if (!buffer.isReverted(pair.second)) {
                    m_pairs.emplace_back(pair.first, pair.second);
                }
            });
            buffer.m_deferred.forEach([&](const auto &pair) {
                const ValueT value = *pair.second;
                if (keyValue(value) != 0 && !buffer.isReverted(value)) {
                    m_pairs.emplace_back(pair.first, value);
                }
            });
            buffer.m_known.clear();
            buffer.m_reverted.clear();
            buffer.m_deferred.eraseIf([](const auto &pair) { return keyValue(*pair.second) != 0; });
        }

        std::vector<pair_t> &pairs() { return m_pairs; }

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

        // Whether any addition (removal) is pending, reverted ones included; in constant time.
        bool hasPending(bool removals) const
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            return (removals ? m_removals : m_additions).hasPairs();
        }

        // Also false while notices of a failed flush wait to be delivered.
        bool empty() const
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            return m_notices.empty() && m_additions.empty() && m_removals.empty();
        }

        bool assureEmpty()
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            return m_notices.empty() && m_additions.assureEmpty() && m_removals.assureEmpty();
        }

        // A savepoint of the pending changes: from beginSave on, undoSave takes back every
        // change since (a cancelled change pending again), releaseSave keeps them; a flush or
        // clear ends it.
        void beginSave()
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            m_additions.beginSave();
            m_removals.beginSave();
        }
        void releaseSave()
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            m_additions.releaseSave();
            m_removals.releaseSave();
        }
        void undoSave()
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            m_additions.undoSave();
            m_removals.undoSave();
        }

        // Drops every pending change, and the notices of a failed flush.
        void clear()
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            m_additions.clear();
            m_removals.clear();
            m_notices.clear();
        }

        // Applies every pending change: additions, then removals. The callbacks (each may be
        // null) learn each value newly filed (not under a passive key), each value removed
        // (not from a passive key), each key given an entry and each key whose entry went;
        // each is told once a change is applied and stored. When a flush fails (a callback or
        // the storage throws), the changes not applied stay pending and the changes applied but
        // not yet told are told first by the next flush.
        void flush(const ValueCallback *value_added, const ValueCallback *value_removed, const KeyCallback *key_added,
                   const KeyCallback *key_removed)
        {
            progressive_mutex::scoped_lock batch(m_index.getBatchLock());
            batch.uniqueLock();
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            const Callbacks callbacks{value_added, value_removed, key_added, key_removed};
            m_additions.releaseSave();
            m_removals.releaseSave();
            tell(callbacks);
            list_t additions(m_additions);
            addAll(additions.pairs(), callbacks);
            list_t removals(m_removals);
            removeAll(removals.pairs(), callbacks);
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
        using list_type = typename IndexT::list_type;
        using entry_iterator = typename IndexT::iterator;

        struct Callbacks
        {
            const ValueCallback *m_value_added;
            const ValueCallback *m_value_removed;
            const KeyCallback *m_key_added;
            const KeyCallback *m_key_removed;
        };

        // A change applied and stored, to be told to its callback.
        struct Notice
        {
            enum class Kind : std::uint8_t
            {
                VALUE_ADDED,
                VALUE_REMOVED,
                KEY_ADDED,
                KEY_REMOVED,
            };

            Kind m_kind;
            value_t m_value{};
            std::optional<key_t> m_key;
            // a key change a failed operation may not have stored: told only when the index
            // shows it
            bool m_verify = false;
        };

        // Tells the waiting notices in order; one whose callback throws, and those after it,
        // keep waiting.
        void tell(const Callbacks &callbacks)
        {
            std::size_t told = 0;
            try {
                for (; told < m_notices.size(); ++told) {
                    const Notice &notice = m_notices[told];
                    if (notice.m_verify && hasEntry(*notice.m_key) != (notice.m_kind == Notice::Kind::KEY_ADDED)) {
                        continue;
                    }
                    switch (notice.m_kind) {
                    case Notice::Kind::VALUE_ADDED:
                        call(callbacks.m_value_added, notice.m_value);
                        break;
                    case Notice::Kind::VALUE_REMOVED:
                        call(callbacks.m_value_removed, notice.m_value);
                        break;
                    case Notice::Kind::KEY_ADDED:
                        call(callbacks.m_key_added, *notice.m_key);
                        break;
                    case Notice::Kind::KEY_REMOVED:
                        call(callbacks.m_key_removed, *notice.m_key);
                        break;
                    }
                }
            } catch (...) {
                m_notices.erase(m_notices.begin(), m_notices.begin() + static_cast<std::ptrdiff_t>(told));
                throw;
            }
            m_notices.clear();
        }

        bool hasEntry(const key_t &key) const
        {
            typename IndexT::entry_type entry(key, Address(0));
            return m_index.findOne(entry);
        }

        template <typename F, typename Arg> static void call(const F *callback, const Arg &arg)
        {
            if (callback) {
                (*callback)(arg);
            }
        }

        // Sorts by key, then value, drops repeated pairs and returns where each key's group
        // starts. Linear passes but for the sorts of the keys and of each key's values: the
        // pairs are grouped by key through a hash table of the keys met, the values scattered
        // group by group in key order, and each group's values sorted, deduplicated and written
        // back beside the key of the group's pair with the least value: what a marker says is
        // read from a group's first pair only.
        static std::vector<pair_iterator> groupsOf(pairs_t &pairs)
        {
            if (pairs.empty()) {
                return {};
            }
            // per group: the first pair met (its key matched in the table), the pair with the
            // least value and the size
            std::vector<pair_t> firsts;
            std::vector<pair_t> leasts;
            std::vector<std::uint32_t> sizes;
            std::vector<std::uint32_t> group_of(pairs.size());
            // open addressing over group numbers + 1 (0: free), at most half full
            std::vector<std::uint32_t> table(64);
            const auto slotOf = [&table](const key_t &key) {
                return static_cast<std::size_t>((key_traits::words(key) * 0x9E3779B97F4A7C15ull) >> 32) &
                       (table.size() - 1);
            };
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                const pair_t &pair = pairs[i];
                std::size_t slot = slotOf(pair.first);
                while (table[slot] != 0 && !key_traits::equal(firsts[table[slot] - 1].first, pair.first)) {
                    slot = (slot + 1) & (table.size() - 1);
                }
                std::uint32_t group = table[slot] - 1;
                if (table[slot] == 0) {
                    firsts.push_back(pair);
                    leasts.push_back(pair);
                    sizes.push_back(0);
                    group = static_cast<std::uint32_t>(firsts.size() - 1);
                    table[slot] = group + 1;
                    if (2 * firsts.size() > table.size()) {
                        table.assign(2 * table.size(), 0);
                        for (std::uint32_t g = 0; g < firsts.size(); ++g) {
                            std::size_t at = slotOf(firsts[g].first);
                            while (table[at] != 0) {
                                at = (at + 1) & (table.size() - 1);
                            }
                            table[at] = g + 1;
                        }
                    }
                }
                group_of[i] = group;
                ++sizes[group];
                if (keyValue(pair.second) < keyValue(leasts[group].second)) {
                    leasts[group] = pair;
                }
            }
            std::vector<std::uint32_t> order(firsts.size());
            for (std::uint32_t g = 0; g < order.size(); ++g) {
                order[g] = g;
            }
            std::sort(order.begin(), order.end(), [&firsts](std::uint32_t a, std::uint32_t b) {
                return key_traits::less(firsts[a].first, firsts[b].first);
            });
            // each group's place among the scattered values
            std::vector<std::size_t> next(firsts.size());
            std::size_t at = 0;
            for (const std::uint32_t g : order) {
                next[g] = at;
                at += sizes[g];
            }
            std::vector<std::uint64_t> scattered(pairs.size());
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                scattered[next[group_of[i]]++] = keyValue(pairs[i].second);
            }
            // all the space the write-back needs, taken before it overwrites the pairs, which it
            // does in place and in order without allocating
            const std::uint32_t largest = *std::max_element(sizes.cbegin(), sizes.cend());
            std::vector<std::uint64_t> values;
            values.reserve(largest);
            std::vector<std::uint64_t> room;
            room.reserve(largest);
            std::vector<pair_iterator> groups;
            groups.reserve(order.size());
            std::size_t out = 0;
            auto from = scattered.cbegin();
            for (const std::uint32_t g : order) {
                values.assign(from, from + sizes[g]);
                from += sizes[g];
                ft_sort::sortValues(values, room);
                const key_t key = leasts[g].first;
                groups.push_back(pairs.cbegin() + static_cast<std::ptrdiff_t>(out));
                for (std::size_t v = 0; v < values.size(); ++v) {
                    if (v == 0 || values[v] != values[v - 1]) {
                        pairs[out++] = pair_t(key, std::bit_cast<value_t>(values[v]));
                    }
                }
            }
            pairs.erase(pairs.cbegin() + static_cast<std::ptrdiff_t>(out), pairs.cend());
            return groups;
        }

        // Runs apply; when it throws, the pairs from `from` on go back into the buffer.
        template <typename Apply> void guarded(buffer_t &buffer, pair_iterator from, pair_iterator end, Apply &&apply)
        {
            try {
                apply();
            } catch (...) {
                for (; from != end; ++from) {
                    buffer.append(from->first, designator_t(from->second, nullptr));
                }
                throw;
            }
        }

        // Rewrites the entry when the list's packed address changed, and forgets the list's old
        // cache entry. The removal phase erases an entry whose list is empty (also one that a
        // failed flush left holding 0), noting the key; the entry holds 0 before the erase, so
        // that one a failed erase leaves names no storage the list has freed.
        // Requires: the entry made writable (modifyItem) before the list changed.
        void storeList(entry_iterator &entry, Address before, const list_type &list, bool removing)
        {
            const Address after = m_index.packedAddressOf(list);
            const bool emptied = removing && after.m_value == 0;
            if (after == before && !emptied) {
                return;
            }
            m_index.forgetList(before);
            m_index.storePacked(entry, after);
            if (!emptied) {
                return;
            }
            const key_t stored = (*entry).m_key;
            try {
                m_index.erase(entry);
            } catch (...) {
                m_notices.push_back({Notice::Kind::KEY_REMOVED, value_t{}, stored, true});
                throw;
            }
            m_notices.push_back({Notice::Kind::KEY_REMOVED, value_t{}, stored});
        }

        // One bulk operation on a group's list, its changes noted. Then the entry follows the
        // list, also when the operation failed, so that it never names storage the list has
        // freed: the entry is made writable first, so that rewriting it cannot fail once the
        // list changed. Of a failed operation's notes only those of changes the list holds are
        // kept.
        template <typename Bulk>
        void applyToList(entry_iterator &entry, list_type &list, bool removing, Bulk &&bulk)
        {
            const Address before = m_index.packedAddressOf(list);
            entry.modifyItem();
            const std::size_t mark = m_notices.size();
            try {
                bulk();
            } catch (...) {
                const auto held = std::remove_if(m_notices.begin() + static_cast<std::ptrdiff_t>(mark), m_notices.end(),
                                                 [&](const Notice &notice) {
                                                     return list.findExisting(notice.m_value) == removing;
                                                 });
                m_notices.erase(held, m_notices.end());
                try {
                    storeList(entry, before, list, removing);
                } catch (...) {
                    // the bulk operation's failure is the one to report
                }
                throw;
            }
            storeList(entry, before, list, removing);
        }

        // A callback that notes each value it is given.
        ValueCallback noting(typename Notice::Kind kind)
        {
            return [this, kind](value_t value) { m_notices.push_back({kind, value, std::nullopt}); };
        }

        void addAll(pairs_t &pairs, const Callbacks &callbacks)
        {
            if (pairs.empty()) {
                return;
            }
            const std::vector<pair_iterator> starts = groupsOf(pairs);
            using Keys = ConverterIteratorAdapter<typename std::vector<pair_iterator>::const_iterator, GetIteratorPairFirst>;
            std::vector<entry_iterator> entries;
            guarded(m_additions, pairs.cbegin(), pairs.cend(), [&] {
                const KeyCallback note_key = [this](key_t key) {
                    m_notices.push_back({Notice::Kind::KEY_ADDED, value_t{}, key});
                };
                const std::size_t mark = m_notices.size();
                try {
                    entries = m_index.bulkGetInvertedLists(Keys(starts.cbegin()), Keys(starts.cend()),
                                                           callbacks.m_key_added ? &note_key : nullptr);
                } catch (...) {
                    // the bulk insert tells of an entry before storing it
                    for (std::size_t n = mark; n < m_notices.size(); ++n) {
                        m_notices[n].m_verify = true;
                    }
                    throw;
                }
            });
            guarded(m_additions, pairs.cbegin(), pairs.cend(), [&] { tell(callbacks); });
            const ValueCallback note_added = noting(Notice::Kind::VALUE_ADDED);
            for (std::size_t g = 0; g < starts.size(); ++g) {
                const pair_iterator first = starts[g];
                const pair_iterator last = g + 1 < starts.size() ? starts[g + 1] : pairs.cend();
                auto &entry = entries[g];
                guarded(m_additions, first, pairs.cend(), [&] {
                    const auto list = m_index.getInvertedList(entry);
                    const bool counted = callbacks.m_value_added && !key_traits::isPassive((*entry).m_key);
                    applyToList(entry, *list, false, [&] {
                        list->bulkInsertUnique(Values(first), Values(last), counted ? &note_added : nullptr);
                    });
                });
                guarded(m_additions, last, pairs.cend(), [&] { tell(callbacks); });
            }
        }

        void removeAll(pairs_t &pairs, const Callbacks &callbacks)
        {
            if (pairs.empty()) {
                return;
            }
            const std::vector<pair_iterator> starts = groupsOf(pairs);
            const ValueCallback note_removed = noting(Notice::Kind::VALUE_REMOVED);
            for (std::size_t g = 0; g < starts.size(); ++g) {
                const pair_iterator first = starts[g];
                const pair_iterator last = g + 1 < starts.size() ? starts[g + 1] : pairs.cend();
                guarded(m_removals, first, pairs.cend(), [&] {
                    auto entry = m_index.find(first->first);
                    if (entry == m_index.end()) {
                        return;
                    }
                    const auto list = m_index.getInvertedList(entry);
                    const bool counted = callbacks.m_value_removed && !key_traits::isPassive((*entry).m_key);
                    applyToList(entry, *list, true, [&] {
                        list->bulkErase(Values(first), Values(last), counted ? &note_removed : nullptr);
                    });
                });
                guarded(m_removals, last, pairs.cend(), [&] { tell(callbacks); });
            }
        }

        mutable std::recursive_mutex m_mutex;
        IndexT &m_index;
        buffer_t m_additions;
        buffer_t m_removals;
        // Changes applied and stored but not yet told (a callback threw).
        std::vector<Notice> m_notices;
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
