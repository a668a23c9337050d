// FT_JoinORXIterator<KeyT, KeyStorageT>: the union node of a query tree. It owns a list of
// children (never reordered) and yields all their keys in one order through two heaps of
// (child, child's current key): the forward heap (least key on top) for an ascending union, the
// back heap (greatest on top) for a descending one. OR mode yields a key once per child standing
// on it; ORX mode yields each distinct key once. A step advances the top child and repairs the
// heap (O(log k)), allocating nothing for scalar keys; children at their end leave the heap.
// Heap ties (heap.hpp): after building, the earliest child in list order among equal keys is on
// top; after a step or join the sift-down rule decides. getInnerUID names the top child.
// Kept as the callers rely on them: operator++ steps up, operator-- and next step down,
// whatever the direction; join searches in the union's own direction, whatever its argument;
// the signature keeps only the smallest signature of the simple children, and neither the mode
// nor the direction enters it.
// A detached union resumes, on its next use, at the first key at or beyond its saved key; one
// detached at its end stays ended. A union whose children may not outlive a detach (leaves over
// blocks that a change frees) builds them again in rebuildChildren before they are joined to
// the saved key. Const operations may re-attach, so the position state and the children are
// mutable. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include <core/collections/b_index/heap.hpp>
#include <core/collections/full_text/FT_Children.hpp>
#include <core/collections/full_text/FT_Iterator.hpp>
#include <core/collections/full_text/FT_IteratorReader.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/sha256.hpp>
#include <core/serialization/type_id.hpp>

namespace hvk
{

    template <typename KeyT, typename KeyStorageT = KeyT> class FT_JoinORXIterator : public FT_Iterator<KeyT, KeyStorageT>
    {
    public:
        using base_t = FT_Iterator<KeyT, KeyStorageT>;
        using self_t = FT_JoinORXIterator<KeyT, KeyStorageT>;
        using traits_t = typename base_t::traits_t;
        using list_t = std::list<std::unique_ptr<base_t>>;

        // One child that is not at its end, with its current key as last read.
        struct heap_item
        {
            base_t *m_it = nullptr;
            KeyStorageT m_key{};
            bool m_ended = false;

            heap_item() = default;
            explicit heap_item(base_t *it) : m_it(it) { it->getKey(m_key); }

            base_t &operator*() const { return *m_it; }
            base_t *operator->() const { return m_it; }
            bool operator==(const base_t *it) const { return m_it == it; }
            bool operator==(const heap_item &other) const { return traits_t::equal(m_key, other.m_key); }

            // The child's join; its new key is read, or the item marked ended.
            bool join(KeyT key, int direction)
            {
                if (m_it->join(key, direction)) {
                    m_it->getKey(m_key);
                    return true;
                }
                m_ended = true;
                return false;
            }

            // One step up (up) or down; its new key is read, or the item marked ended.
            void step(bool up)
            {
                if (up) {
                    ++(*m_it);
                } else {
                    --(*m_it);
                }
                if (m_it->isEnd()) {
                    m_ended = true;
                } else {
                    m_it->getKey(m_key);
                }
            }
        };

        struct forward_comp_t
        {
            bool operator()(const heap_item &a, const heap_item &b) const { return traits_t::less(a.m_key, b.m_key); }
        };

        struct back_comp_t
        {
            bool operator()(const heap_item &a, const heap_item &b) const { return traits_t::less(b.m_key, a.m_key); }
            bool operator()(const heap_item &a, KeyT key) const { return traits_t::less(key, a.m_key); }
        };

        using forward_heap_t = heap<heap_item, forward_comp_t>;
        using back_heap_t = heap<heap_item, back_comp_t>;

        // Positioned at once unless defer_init: then no heap is built until init, a descending
        // join or stopCurrentSimple.
        FT_JoinORXIterator(list_t &&children, int direction, bool orx, bool defer_init = false)
            : FT_JoinORXIterator(FT_IteratorBase::nextUID(), std::move(children), direction, orx, defer_init)
        {
        }

        FT_JoinORXIterator(std::uint64_t uid, list_t &&children, int direction, bool orx, bool defer_init = false)
            : base_t(uid), m_direction(direction), m_joinable(std::move(children)),
              m_forward_heap(direction > 0 ? INITIAL_HEAP : 0), m_back_heap(direction > 0 ? 0 : INITIAL_HEAP),
              m_orx(orx)
        {
            if (!defer_init) {
                init(m_direction);
            }
        }

        bool isEnd() override
        {
            assureAttached();
            return m_end;
        }

        // Writes the current key, then one step down.
        void next(void *out) override
        {
            assureAttached();
            if (out) {
                traits_t::writeStored(out, m_join_key);
            }
            step(m_back_heap, false);
        }

        const std::type_info &typeId() const override { return typeid(self_t); }

        // "OR@<address>[children]" or "ORX@...".
        std::ostream &dump(std::ostream &os) const override
        {
            assureAttached();
            os << (m_orx ? "ORX" : "OR") << "@" << static_cast<const void *>(this) << "[";
            return dumpJoinable(os) << "]";
        }

        std::ostream &dumpJoinable(std::ostream &os) const
        {
            return ft_children::dump(os, m_joinable.begin(), m_joinable.end());
        }

        const FT_IteratorBase *find(std::uint64_t uid) const override
        {
            assureAttached();
            return uid == this->getUID() ? this : ft_children::find(m_joinable.begin(), m_joinable.end(), uid);
        }

        void getSignature(std::vector<std::uint8_t> &out) const override
        {
            getSignature(m_joinable.begin(), m_joinable.end(), out);
        }

        // The signature of a union of the children in [first, last) (owning pointers): of the
        // simple children only the smallest signature counts, then every other child's; the
        // SHA-256 of them sorted, so the children's order does not count.
        template <typename It> static void getSignature(It first, It last, std::vector<std::uint8_t> &out)
        {
            std::vector<std::uint8_t> signatures;
            for (It it = first; it != last; ++it) {
                if ((*it)->isSimple()) {
                    (*it)->getSignature(signatures);
                }
            }
            FT_IteratorBase::sortSignatures(signatures);
            if (signatures.size() > serial::SHA256_DIGEST_SIZE) {
                signatures.resize(serial::SHA256_DIGEST_SIZE);
            }
            for (It it = first; it != last; ++it) {
                if (!(*it)->isSimple()) {
                    (*it)->getSignature(signatures);
                }
            }
            FT_IteratorBase::sortSignatures(signatures);
            serial::sha256(signatures, out);
        }

        void detach() override
        {
            if (m_detached) {
                return;
            }
            m_detached_key = m_end ? std::nullopt : std::optional<KeyStorageT>(m_join_key);
            for (const auto &child : m_joinable) {
                child->detach();
            }
            m_forward_heap.clear();
            m_back_heap.clear();
            m_detached = true;
        }

        // Another union of this class: compareTo. Otherwise (n - 1) / n plus the children's
        // nearest distance to the other, capped at 1.0; a union without children is 1.0 away.
        double compareToImpl(const FT_IteratorBase &other) const override
        {
            if (other.typeId() == typeid(self_t)) {
                return compareTo(static_cast<const self_t &>(other));
            }
            if (m_joinable.empty()) {
                return 1.0;
            }
            const double n = static_cast<double>(m_joinable.size());
            double nearest = 1.0;
            for (const auto &child : m_joinable) {
                nearest = std::min(nearest, child->compareTo(other));
            }
            return std::min(1.0, (n - 1) / n + nearest);
        }

        using FT_IteratorBase::compareTo;

        // Each child of the union with fewer children takes the nearest remaining child of the
        // other; children left over count 1.0 each. The sum is divided by the larger count.
        // Two unions without children are 0.0 apart.
        double compareTo(const self_t &other) const
        {
            const self_t *small = this;
            const self_t *large = &other;
            if (other.m_joinable.size() < m_joinable.size()) {
                std::swap(small, large);
            }
            if (large->m_joinable.empty()) {
                return 0.0;
            }
            return ft_children::matchDistance(small->m_joinable.begin(), small->m_joinable.end(),
                                              large->m_joinable.begin(), large->m_joinable.end());
        }

        KeyT getKey() override
        {
            assureAttached();
            return traits_t::get(m_join_key);
        }

        void getKey(KeyStorageT &stored) override
        {
            assureAttached();
            stored = m_join_key;
        }

        // One step up (an ascending union's step).
        void operator++() override
        {
            assureAttached();
            step(m_forward_heap, true);
        }

        // One step down: next without output.
        void operator--() override { next(nullptr); }

        // Joins in the union's own direction; the direction argument is not used. A
        // successful join does not clear an end set before.
        bool join(KeyT key, int) override
        {
            assureAttached();
            if (m_direction > 0) {
                return joinHeap(m_forward_heap, key, 1);
            }
            if (m_back_heap.empty() && !initHeap(0)) {
                m_end = true;
                return false;
            }
            return joinHeap(m_back_heap, key, -1);
        }

        // Every child in list order to its first key >= key; the least key read becomes the
        // union's key. Stops after the first child that lands on the key. Heaps unchanged.
        void joinBound(KeyT key) override
        {
            assureAttached();
            for (const auto &child : m_joinable) {
                child->joinBound(key);
                KeyStorageT reached{};
                if (!child->isEnd()) {
                    child->getKey(reached);
                }
                if (traits_t::less(reached, m_join_key)) {
                    m_join_key = reached;
                }
                if (traits_t::equal(reached, key)) {
                    return;
                }
            }
        }

        // The largest answer of the children's peek; a child answering the key itself ends
        // the search. Moves nothing.
        std::pair<KeyT, bool> peek(KeyT key) const override
        {
            assureAttached();
            std::pair<KeyT, bool> result{KeyT{}, false};
            for (const auto &child : m_joinable) {
                const auto [found, ok] = child->peek(key);
                if (!ok) {
                    continue;
                }
                if (!traits_t::less(found, key, m_join_key) && !traits_t::less(key, found, m_join_key)) {
                    return {found, true};
                }
                if (!result.second || traits_t::less(result.first, found, m_join_key)) {
                    result = {found, true};
                }
            }
            return result;
        }

        // OR mode: another child on the top key, or the top child's own answer.
        bool isNextKeyDuplicated() const override
        {
            assureAttached();
            if (m_orx) {
                return false;
            }
            return m_direction > 0 ? nextDuplicated(m_forward_heap) : nextDuplicated(m_back_heap);
        }

        // A copy with the same uid and mode, positioned at its first key in the direction.
        std::unique_ptr<base_t> beginTyped(int direction) const override
        {
            assureAttached();
            list_t copies;
            for (const auto &child : m_joinable) {
                copies.push_back(child->beginTyped(direction));
            }
            return std::make_unique<self_t>(this->getUID(), std::move(copies), direction, m_orx, false);
        }

        // Limits every child and builds the heap again; true when some child has a key. The
        // key and the end flag keep their values.
        bool limitBy(KeyT key) override
        {
            assureAttached();
            for (const auto &child : m_joinable) {
                child->limitBy(key);
            }
            m_forward_heap.clear();
            m_back_heap.clear();
            return initHeap(m_direction);
        }

        void scanQueryTree(const typename base_t::visitor_t &visit, int depth = 0) const override
        {
            visit(this, depth);
            ft_children::scan(m_joinable.begin(), m_joinable.end(), visit, depth + 1);
        }

        std::size_t getDepth() const override { return ft_children::depthAbove(m_joinable.begin(), m_joinable.end()); }

        // Ends the union; children and heaps stay as they are.
        void stop() override
        {
            assureAttached();
            m_end = true;
        }

        bool findBy(const typename base_t::predicate_t &pred) const override
        {
            return pred(*this) && ft_children::findBy(m_joinable.begin(), m_joinable.end(), pred);
        }

        // fn on the union; when it did not deal with it, on the top child (its answer dropped).
        std::pair<bool, bool> mutateInner(const typename base_t::mutator_t &fn) override
        {
            assureAttached();
            const auto result = fn(*this);
            if (!result.first) {
                if (m_direction > 0 ? !m_forward_heap.empty() : !m_back_heap.empty()) {
                    (m_direction > 0 ? m_forward_heap.front() : m_back_heap.front())->mutateInner(fn);
                }
            }
            return result;
        }

        std::uint16_t getSerialTypeId() const override { return static_cast<std::uint16_t>(FT_Kind::OR); }

        // Key type id, direction, ORX flag, child count (u32), the children in list order.
        void serializeFTIterator(std::vector<std::uint8_t> &out) const override
        {
            serial::write(out, serial::typeId<KeyT>());
            writeDirection(out, m_direction);
            serial::write(out, static_cast<std::uint8_t>(m_orx ? 1 : 0));
            serial::write(out, static_cast<std::uint32_t>(m_joinable.size()));
            for (const auto &child : m_joinable) {
                child->serialize(out);
            }
        }

        // The union stored at the position (past its kind): a new union over the children that
        // do not read as null (possibly none), positioned. InternalException "Unsupported key
        // type ID: " for another key type.
        template <typename SnapshotT>
        static std::unique_ptr<base_t> deserialize(SnapshotT &snapshot, FT_ReadPosition &position, FT_ReadPosition end,
                                                   std::size_t depth = 0)
        {
            const auto key_type = ft_read::value<std::uint64_t>(position, end);
            if (key_type != serial::typeId<KeyT>()) {
                FT_READ_FAIL(InternalException, "Unsupported key type ID: ", key_type);
            }
            const int direction = ft_read::direction(position, end);
            const bool orx = ft_read::value<std::uint8_t>(position, end) != 0;
            const auto count = ft_read::value<std::uint32_t>(position, end);
            list_t children;
            for (std::uint32_t i = 0; i < count; ++i) {
                if (auto child = deserializeFT_Iterator<KeyT, KeyStorageT>(snapshot, position, end, depth + 1)) {
                    children.push_back(std::move(child));
                }
            }
            return std::make_unique<self_t>(std::move(children), direction, orx);
        }

        // Builds the heap of the direction and stands on its top key (ended when none).
        void init(int direction) { position(direction); }

        void setEnd() { m_end = true; }
        bool isORX() const { return m_orx; }

        // The uid of the child that produced the current key (the top of the forward heap when
        // it holds items, else of the back heap).
        // Requires: the union stands on a key.
        std::uint64_t getInnerUID() const
        {
            return m_forward_heap.empty() ? m_back_heap.front()->getUID() : m_forward_heap.front()->getUID();
        }

        // How many children stand on the current key.
        std::uint32_t getJoinCount()
        {
            const KeyT key = getKey();
            return m_forward_heap.empty() ? joinCount(m_back_heap, key) : joinCount(m_forward_heap, key);
        }

        // Whether another child stands on the top key (no re-attachment, either mode).
        bool hasDuplicateKeys() const
        {
            if (!m_forward_heap.empty()) {
                return m_forward_heap.size() >= 2 && topRepeated(m_forward_heap);
            }
            return m_back_heap.size() >= 2 && topRepeated(m_back_heap);
        }

        // Drops the top child without stepping it; false (and ended) when no child is left.
        bool stopCurrentSimple()
        {
            assureAttached();
            return m_direction > 0 ? dropTop(m_forward_heap) : dropTop(m_back_heap);
        }

        // Advances the top child until lead is on top, the union ends or the heap empties.
        // The current key is not updated.
        void joinLead(const base_t *lead)
        {
            if (!m_forward_heap.empty()) {
                advanceUntil(m_forward_heap, lead, true);
            } else {
                advanceUntil(m_back_heap, lead, false);
            }
        }

        // pred on each child in list order until it answers false.
        void forAll(const typename base_t::predicate_t &pred) const
        {
            for (const auto &child : m_joinable) {
                if (!pred(*child)) {
                    return;
                }
            }
        }

    protected:
        // Re-attachment, before the children are joined to the saved key: the place to replace
        // children that a change of the data may have left over freed storage.
        virtual void rebuildChildren(list_t &) const {}

    private:
        static constexpr std::size_t INITIAL_HEAP = 4;

        void assureAttached() const
        {
            if (m_detached) {
                reattach();
            }
        }

        void reattach() const
        {
            m_detached = false;
            m_forward_heap.clear();
            m_back_heap.clear();
            if (!m_detached_key) {
                m_end = true;
                return;
            }
            m_end = false;
            rebuildChildren(m_joinable);
            for (const auto &child : m_joinable) {
                child->join(traits_t::get(*m_detached_key), m_direction);
            }
            position(m_direction);
        }

        void position(int direction) const
        {
            if (initHeap(direction)) {
                m_join_key = direction > 0 ? m_forward_heap.front().m_key : m_back_heap.front().m_key;
            } else {
                m_end = true;
            }
        }

        // Pushes every child that has a key, in list order, into the heap of the direction.
        bool initHeap(int direction) const
        {
            bool pushed = false;
            for (const auto &child : m_joinable) {
                if (child->isEnd()) {
                    continue;
                }
                if (direction > 0) {
                    m_forward_heap.insert_grow(heap_item(child.get()));
                } else {
                    m_back_heap.insert_grow(heap_item(child.get()));
                }
                pushed = true;
            }
            return pushed;
        }

        // The top child one step; it leaves the heap at its end.
        template <typename Heap> static void advanceTop(Heap &h, bool up)
        {
            h.front().step(up);
            if (h.front().m_ended) {
                h.pop_front();
            } else {
                h.downfix(0);
            }
        }

        // OR: the top child once; ORX: every child on the current key past it.
        template <typename Heap> void step(Heap &h, bool up)
        {
            if (h.empty()) {
                m_end = true;
                return;
            }
            if (m_orx) {
                do {
                    advanceTop(h, up);
                } while (!h.empty() && traits_t::equal(h.front().m_key, m_join_key));
            } else {
                advanceTop(h, up);
            }
            if (h.empty()) {
                m_end = true;
            } else {
                m_join_key = h.front().m_key;
            }
        }

        template <typename Heap> bool joinHeap(Heap &h, KeyT key, int direction)
        {
            for (;;) {
                if (h.empty()) {
                    m_end = true;
                    return false;
                }
                heap_item &top = h.front();
                const bool reached =
                    direction > 0 ? !traits_t::less(top.m_key, key) : !traits_t::less(key, top.m_key);
                if (reached) {
                    m_join_key = top.m_key;
                    return true;
                }
                if (top.join(key, direction)) {
                    h.downfix(0);
                } else {
                    h.pop_front();
                }
            }
        }

        template <typename Heap> static bool topRepeated(const Heap &h)
        {
            return h[1] == h.front() || (h.size() >= 3 && h[2] == h.front());
        }

        template <typename Heap> static bool nextDuplicated(const Heap &h)
        {
            if (h.empty()) {
                return false;
            }
            if (h.size() >= 2 && topRepeated(h)) {
                return true;
            }
            return h.front()->isNextKeyDuplicated();
        }

        template <typename Heap> static std::uint32_t joinCount(const Heap &h, KeyT key)
        {
            std::uint32_t count = 0;
            for (std::size_t i = 0; i < h.size(); ++i) {
                count += traits_t::equal(h[i].m_key, key) ? 1 : 0;
            }
            return count;
        }

        template <typename Heap> bool dropTop(Heap &h)
        {
            if (h.empty()) {
                initHeap(m_direction);
            }
            if (!h.empty()) {
                h.pop_front();
            }
            if (h.empty()) {
                m_end = true;
                return false;
            }
            m_join_key = h.front().m_key;
            return true;
        }

        template <typename Heap> void advanceUntil(Heap &h, const base_t *lead, bool up)
        {
            while (!m_end && !h.empty() && !(h.front() == lead)) {
                advanceTop(h, up);
            }
        }

        const int m_direction;
        mutable list_t m_joinable;
        mutable forward_heap_t m_forward_heap;
        mutable back_heap_t m_back_heap;
        mutable bool m_end = false;
        const bool m_orx;
        mutable KeyStorageT m_join_key{};
        mutable bool m_detached = false;
        std::optional<KeyStorageT> m_detached_key;
    };

    extern template class FT_JoinORXIterator<std::uint64_t>;
    extern template class FT_JoinORXIterator<UniqueAddress>;
    extern template class FT_JoinORXIterator<const std::uint64_t *, CP_Vector<std::uint64_t>>;
    extern template class FT_JoinORXIterator<const UniqueAddress *, CP_Vector<UniqueAddress>>;

}
