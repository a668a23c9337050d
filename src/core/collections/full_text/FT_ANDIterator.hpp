// FT_JoinANDIterator<KeyT, UniqueKeys, KeyStorageT>: the intersection node of a query tree. It
// owns two or more children of one key type and yields, in its own direction, every key that
// all of them hold, by a leapfrog join: the front child leads, the others are joined to its
// key, a child that overshoots becomes the front. Dense children are so moved only by joins.
// In unique mode a common key comes once; otherwise 1 + sum(d_i - 1) times, d_i being its run
// length in child i. operator++, operator-- and next all advance in the AND's direction.
// IteratorGroup keeps the children: an owning list in construction order (never reordered)
// and a vector of plain pointers in join order (item 0 is the front).
// Invariant while positioned: every child stands on the join key. A detached AND resumes, on
// its next use, on its saved key or the next common key; one detached at its end stays ended.
// Const operations (peek, find, dump, beginTyped, isNextKeyDuplicated) may re-attach, and peek
// reorders the items, so the position state is mutable. Stepping allocates nothing for scalar
// keys. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_Children.hpp>
#include <core/collections/full_text/FT_Iterator.hpp>
#include <core/collections/full_text/FT_IteratorReader.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/sha256.hpp>
#include <core/serialization/type_id.hpp>

namespace hvk
{

    template <typename KeyT, typename KeyStorageT = KeyT> class IteratorGroup
    {
    public:
        using iterator_t = FT_Iterator<KeyT, KeyStorageT>;
        using list_t = std::list<std::unique_ptr<iterator_t>>;

        // A non-owning handle on one child.
        class GroupItem
        {
        public:
            explicit GroupItem(iterator_t *it) : m_it(it) {}

            iterator_t &operator*() const { return *m_it; }
            iterator_t *operator->() const { return m_it; }

            // One step in the direction; false when the child is then at its end, else its
            // key is copied to key (when given).
            bool nextKey(int direction, KeyStorageT *key) const
            {
                step(direction);
                if (m_it->isEnd()) {
                    return false;
                }
                if (key) {
                    m_it->getKey(*key);
                }
                return true;
            }

            // Steps past every further occurrence of the current key, as nextKey.
            bool nextUniqueKey(int direction, KeyStorageT *key) const
            {
                KeyStorageT current = key ? *key : KeyStorageT{};
                m_it->getKey(current);
                for (;;) {
                    step(direction);
                    if (m_it->isEnd()) {
                        return false;
                    }
                    if (m_it->swapKey(current)) {
                        if (key) {
                            *key = current;
                        }
                        return true;
                    }
                }
            }

        private:
            void step(int direction) const
            {
                if (direction >= 0) {
                    ++(*m_it);
                } else {
                    --(*m_it);
                }
            }

            iterator_t *m_it;
        };

        using items_t = std::vector<GroupItem>;

        explicit IteratorGroup(list_t &&children) : m_children(std::move(children))
        {
            m_items.reserve(m_children.size());
            for (const auto &child : m_children) {
                m_items.emplace_back(child.get());
            }
        }

        IteratorGroup(std::unique_ptr<iterator_t> &&first, std::unique_ptr<iterator_t> &&second)
        {
            m_children.push_back(std::move(first));
            m_children.push_back(std::move(second));
            m_items = {GroupItem(m_children.front().get()), GroupItem(m_children.back().get())};
        }

        IteratorGroup(const IteratorGroup &) = delete;
        IteratorGroup &operator=(const IteratorGroup &) = delete;

        // The items first, then the children in list order.
        ~IteratorGroup()
        {
            m_items.clear();
            m_items.shrink_to_fit();
            while (!m_children.empty()) {
                m_children.pop_front();
            }
        }

        typename items_t::iterator begin() { return m_items.begin(); }
        typename items_t::iterator end() { return m_items.end(); }
        typename items_t::const_iterator begin() const { return m_items.begin(); }
        typename items_t::const_iterator end() const { return m_items.end(); }
        std::size_t size() const { return m_items.size(); }
        bool empty() const { return m_items.empty(); }
        const GroupItem &front() const { return m_items.front(); }

        // Exchanges the item with the front; returns the front, so that a loop that steps on
        // from it resumes at item 1.
        typename items_t::iterator swapFront(typename items_t::iterator item)
        {
            std::swap(*item, m_items.front());
            return m_items.begin();
        }

    private:
        list_t m_children;
        items_t m_items;
    };

    template <typename KeyT, bool UniqueKeys, typename KeyStorageT = KeyT>
    class FT_JoinANDIterator : public FT_Iterator<KeyT, KeyStorageT>
    {
    public:
        using base_t = FT_Iterator<KeyT, KeyStorageT>;
        using self_t = FT_JoinANDIterator<KeyT, UniqueKeys, KeyStorageT>;
        using traits_t = typename base_t::traits_t;
        using group_t = IteratorGroup<KeyT, KeyStorageT>;
        using list_t = typename group_t::list_t;

        // Positioned at once unless defer_init: then it waits, on no key, for a join.
        FT_JoinANDIterator(list_t &&children, int direction, bool defer_init = false)
            : FT_JoinANDIterator(FT_IteratorBase::nextUID(), std::move(children), direction, defer_init)
        {
        }

        FT_JoinANDIterator(std::uint64_t uid, list_t &&children, int direction, bool defer_init = false)
            : base_t(uid), m_direction(direction), m_group(std::move(children))
        {
            if (!defer_init) {
                position();
            }
        }

        FT_JoinANDIterator(std::unique_ptr<base_t> &&first, std::unique_ptr<base_t> &&second, int direction,
                           bool defer_init = false)
            : m_direction(direction), m_group(std::move(first), std::move(second))
        {
            if (!defer_init) {
                position();
            }
        }

        bool isEnd() override
        {
            assureAttached();
            return m_end;
        }

        void next(void *out) override
        {
            assureAttached();
            if (out) {
                traits_t::writeKey(out, traits_t::get(m_join_key));
            }
            step();
        }

        const std::type_info &typeId() const override { return typeid(self_t); }

        std::ostream &dump(std::ostream &os) const override
        {
            assureAttached();
            os << "AND@" << static_cast<const void *>(this) << "[";
            return ft_children::dump(os, m_group.begin(), m_group.end()) << "]";
        }

        const FT_IteratorBase *find(std::uint64_t uid) const override
        {
            assureAttached();
            return uid == this->getUID() ? this : ft_children::find(m_group.begin(), m_group.end(), uid);
        }

        // SHA-256 of the children's signatures sorted: the order of the children does not count.
        void getSignature(std::vector<std::uint8_t> &out) const override
        {
            std::vector<std::uint8_t> signatures;
            for (const auto &item : m_group) {
                item->getSignature(signatures);
            }
            FT_IteratorBase::sortSignatures(signatures);
            serial::sha256(signatures, out);
        }

        void detach() override
        {
            if (m_detached) {
                return;
            }
            m_saved_key = m_end ? std::nullopt : std::optional<KeyStorageT>(m_join_key);
            for (const auto &item : m_group) {
                item->detach();
            }
            m_detached = true;
        }

        // Another AND of this class: compareTo; an AND of one child measures as that child.
        double compareToImpl(const FT_IteratorBase &other) const override
        {
            if (other.typeId() == typeid(self_t)) {
                return compareTo(static_cast<const self_t &>(other));
            }
            if (m_group.size() == 1) {
                return m_group.front()->compareTo(other);
            }
            return 1.0;
        }

        using FT_IteratorBase::compareTo;

        // 1.0 for other child counts; else the mean distance of the children matched greedily
        // (each own child in item order takes the nearest remaining child of the other AND).
        double compareTo(const self_t &other) const
        {
            if (m_group.size() != other.m_group.size()) {
                return 1.0;
            }
            if (m_group.empty()) {
                return 0.0;
            }
            return ft_children::matchDistance(m_group.begin(), m_group.end(), other.m_group.begin(), other.m_group.end());
        }

        using base_t::getKey;

        KeyT getKey() override
        {
            assureAttached();
            return traits_t::get(m_join_key);
        }

        void operator++() override
        {
            assureAttached();
            step();
        }

        // Advances in the AND's direction, as operator++.
        void operator--() override
        {
            assureAttached();
            step();
        }

        // Only the front is joined in the given direction, the others in the AND's own. An
        // ended AND stays ended.
        bool join(KeyT key, int direction) override
        {
            assureAttached();
            if (m_group.empty() || !m_group.front()->join(key, direction)) {
                m_end = true;
                return false;
            }
            m_group.front()->getKey(m_join_key);
            joinAll();
            return !m_end;
        }

        // Each child in item order to its first key >= key, while they land on the key itself.
        void joinBound(KeyT key) override
        {
            assureAttached();
            for (const auto &item : m_group) {
                item->joinBound(key);
                item->getKey(m_join_key);
                if (!traits_t::equal(m_join_key, key)) {
                    break;
                }
            }
        }

        // The key the AND would stand on; moves no child but reorders the items.
        std::pair<KeyT, bool> peek(KeyT key) const override
        {
            assureAttached();
            KeyT probe = key;
            for (auto item = m_group.begin(); item != m_group.end(); ++item) {
                const auto [found, ok] = (*item)->peek(probe);
                if (!ok) {
                    return {KeyT{}, false};
                }
                if (traits_t::less(found, probe, m_join_key)) {
                    item = m_group.swapFront(item);
                    probe = found;
                }
            }
            return {probe, !m_group.empty()};
        }

        bool isNextKeyDuplicated() const override
        {
            assureAttached();
            if constexpr (UniqueKeys) {
                return false;
            } else {
                return std::any_of(m_group.begin(), m_group.end(),
                                   [](const auto &item) { return item->isNextKeyDuplicated(); });
            }
        }

        // Copies the children in the current join order; the copy keeps the uid.
        std::unique_ptr<base_t> beginTyped(int direction) const override
        {
            assureAttached();
            list_t copies;
            for (const auto &item : m_group) {
                copies.push_back(item->beginTyped(direction));
            }
            return std::make_unique<self_t>(this->getUID(), std::move(copies), direction, false);
        }

        // Children after the first that refuses are not limited.
        bool limitBy(KeyT key) override
        {
            assureAttached();
            for (const auto &item : m_group) {
                if (!item->limitBy(key)) {
                    m_end = true;
                    return false;
                }
            }
            return true;
        }

        void scanQueryTree(const typename base_t::visitor_t &visit, int depth = 0) const override
        {
            visit(this, depth);
            ft_children::scan(m_group.begin(), m_group.end(), visit, depth + 1);
        }

        std::size_t getDepth() const override { return ft_children::depthAbove(m_group.begin(), m_group.end()); }

        // Ends the AND; the children are not stopped.
        void stop() override
        {
            assureAttached();
            m_end = true;
        }

        bool findBy(const typename base_t::predicate_t &pred) const override
        {
            return pred(*this) && ft_children::findBy(m_group.begin(), m_group.end(), pred);
        }

        // fn dealt with the AND (first flag): done. Otherwise the children are offered fn; one
        // that no longer stands on a key (second flag false) ends the AND.
        std::pair<bool, bool> mutateInner(const typename base_t::mutator_t &fn) override
        {
            assureAttached();
            const auto result = fn(*this);
            if (result.first) {
                return result;
            }
            bool any = false;
            for (const auto &item : m_group) {
                const auto [dealt, positioned] = item->mutateInner(fn);
                any = any || dealt;
                if (!positioned) {
                    m_end = true;
                    return {any, false};
                }
            }
            if (m_group.empty()) {
                m_end = true;
            } else {
                m_group.front()->getKey(m_join_key);
                joinAll();
            }
            return {any, true};
        }

        std::uint16_t getSerialTypeId() const override { return static_cast<std::uint16_t>(FT_Kind::AND); }

        // Key type id, unique flag, direction, child count (u32), the children in item order.
        void serializeFTIterator(std::vector<std::uint8_t> &out) const override
        {
            serial::write(out, serial::typeId<KeyT>());
            serial::write(out, static_cast<std::uint8_t>(UniqueKeys ? 1 : 0));
            writeDirection(out, m_direction);
            serial::write(out, static_cast<std::uint32_t>(m_group.size()));
            for (const auto &item : m_group) {
                item->serialize(out);
            }
        }

        // The AND stored at the position (past its kind): a new AND in unique mode over the
        // children, positioned; null when a child reads as null (every child is read).
        // InternalException "Key type mismatch: ", "Unique keys mismatch: " (an AND stored in
        // the other mode) and "AND record has no children".
        template <typename SnapshotT>
        static std::unique_ptr<base_t> deserialize(SnapshotT &snapshot, FT_ReadPosition &position, FT_ReadPosition end,
                                                   std::size_t depth = 0)
        {
            FT_READ_KEY_TYPE(KeyT, position, end);
            const auto unique = ft_read::value<std::uint8_t>(position, end);
            if (unique != (UniqueKeys ? 1 : 0)) {
                FT_READ_FAIL(InternalException, "Unique keys mismatch: ", int(unique), " != ", (UniqueKeys ? 1 : 0));
            }
            const int direction = ft_read::direction(position, end);
            const auto count = ft_read::value<std::uint32_t>(position, end);
            if (count == 0) {
                FT_READ_FAIL(InternalException, "AND record has no children");
            }
            list_t children;
            bool empty = false;
            for (std::uint32_t i = 0; i < count; ++i) {
                auto child = deserializeFT_Iterator<KeyT, KeyStorageT>(snapshot, position, end, depth + 1);
                empty = empty || !child;
                children.push_back(std::move(child));
            }
            if (empty) {
                return nullptr;
            }
            return std::make_unique<self_t>(std::move(children), direction);
        }

        void setEnd() { m_end = true; }

        // The front child.
        // Requires: the AND has children.
        const base_t &getSimple() const
        {
            assureAttached();
            return *m_group.front();
        }

        // pred on each child in item order until it answers false.
        void forAll(const typename base_t::predicate_t &pred) const
        {
            for (const auto &item : m_group) {
                if (!pred(*item)) {
                    return;
                }
            }
        }

    private:
        void assureAttached() const
        {
            if (m_detached) {
                reattach();
            }
        }

        void reattach() const
        {
            m_detached = false;
            if (!m_saved_key) {
                m_end = true;
                return;
            }
            m_end = false;
            const auto &front = m_group.front();
            if (!front->join(traits_t::get(*m_saved_key), m_direction)) {
                m_end = true;
                return;
            }
            front->getKey(m_join_key);
            joinAll();
        }

        void position()
        {
            for (const auto &item : m_group) {
                if (item->isEnd()) {
                    m_end = true;
                    return;
                }
            }
            if (m_group.empty()) {
                m_end = true;
                return;
            }
            m_group.front()->getKey(m_join_key);
            joinAll();
        }

        // Leapfrog: joins every child after the front to the join key; one that overshoots
        // becomes the front and the pass restarts at item 1. A failed join ends the AND.
        // Requires: the join key holds the front's key.
        void joinAll() const
        {
            for (auto item = std::next(m_group.begin()); item != m_group.end(); ++item) {
                if (!(*item)->join(traits_t::get(m_join_key), m_direction)) {
                    m_end = true;
                    return;
                }
                if ((*item)->swapKey(m_join_key)) {
                    item = m_group.swapFront(item);
                }
            }
        }

        void step()
        {
            if constexpr (UniqueKeys) {
                if (!m_group.front().nextUniqueKey(m_direction, &m_join_key)) {
                    m_end = true;
                    return;
                }
            } else {
                for (const auto &item : m_group) {
                    if (item->isNextKeyDuplicated()) {
                        item.nextKey(m_direction, nullptr);
                        return;
                    }
                }
                if (!m_group.front().nextKey(m_direction, &m_join_key)) {
                    m_end = true;
                    return;
                }
            }
            joinAll();
        }

        const int m_direction;
        mutable group_t m_group;
        mutable bool m_end = false;
        mutable KeyStorageT m_join_key{};
        mutable bool m_detached = false;
        std::optional<KeyStorageT> m_saved_key;
    };

    extern template class FT_JoinANDIterator<std::uint64_t, false>;
    extern template class FT_JoinANDIterator<std::uint64_t, true>;
    extern template class FT_JoinANDIterator<UniqueAddress, false>;
    extern template class FT_JoinANDIterator<UniqueAddress, true>;
    extern template class FT_JoinANDIterator<const std::uint64_t *, false, CP_Vector<std::uint64_t>>;
    extern template class FT_JoinANDIterator<const std::uint64_t *, true, CP_Vector<std::uint64_t>>;
    extern template class FT_JoinANDIterator<const UniqueAddress *, false, CP_Vector<UniqueAddress>>;
    extern template class FT_JoinANDIterator<const UniqueAddress *, true, CP_Vector<UniqueAddress>>;

}
