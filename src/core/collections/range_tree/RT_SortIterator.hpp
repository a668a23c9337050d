// RT_SortIterator<K>: the objects of a query (the filter; every object of the index without one)
// in the order of their keys in one range index, ascending or descending, equal keys by address
// in the sort direction, the objects without a key first or last: they come before the keyed
// ones exactly when the null-first flag equals the ascending flag. The walk reads one range at
// a time in the sort direction and sorts that range's filtered pairs, so memory is one
// block's pairs. A nested sort (a query already sorted by another index) orders each run of
// equal keys, and the null objects as one run, in its own order; run members its index does not
// hold follow the run, by address in the sort direction.
// Stored form (kind 1): the index fields (RT_IndexFields.hpp), u8 ascending, u8 null-first,
// u8 nested, then the nested sort's own form, or u8 has-filter and the filter's FT form (a
// union of nothing for a query that is empty).
// detach() passes to the filter, the nested sort and every inner iterator and lets go of the
// walk; the next use walks the tree as it then stands from the range of the last keyed item
// taken, taking only what follows it in the sort order, so nothing comes twice. Items already
// taken (the current one, a pushed-back one, a run) are kept; null objects still to come are
// read afresh. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_ANDIteratorFactory.hpp>
#include <core/collections/full_text/FT_IndexIterator.hpp>
#include <core/collections/full_text/FT_MemoryIndex.hpp>
#include <core/collections/full_text/FT_ORXIterator.hpp>
#include <core/collections/range_tree/RT_IndexFields.hpp>
#include <core/collections/range_tree/RangeTree.hpp>
#include <core/collections/range_tree/SharedPtrWrapper.hpp>
#include <core/collections/range_tree/SortedIterator.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/sha256.hpp>
#include <core/vspace/mptr.hpp>

namespace hvk
{

    template <typename K> class RT_SortIterator : public SortedIterator
    {
    public:
        using tree_t = RangeTree<K>;
        using filter_t = std::unique_ptr<FT_Iterator<UniqueAddress>>;
        using run_leaf_t = FT_IndexIterator<FT_MemoryIndex<UniqueAddress>, UniqueAddress, std::uint64_t>;

        struct HeapItem
        {
            K m_key;
            UniqueAddress m_address;

            friend bool operator<(const HeapItem &lhs, const HeapItem &rhs)
            {
                return lhs.m_key != rhs.m_key ? lhs.m_key < rhs.m_key : lhs.m_address < rhs.m_address;
            }
        };
        // Orders that put the item to take next last: the smallest (MinCompT) or the greatest.
        struct MinCompT
        {
            bool operator()(const HeapItem &lhs, const HeapItem &rhs) const { return rhs < lhs; }
        };
        struct MaxCompT
        {
            bool operator()(const HeapItem &lhs, const HeapItem &rhs) const { return lhs < rhs; }
        };

        // The filter's objects.
        RT_SortIterator(const mptr &index, SharedPtrWrapper<K> tree, filter_t filter, bool ascending, bool null_first)
            : RT_SortIterator(FT_IteratorBase::nextUID(), index, std::move(tree), true, std::move(filter), ascending,
                              null_first, nullptr)
        {
        }

        // Every object of the index.
        RT_SortIterator(const mptr &index, SharedPtrWrapper<K> tree, bool ascending, bool null_first)
            : RT_SortIterator(FT_IteratorBase::nextUID(), index, std::move(tree), false, nullptr, ascending, null_first,
                              nullptr)
        {
        }

        // The nested sort's objects, its order breaking ties.
        RT_SortIterator(const mptr &index, SharedPtrWrapper<K> tree, std::unique_ptr<SortedIterator> nested,
                        bool ascending, bool null_first)
            : RT_SortIterator(FT_IteratorBase::nextUID(), index, std::move(tree), nested->hasFTQuery(),
                              nested->beginFTQuery(), ascending, null_first, std::move(nested))
        {
        }

        RT_SortIterator(std::uint64_t uid, const mptr &index, SharedPtrWrapper<K> tree, bool has_filter,
                        filter_t filter, bool ascending, bool null_first, std::unique_ptr<SortedIterator> &&nested)
            : SortedIterator(uid), m_index(index), m_tree(std::move(tree)), m_filter(std::move(filter)),
              m_ascending(ascending), m_null_first(null_first), m_has_filter(has_filter), m_nested(std::move(nested))
        {
            if (tree_t *t = m_tree.get()) {
                m_walk = t->beginRange(m_ascending);
            }
            m_ended = m_has_filter && (!m_filter || m_filter->isEnd());
            m_pending_null = nullQuery();
            m_nulls_begun = nullsBefore();
            if (m_walk.isEnd()) {
                m_current_null = std::move(m_pending_null);
                m_nulls_begun = true;
            }
            fetch();
        }

        bool isEnd() override
        {
            attach();
            return !m_current;
        }

        void next(void *out) override
        {
            attach();
            if (out) {
                const UniqueAddress address = m_current->m_address;
                std::memcpy(out, &address, sizeof(address));
            }
            fetch();
        }

        const std::type_info &keyTypeId() const override { return typeid(UniqueAddress); }
        const std::type_info &typeId() const override { return typeid(RT_SortIterator); }
        std::ostream &dump(std::ostream &os) const override { return os << "RT_SortIterator"; }

        // A fresh sort (new uid) of the same objects, without the nested sort; a sort of a query
        // that is empty stays empty.
        std::unique_ptr<FT_IteratorBase> begin() const override
        {
            return std::make_unique<RT_SortIterator>(FT_IteratorBase::nextUID(), m_index, m_tree, m_has_filter,
                                                     beginFTQuery(), m_ascending, m_null_first, nullptr);
        }

        const FT_IteratorBase *find(std::uint64_t uid) const override
        {
            if (uid == getUID()) {
                return this;
            }
            return m_filter ? m_filter->find(uid) : nullptr;
        }

        // A sort has the signature of what it sorts; of the whole index without a filter.
        void getSignature(std::vector<std::uint8_t> &out) const override
        {
            if (m_has_filter && m_filter) {
                m_filter->getSignature(out);
                return;
            }
            std::vector<std::uint8_t> bytes;
            writeIndexFields<K>(bytes, m_index);
            serial::sha256(bytes, out);
        }

        void detach() override
        {
            if (m_detached) {
                return;
            }
            // null objects still to come are read afresh, those that came since included
            m_pending_null.reset();
            for (FT_IteratorBase *inner : {static_cast<FT_IteratorBase *>(m_filter.get()),
                                           static_cast<FT_IteratorBase *>(m_current_null.get()),
                                           static_cast<FT_IteratorBase *>(m_nested.get()),
                                           static_cast<FT_IteratorBase *>(m_run_it.get())}) {
                if (inner) {
                    inner->detach();
                }
            }
            m_keys_done = m_walk.isEnd() && m_block_items.empty();
            m_block_items.clear();
            m_walk = typename tree_t::RangeIterator();
            m_tree.detach();
            m_detached = true;
        }

        double compareToImpl(const FT_IteratorBase &other) const override
        {
            if (other.typeId() != typeId()) {
                return 1.0;
            }
            if (!m_filter) {
                return 0.0;
            }
            const auto &sort = static_cast<const RT_SortIterator &>(other);
            return sort.m_filter ? m_filter->compareTo(*sort.m_filter) : 1.0;
        }

        bool hasFTQuery() const override { return m_has_filter; }
        filter_t beginFTQuery() const override { return m_filter ? m_filter->beginTyped(-1) : nullptr; }

        std::unique_ptr<SortedIterator> beginSorted(filter_t filter) const override
        {
            const bool restricted = filter != nullptr;
            filter_t copy = restricted ? filter->beginTyped(-1) : beginFTQuery();
            return std::make_unique<RT_SortIterator>(getUID(), m_index, m_tree, restricted || m_has_filter,
                                                     std::move(copy), m_ascending, m_null_first,
                                                     m_nested ? m_nested->beginSorted(nullptr) : nullptr);
        }

        std::uint16_t getSerialTypeId() const override { return 1; }

        void serializeImpl(std::vector<std::uint8_t> &out) const override
        {
            writeIndexFields<K>(out, m_index);
            serial::write(out, std::uint8_t(m_ascending ? 1 : 0));
            serial::write(out, std::uint8_t(m_null_first ? 1 : 0));
            serial::write(out, std::uint8_t(m_nested ? 1 : 0));
            if (m_nested) {
                m_nested->serialize(out);
                return;
            }
            serial::write(out, std::uint8_t(m_has_filter ? 1 : 0));
            if (m_filter) {
                m_filter->serialize(out);
            } else if (m_has_filter) {
                // an empty query as the union of nothing, which reads back at its end
                FT_JoinORXIterator<UniqueAddress>({}, -1, true).serialize(out);
            }
        }

        bool isAscending() const { return m_ascending; }
        bool isNullFirst() const { return m_null_first; }

    private:
        // One item of the sorted stream; a null one has no key.
        struct Item
        {
            K m_key;
            UniqueAddress m_address;
            bool m_null;
        };

        bool nullsBefore() const { return m_null_first == m_ascending; }

        // The null objects that pass the filter, greatest address first; null when none.
        filter_t nullQuery() const
        {
            tree_t *tree = m_tree.get();
            if (!tree || m_ended) {
                return nullptr;
            }
            auto null_block = tree->getNullBlock();
            if (!null_block) {
                return nullptr;
            }
            FT_ANDIteratorFactory<UniqueAddress, false> join;
            if (m_has_filter) {
                join.add(m_filter->beginTyped(-1));
            }
            join.add(null_block->makeIterator());
            filter_t query = join.release(-1);
            return query && !query->isEnd() ? std::move(query) : nullptr;
        }

        // The filtered pairs of the walk's range, sorted with the next to take last; after a
        // detach only those that follow the last item taken.
        void fillBlockItems()
        {
            auto &block = *m_walk;
            const auto keep = [this](const HeapItem &item) {
                return !m_resume || (m_ascending ? *m_resume < item : item < *m_resume);
            };
            if (!m_has_filter) {
                for (auto it = std::as_const(block).begin(); !it.isEnd(); ++it) {
                    const BlockItemT<K> pair = *it;
                    const HeapItem item{pair.m_key, pair.m_address};
                    if (keep(item)) {
                        m_block_items.push_back(item);
                    }
                }
            } else {
                FT_ANDIteratorFactory<UniqueAddress, false> join;
                join.add(m_filter->beginTyped(-1));
                auto leaf = block.makeIterator();
                const std::uint64_t uid = leaf->getUID();
                join.add(std::move(leaf));
                if (auto joined = join.release(-1)) {
                    const auto *inner = static_cast<const RT_BlockIterator<K> *>(joined->find(uid));
                    for (; !joined->isEnd(); joined->next(nullptr)) {
                        const BlockItemT<K> pair = inner->getItem();
                        const HeapItem item{pair.m_key, pair.m_address};
                        if (keep(item)) {
                            m_block_items.push_back(item);
                        }
                    }
                }
            }
            m_resume.reset();
            // one sort beats as many heap pops by far, and yields the same order
            if (m_ascending) {
                std::sort(m_block_items.begin(), m_block_items.end(), MinCompT());
            } else {
                std::sort(m_block_items.begin(), m_block_items.end(), MaxCompT());
            }
        }

        std::optional<Item> tryNextSorted()
        {
            if (m_pushed) {
                const Item item = *m_pushed;
                m_pushed.reset();
                return item;
            }
            if (nullsBefore() && m_pending_null) {
                m_current_null = std::move(m_pending_null);
            }
            while (m_block_items.empty()) {
                if (m_current_null) {
                    const UniqueAddress address = m_current_null->getKey();
                    --*m_current_null;
                    if (m_current_null->isEnd()) {
                        m_current_null.reset();
                    }
                    return Item{K{}, address, true};
                }
                if (m_walk.isEnd()) {
                    if (nullsBefore() || !m_pending_null) {
                        return std::nullopt;
                    }
                    m_current_null = std::move(m_pending_null);
                    m_nulls_begun = true;
                    continue;
                }
                fillBlockItems();
                m_walk.next();
            }
            const HeapItem top = m_block_items.back();
            m_block_items.pop_back();
            m_last_taken = top;
            return Item{top.m_key, top.m_address, false};
        }

        void fetch()
        {
            if (!m_nested) {
                m_current = m_ended ? std::nullopt : tryNextSorted();
                return;
            }
            while (!m_ended) {
                if (!m_run.empty()) {
                    if (nextOfRun()) {
                        return;
                    }
                    continue;
                }
                const std::optional<Item> item = tryNextSorted();
                if (!item) {
                    break;
                }
                if (item->m_null) {
                    // every null object that passes the filter, once, inside the run
                    m_current_null.reset();
                    for (filter_t nulls = nullQuery(); nulls && !nulls->isEnd(); --*nulls) {
                        m_run.push_back(nulls->getKey());
                    }
                    std::reverse(m_run.begin(), m_run.end());
                    startRun(K{}, true);
                    continue;
                }
                std::optional<Item> following = tryNextSorted();
                if (following && !following->m_null && following->m_key == item->m_key) {
                    m_run = {item->m_address, following->m_address};
                    for (;;) {
                        following = tryNextSorted();
                        if (!following || following->m_null || following->m_key != item->m_key) {
                            break;
                        }
                        m_run.push_back(following->m_address);
                    }
                    m_pushed = following;
                    std::sort(m_run.begin(), m_run.end());
                    startRun(item->m_key, false);
                    continue;
                }
                m_pushed = following;
                m_current = item;
                return;
            }
            m_current.reset();
        }

        // The run's members (ascending addresses) in the nested order.
        void startRun(K key, bool null_run)
        {
            m_run_key = key;
            m_null_run = null_run;
            m_run_yielded.assign(m_run.size(), false);
            m_run_left = 0;
            if (m_run.empty()) {
                endRun();
                return;
            }
            m_run_it = m_nested->beginSorted(std::make_unique<run_leaf_t>(
                FT_MemoryIndex<UniqueAddress>{m_run.data(), m_run.data() + m_run.size()}, -1));
        }

        // The run's next member: in the nested order, then those the nested sort's index lacks,
        // by address in the sort direction. False when the run is through (it is then ended).
        bool nextOfRun()
        {
            if (m_run_it && !m_run_it->isEnd()) {
                UniqueAddress address;
                m_run_it->next(&address);
                const auto at = std::lower_bound(m_run.begin(), m_run.end(), address);
                if (at != m_run.end() && *at == address) {
                    m_run_yielded[static_cast<std::size_t>(at - m_run.begin())] = true;
                }
                m_current = Item{m_run_key, address, m_null_run};
                return true;
            }
            m_run_it.reset();
            while (m_run_left < m_run.size()) {
                const std::size_t at = m_ascending ? m_run_left : m_run.size() - 1 - m_run_left;
                ++m_run_left;
                if (!m_run_yielded[at]) {
                    m_current = Item{m_run_key, m_run[at], m_null_run};
                    return true;
                }
            }
            endRun();
            return false;
        }

        void endRun()
        {
            m_run_it.reset();
            m_run.clear();
            if (m_null_run && !nullsBefore()) {
                m_ended = true;
            }
        }

        // After a detach: the walk again over the tree as it stands, from the range of the last
        // keyed item taken, in the sort direction.
        void attach()
        {
            if (!m_detached) {
                return;
            }
            m_detached = false;
            if (!m_nulls_begun) {
                m_pending_null = nullQuery();
            }
            tree_t *tree = m_tree.get();
            if (m_keys_done || !tree || tree->getBlockIndex().empty()) {
                return;
            }
            if (!m_last_taken) {
                m_walk = tree->beginRange(m_ascending);
                return;
            }
            m_walk = tree->getExistingRange(BlockItemT<K>{m_last_taken->m_key, m_last_taken->m_address}, m_ascending);
            m_resume = m_last_taken;
        }

        const mptr m_index;
        const SharedPtrWrapper<K> m_tree;
        typename tree_t::RangeIterator m_walk;
        filter_t m_filter;
        const bool m_ascending;
        const bool m_null_first;
        const bool m_has_filter;
        filter_t m_pending_null;
        std::unique_ptr<SortedIterator> m_nested;
        std::unique_ptr<SortedIterator> m_run_it;
        bool m_null_run = false;
        // the walk's last range's pairs still to come, the next one last
        std::vector<HeapItem> m_block_items;
        filter_t m_current_null;
        // the current run, ascending, which members the nested sort yielded, and how many of the
        // rest were looked at
        std::vector<UniqueAddress> m_run;
        std::vector<bool> m_run_yielded;
        std::size_t m_run_left = 0;
        K m_run_key{};
        std::optional<Item> m_current;
        std::optional<Item> m_pushed;
        bool m_ended = false;
        std::optional<HeapItem> m_last_taken;
        std::optional<HeapItem> m_resume;
        bool m_keys_done = false;
        // the null objects are being handed out, or are through
        bool m_nulls_begun = false;
        bool m_detached = false;
    };

}
