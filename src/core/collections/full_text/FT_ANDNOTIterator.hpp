// FT_ANDNOTIterator<KeyT>: the difference node of a query tree: the keys of a base iterator
// that no excluded iterator holds. The base is stepped key by key; the excluded iterators sit
// in a binary heap by their current keys (greatest on top when descending, least when
// ascending) and never step: only one that the base has overtaken is moved, by one join to the
// base's key; one that runs out leaves the heap for good (until a re-attachment).
// Made for descending walks, and kept so: next and join always work downwards; an ascending
// AND-NOT is walked with operator++ only. A join never takes an ended AND-NOT back to a key.
// joinBound and peek are not supported.
// Invariant while attached: the base is at its end or on a key no excluded iterator holds;
// each heap item's iterator stands on its first key at or beyond the base's key, which the item
// carries. A detached AND-NOT resumes on the first result key at or beyond its saved key; one
// detached at its end stays ended. Const operations may re-attach, so the heap and the detached
// flag are mutable. Owns its inner iterators. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_Children.hpp>
#include <core/collections/full_text/FT_IteratorReader.hpp>
#include <core/collections/full_text/FT_ORXIteratorFactory.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/sha256.hpp>
#include <core/serialization/type_id.hpp>

namespace hvk
{

    template <typename KeyT> class FT_ANDNOTIterator : public FT_Iterator<KeyT>
    {
    public:
        using base_t = FT_Iterator<KeyT>;
        using self_t = FT_ANDNOTIterator<KeyT>;
        using traits_t = typename base_t::traits_t;
        using inner_t = std::vector<std::unique_ptr<base_t>>;

        // One excluded iterator with its current key.
        struct HeapItem
        {
            base_t *m_it;
            KeyT m_key;

            bool operator<(const HeapItem &other) const { return traits_t::less(m_key, other.m_key); }
            bool operator>(const HeapItem &other) const { return traits_t::less(other.m_key, m_key); }
        };

        // inner[0] is the base, the others are excluded; the vector is left empty.
        // InputException "Needed at least 1 inner-iterator" for none.
        FT_ANDNOTIterator(inner_t &&inner, int direction, bool defer_init = false)
            : FT_ANDNOTIterator(FT_IteratorBase::nextUID(), std::move(inner), direction, defer_init)
        {
        }

        FT_ANDNOTIterator(std::uint64_t uid, inner_t &&inner, int direction, bool defer_init = false)
            : base_t(uid), m_direction(direction), m_inner(takeInner(std::move(inner)))
        {
            m_heap.reserve(m_inner.size() - 1);
            if (defer_init || base().isEnd()) {
                return;
            }
            for (auto it = std::next(m_inner.begin()); it != m_inner.end(); ++it) {
                if (!(*it)->isEnd()) {
                    m_heap.push_back({it->get(), (*it)->getKey()});
                }
            }
            updateWithHeap();
        }

        bool isEnd() override
        {
            assureAttached();
            return base().isEnd();
        }

        // Writes the base's key, then steps down whatever the direction. Does not re-attach:
        // callers test isEnd first.
        void next(void *out) override { next(-1, out); }

        // As next, upwards for direction > 0; false when the base ran out.
        bool next(int direction, void *out) const
        {
            if (out) {
                traits_t::writeKey(out, base().getKey());
            }
            return stepLoop(direction);
        }

        const std::type_info &typeId() const override { return typeid(self_t); }

        std::ostream &dump(std::ostream &os) const override
        {
            assureAttached();
            os << "ANDNOT@" << static_cast<const void *>(this) << "[";
            return ft_children::dump(os, m_inner.begin(), m_inner.end()) << "]";
        }

        const FT_IteratorBase *find(std::uint64_t uid) const override
        {
            assureAttached();
            return uid == this->getUID() ? this : ft_children::find(m_inner.begin(), m_inner.end(), uid);
        }

        // SHA-256 of the base's signature followed by the union signature of the excluded
        // iterators: their order does not count, the choice of the base does.
        void getSignature(std::vector<std::uint8_t> &out) const override
        {
            std::vector<std::uint8_t> signatures;
            base().getSignature(signatures);
            FT_JoinORXIterator<KeyT>::getSignature(std::next(m_inner.begin()), m_inner.end(), signatures);
            serial::sha256(signatures, out);
        }

        void detach() override
        {
            if (m_detached) {
                return;
            }
            m_resume_key = base().isEnd() ? std::nullopt : std::optional<KeyT>(base().getKey());
            for (const auto &it : m_inner) {
                it->detach();
            }
            m_heap.clear();
            m_detached = true;
        }

        double compareToImpl(const FT_IteratorBase &other) const override
        {
            if (other.typeId() != typeid(self_t)) {
                return 1.0;
            }
            return compareTo(static_cast<const self_t &>(other));
        }

        using FT_IteratorBase::compareTo;

        // 1 - (1 - a)(1 - b): a the distance of the bases, b that of the excluded groups
        // measured as unions measure their children.
        double compareTo(const self_t &other) const
        {
            const double a = base().compareTo(other.base());
            const self_t *small = this;
            const self_t *large = &other;
            if (other.m_inner.size() < m_inner.size()) {
                std::swap(small, large);
            }
            const double b = large->m_inner.size() == 1
                                  ? 0.0
                                  : ft_children::matchDistance(std::next(small->m_inner.begin()), small->m_inner.end(),
                                                               std::next(large->m_inner.begin()), large->m_inner.end());
            return 1.0 - (1.0 - a) * (1.0 - b);
        }

        using base_t::getKey;

        KeyT getKey() override
        {
            assureAttached();
            return base().getKey();
        }

        void operator++() override
        {
            assureAttached();
            stepLoop(1);
        }

        void operator--() override
        {
            assureAttached();
            stepLoop(-1);
        }

        // Downwards only, whatever the argument. An ended AND-NOT stays ended: its base could
        // join back onto keys that the excluded iterators have passed. An ascending one answers
        // false and ends.
        bool join(KeyT key, int) override
        {
            assureAttached();
            if (base().isEnd()) {
                return false;
            }
            if (m_direction > 0) {
                base().stop();
                return false;
            }
            return base().join(key, -1) && (inResult(base().getKey(), -1) || stepLoop(-1));
        }

        void joinBound(KeyT) override { THROWF(InternalException) << "FT_ANDNOTIterator::joinBound not supported"; }

        std::pair<KeyT, bool> peek(KeyT) const override
        {
            throw std::runtime_error("FT_ANDNOTIterator::peek not implemented");
        }

        bool isNextKeyDuplicated() const override { return base().isNextKeyDuplicated(); }

        // Copies of the inner iterators in the direction, positioned at once; the copy keeps
        // the uid.
        std::unique_ptr<base_t> beginTyped(int direction) const override
        {
            assureAttached();
            inner_t copies;
            for (const auto &it : m_inner) {
                copies.push_back(it->beginTyped(direction));
            }
            return std::make_unique<self_t>(this->getUID(), std::move(copies), direction, false);
        }

        // Limits the base (false when it refuses) and the excluded iterators still in the
        // heap; those that refuse leave it.
        bool limitBy(KeyT key) override
        {
            assureAttached();
            if (!base().limitBy(key)) {
                return false;
            }
            std::erase_if(m_heap, [&](const HeapItem &item) { return !item.m_it->limitBy(key); });
            for (HeapItem &item : m_heap) {
                item.m_key = item.m_it->getKey();
            }
            updateWithHeap();
            return true;
        }

        void scanQueryTree(const typename base_t::visitor_t &visit, int depth = 0) const override
        {
            visit(this, depth);
            ft_children::scan(m_inner.begin(), m_inner.end(), visit, depth + 1);
        }

        std::size_t getDepth() const override { return ft_children::depthAbove(m_inner.begin(), m_inner.end()); }

        // Stops the base; the heap stays.
        void stop() override
        {
            assureAttached();
            base().stop();
        }

        bool findBy(const typename base_t::predicate_t &pred) const override
        {
            return pred(*this) && ft_children::findBy(m_inner.begin(), m_inner.end(), pred);
        }

        // fn on the AND-NOT, else on the base (the excluded iterators are not offered it); a
        // base moved onto an excluded key is moved on to the next result key.
        std::pair<bool, bool> mutateInner(const typename base_t::mutator_t &fn) override
        {
            assureAttached();
            auto result = fn(*this);
            if (result.first) {
                return result;
            }
            result = base().mutateInner(fn);
            if (result.first && result.second && !base().isEnd() && !inResult(base().getKey(), m_direction)) {
                if (!next(m_direction, nullptr)) {
                    result.second = false;
                }
            }
            return result;
        }

        std::uint16_t getSerialTypeId() const override { return static_cast<std::uint16_t>(FT_Kind::ANDNOT); }

        // Key type id, direction, inner count (u64), the inner iterators base first.
        void serializeFTIterator(std::vector<std::uint8_t> &out) const override
        {
            serial::write(out, serial::typeId<KeyT>());
            writeDirection(out, m_direction);
            serial::write(out, static_cast<std::uint64_t>(m_inner.size()));
            for (const auto &it : m_inner) {
                it->serialize(out);
            }
        }

        // The difference stored at the position (past its kind): null when the base reads as
        // null, else a new difference, positioned, over the base and the excluded iterators
        // that do not read as null (every record is read). InternalException "Key type
        // mismatch: "; InputException "Needed at least 1 inner-iterator" for a count of 0.
        template <typename SnapshotT>
        static std::unique_ptr<base_t> deserialize(SnapshotT &snapshot, FT_ReadPosition &position, FT_ReadPosition end,
                                                   std::size_t depth = 0)
        {
            FT_READ_KEY_TYPE(KeyT, position, end);
            const int direction = ft_read::direction(position, end);
            const auto count = ft_read::value<std::uint64_t>(position, end);
            inner_t inner;
            bool empty = false;
            for (std::uint64_t i = 0; i < count; ++i) {
                auto it = deserializeFT_Iterator<KeyT>(snapshot, position, end, depth + 1);
                if (i == 0) {
                    empty = !it;
                }
                if (it && !empty) {
                    inner.push_back(std::move(it));
                }
            }
            if (empty) {
                return nullptr;
            }
            return std::make_unique<self_t>(std::move(inner), direction);
        }

        const base_t &getBaseIterator() const { return *m_inner.front(); }
        base_t &getBaseIterator() { return *m_inner.front(); }

        base_t &getFirst()
        {
            assureAttached();
            return base();
        }

        // pred on each excluded iterator until one answers false (then false).
        bool forNot(const typename base_t::predicate_t &pred) const
        {
            return std::all_of(std::next(m_inner.begin()), m_inner.end(), [&](const auto &it) { return pred(*it); });
        }

        // The excluded iterators begun in the direction, as one ORX union; null for none.
        std::unique_ptr<base_t> beginNot(int direction) const
        {
            FT_ORXIteratorFactory<KeyT> factory;
            for (auto it = std::next(m_inner.begin()); it != m_inner.end(); ++it) {
                factory.add((*it)->beginTyped(direction));
            }
            return factory.release(direction, false);
        }

        // Whether the base key is in the result; excluded iterators behind it are joined to it
        // (upwards for direction > 0) and those that run out leave the heap.
        bool inResult(KeyT key, int direction) const
        {
            const bool up = direction > 0;
            while (!m_heap.empty()) {
                HeapItem &top = m_heap.front();
                if (up ? !traits_t::less(top.m_key, key) : !traits_t::less(key, top.m_key)) {
                    return !traits_t::equal(top.m_key, key);
                }
                if (top.m_it->join(key, up ? 1 : -1)) {
                    top.m_key = top.m_it->getKey();
                    sink(up);
                } else {
                    popTop(up);
                }
            }
            return true;
        }

        // Arranges the heap and moves the base to its first result key.
        // Requires: the base is not at its end.
        void updateWithHeap() const
        {
            if (m_direction > 0) {
                std::make_heap(m_heap.begin(), m_heap.end(), std::greater<HeapItem>());
            } else {
                std::make_heap(m_heap.begin(), m_heap.end(), std::less<HeapItem>());
            }
            if (!inResult(base().getKey(), m_direction)) {
                stepLoop(m_direction);
            }
        }

    private:
        static inner_t takeInner(inner_t &&inner)
        {
            if (inner.empty()) {
                THROWF(InputException) << "Needed at least 1 inner-iterator";
            }
            inner_t taken = std::move(inner);
            inner.clear();
            return taken;
        }

        base_t &base() const { return *m_inner.front(); }

        void assureAttached() const
        {
            if (m_detached) {
                reattach();
            }
        }

        void reattach() const
        {
            m_heap.clear();
            m_detached = false;
            if (m_resume_key && base().join(*m_resume_key, m_direction)) {
                for (auto it = std::next(m_inner.begin()); it != m_inner.end(); ++it) {
                    if ((*it)->join(*m_resume_key, m_direction) && !(*it)->isEnd()) {
                        m_heap.push_back({it->get(), (*it)->getKey()});
                    }
                }
                updateWithHeap();
            } else {
                base().stop();
            }
        }

        // Steps the base until it stands on a result key; false when it runs out.
        bool stepLoop(int direction) const
        {
            for (;;) {
                if (direction > 0) {
                    ++base();
                } else {
                    --base();
                }
                if (base().isEnd()) {
                    return false;
                }
                if (inResult(base().getKey(), direction)) {
                    return true;
                }
            }
        }

        // Whether a belongs above b.
        static bool above(const HeapItem &a, const HeapItem &b, bool up) { return up ? a < b : a > b; }

        // Sinks the top item to its place; of two equal children the first is taken.
        void sink(bool up) const
        {
            std::size_t i = 0;
            for (;;) {
                const std::size_t left = 2 * i + 1;
                if (left >= m_heap.size()) {
                    return;
                }
                std::size_t child = left;
                if (left + 1 < m_heap.size() && above(m_heap[left + 1], m_heap[left], up)) {
                    child = left + 1;
                }
                if (!above(m_heap[child], m_heap[i], up)) {
                    return;
                }
                std::swap(m_heap[child], m_heap[i]);
                i = child;
            }
        }

        void popTop(bool up) const
        {
            m_heap.front() = m_heap.back();
            m_heap.pop_back();
            sink(up);
        }

        const int m_direction;
        inner_t m_inner;
        mutable std::vector<HeapItem> m_heap;
        mutable bool m_detached = false;
        std::optional<KeyT> m_resume_key;
    };

    extern template class FT_ANDNOTIterator<std::uint64_t>;
    extern template class FT_ANDNOTIterator<UniqueAddress>;

}
