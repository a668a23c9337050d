// FT_IndexIterator<IndexT, KeyT, IndexKeyT>: the leaf of a query tree. It walks one sorted set
// (a posting list, a range-tree block or null block, or an in-memory array) in one direction
// through the set's joinable iterator and yields its keys (for range-tree block items, their
// object addresses). It remembers the index key, or the whole path of index keys, under which
// the set is filed, so that its query can be stored and restored.
// The leaf holds its set by shared pointer: a posting list it shares with the fixture's cache,
// a set moved in it owns. detach() saves the current key and lets go of the joinable iterator
// and, when a borrow function is set, of the set too; the next operation re-attaches: it
// borrows the set again (a set that has gone leaves the leaf at its end), opens a new joinable
// iterator and joins it to the saved key (or the next key in the direction when that key has
// gone). Const operations may re-attach, so the position state is mutable.
// FT_IndexAccess<IndexT> says how each kind of set is walked, addressed and named in records.
// Stepping, joining and peeking go straight to the joinable iterator and allocate nothing. Over
// a posting list, a walk down by isEnd and next reads and steps the list iterator's array in
// place while it stays between that array's first and last item (no limit set, not stopped).
// Not thread-safe: one thread at a time; a shared set must not change while the leaf is
// attached.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <type_traits>
#include <utility>
#include <vector>

#include <core/collections/b_index/bindex_item_traits.hpp>
#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/FT_IndexKeyTraits.hpp>
#include <core/collections/full_text/FT_Iterator.hpp>
#include <core/collections/full_text/FT_MemoryIndex.hpp>
#include <core/collections/vector/joinable_const_iterator.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/serialization/type_id.hpp>

namespace hvk
{

    namespace ft_leaf
    {
        // The type of the array iterator a joinable iterator lets a walk step in place
        // (inlineItems), or void when it has none.
        template <typename JoinableT> struct InlineItems
        {
            using type = void;
        };

        template <typename JoinableT>
            requires requires(const JoinableT &it) { it.inlineItems(); }
        struct InlineItems<JoinableT>
        {
            using type = std::remove_pointer_t<decltype(std::declval<const JoinableT &>().inlineItems())>;
        };
    }

    // How a leaf walks one kind of set: its joinable iterator, what detaching lets go of, the
    // address two leaves are compared by and the index type id of its records; for the sets a
    // leaf owns, also the memspace it lies in (whose UUID the records carry).
    // By default the set is a posting list: a MorphingBIndex or a type built on one. A list
    // cannot detach (its iterator holds what it walks), so a leaf lets go of it by dropping its
    // iterator and its pointer.
    template <typename IndexT> struct FT_IndexAccess
    {
        using joinable_t = typename IndexT::joinable_const_iterator;
        using item_t = typename joinable_t::value_type;

        static joinable_t beginJoin(const IndexT &list, int direction) { return list.beginJoin(direction); }
        static void release(const IndexT &) {}
        static std::uint64_t addressOf(const IndexT &list) { return list.getAddress(); }
        static std::uint64_t typeId() { return IndexT::getSerialTypeId(); }
    };

    template <typename T, typename AddrT, typename Cmp> struct FT_IndexAccess<v_bindex<T, AddrT, Cmp>>
    {
        using index_t = v_bindex<T, AddrT, Cmp>;
        using joinable_t = typename index_t::joinable_const_iterator;
        using item_t = T;

        static joinable_t beginJoin(const index_t &index, int direction) { return index.beginJoin(direction); }
        // The next attachment maps the index's current state.
        static void release(const index_t &index) { index.detach(); }
        static std::uint64_t addressOf(const index_t &index) { return index.getAddress(); }
        static const Memspace *memspaceOf(const index_t &index) { return &index.getMemspace(); }
        // InternalException "Type ID not found for " + the item type for items without an id.
        static std::uint64_t typeId()
        {
            const std::uint64_t item_id = serial::typeId<T>();
            return serial::typeId<index_t>(
                serial::composeIndexTypeId(serial::IndexKind::BINDEX, item_id, serial::typeId<AddrT>()));
        }
    };

    template <typename KeyT> struct FT_IndexAccess<FT_MemoryIndex<KeyT>>
    {
        using index_t = FT_MemoryIndex<KeyT>;
        using joinable_t = joinable_const_iterator<KeyT>;
        using item_t = KeyT;

        static joinable_t beginJoin(const index_t &index, int direction)
        {
            return joinable_t(index.m_begin, index.m_end, direction);
        }
        static void release(const index_t &) {}
        // In-memory sets have no address: any two compare equal.
        static std::uint64_t addressOf(const index_t &) { return 0; }
        // An in-memory set lies in no prefix.
        static const Memspace *memspaceOf(const index_t &) { return nullptr; }
        static std::uint64_t typeId()
        {
            return serial::typeId<index_t>(serial::composeMemoryIndexTypeId(serial::typeId<KeyT>()));
        }
    };

    template <typename IndexT, typename KeyT, typename IndexKeyT> class FT_IndexIterator : public FT_Iterator<KeyT>
    {
    public:
        using base_t = FT_Iterator<KeyT>;
        using self_t = FT_IndexIterator<IndexT, KeyT, IndexKeyT>;
        using access_t = FT_IndexAccess<IndexT>;
        using joinable_t = typename access_t::joinable_t;
        using item_t = typename access_t::item_t;
        using index_ptr = std::shared_ptr<const IndexT>;
        // Gives the set again on re-attachment, or null once it has gone.
        using borrow_t = std::function<index_ptr()>;

        // Over a set shared with others (a posting list) that lies in the memspace, let go of on
        // detach and re-borrowed through borrow.
        FT_IndexIterator(index_ptr index, int direction, std::optional<IndexKeyT> index_key,
                         std::vector<IndexKeyT> index_keys, borrow_t borrow, const Memspace *memspace)
            : FT_IndexIterator(FT_IteratorBase::nextUID(), std::move(index), direction, std::move(index_key),
                               std::move(index_keys), std::move(borrow), memspace)
        {
        }

        // Over a set moved in, which the leaf owns (its copies share it): a b-index or an
        // in-memory array.
        FT_IndexIterator(IndexT &&index, int direction, std::optional<IndexKeyT> index_key = {},
                         std::vector<IndexKeyT> index_keys = {})
            requires std::is_move_constructible_v<IndexT>
            : FT_IndexIterator(FT_IteratorBase::nextUID(), std::make_shared<const IndexT>(std::move(index)), direction,
                               std::move(index_key), std::move(index_keys), nullptr, nullptr)
        {
            m_memspace = access_t::memspaceOf(*m_index);
        }

        // With the uid of the node it copies; an empty borrow function keeps the set attached.
        FT_IndexIterator(std::uint64_t uid, index_ptr index, int direction, std::optional<IndexKeyT> index_key,
                         std::vector<IndexKeyT> index_keys, borrow_t borrow, const Memspace *memspace)
            : base_t(uid), m_index(std::move(index)), m_memspace(memspace), m_borrow(std::move(borrow)),
              m_direction(direction), m_index_key(std::move(index_key)), m_index_keys(std::move(index_keys))
        {
            if (m_index) {
                m_joinable.emplace(access_t::beginJoin(*m_index, m_direction));
            }
        }

        bool isEnd() override
        {
            if constexpr (c_has_inline_items) {
                if (m_fast) {
                    return m_fast->isEnd();
                }
            }
            return isEndAttached();
        }

        // Writes the current key, then steps to the next smaller key.
        void next(void *out) override
        {
            if constexpr (c_has_inline_items) {
                if (items_t *items = m_fast) {
                    const auto at = items->current();
                    if (at != items->items().begin() && at != items->items().end()) {
                        // stepped before the write, which may alias the leaf
                        const KeyT key = keyOf(items_t::array_type::itemAt(at));
                        --*items;
                        if (out) {
                            base_t::traits_t::writeKey(out, key);
                        }
                        return;
                    }
                }
            }
            nextAttached(out);
        }

        const std::type_info &typeId() const override { return typeid(self_t); }

        std::ostream &dump(std::ostream &os) const override
        {
            return os << "FTIndex@" << static_cast<const void *>(this);
        }

        void getSignature(std::vector<std::uint8_t> &out) const override { serial::getSignature(*this, out); }

        void detach() override
        {
            if (m_detached) {
                return;
            }
            m_saved_key = ended() ? std::nullopt : std::optional<KeyT>(keyOf(**m_joinable));
            m_fast = nullptr;
            m_joinable.reset();
            if (m_index) {
                access_t::release(*m_index);
            }
            if (m_borrow) {
                m_index.reset();
            }
            m_detached = true;
        }

        // Leaves of this class: equal index keys (tags by their normalised value) or, when
        // either has none, the same set.
        double compareToImpl(const FT_IteratorBase &other) const override
        {
            if (other.typeId() != typeid(self_t)) {
                return 1.0;
            }
            const auto &leaf = static_cast<const self_t &>(other);
            if (m_index_key && leaf.m_index_key) {
                return FT_IndexKeyTraits<IndexKeyT>::equal(*m_index_key, *leaf.m_index_key) ? 0.0 : 1.0;
            }
            attach();
            leaf.attach();
            return setAddress() == leaf.setAddress() ? 0.0 : 1.0;
        }

        using base_t::getKey;

        KeyT getKey() override
        {
            attach();
            return keyOf(**m_joinable);
        }

        void operator++() override
        {
            attach();
            if (!ended()) {
                ++*m_joinable;
            }
        }

        void operator--() override
        {
            attach();
            if (!ended()) {
                --*m_joinable;
            }
        }

        bool join(KeyT key, int direction) override
        {
            attach();
            m_stopped = false;
            return m_joinable && m_joinable->join(key, direction);
        }

        void joinBound(KeyT key) override
        {
            attach();
            m_stopped = false;
            // an ended iterator has nothing to bound, but still refuses once limited
            if (m_joinable && (!m_joinable->isEnd() || m_joinable->hasLimit())) {
                m_joinable->joinBound(key);
            }
        }

        std::pair<KeyT, bool> peek(KeyT key) const override
        {
            attach();
            if (!m_joinable) {
                return {KeyT{}, false};
            }
            return m_joinable->peek(key);
        }

        bool isNextKeyDuplicated() const override
        {
            attach();
            return !ended() && m_joinable->isNextKeyDuplicated();
        }

        // The same set and borrow function, this uid, at the start for the direction.
        std::unique_ptr<base_t> beginTyped(int direction) const override
        {
            attach();
            return std::make_unique<self_t>(this->getUID(), m_index, direction, m_index_key, m_index_keys, m_borrow,
                                            m_memspace);
        }

        bool limitBy(KeyT key) override
        {
            attach();
            m_stopped = false;
            m_fast = nullptr;
            if (!m_joinable) {
                return false;
            }
            m_joinable->limitBy(key);
            return !ended();
        }

        void stop() override
        {
            attach();
            m_fast = nullptr;
            if (m_joinable) {
                m_joinable->stop();
            }
            m_stopped = true;
        }

        std::uint16_t getSerialTypeId() const override { return static_cast<std::uint16_t>(FT_Kind::INDEX); }

        // Index type id, key type id, index key type id, prefix UUID, direction, the count of
        // index keys (u32) and the keys: the path, or the single index key when it has none.
        // InternalException "Index key is required for serialization" without an index key.
        void serializeFTIterator(std::vector<std::uint8_t> &out) const override
        {
            if (!m_index_key) {
                THROWF(InternalException) << "Index key is required for serialization";
            }
            const std::uint64_t index_type = access_t::typeId();
            const std::uint64_t key_type = serial::typeId<KeyT>();
            const std::uint64_t index_key_type = serial::typeId<IndexKeyT>();
            if (!m_memspace) {
                THROWF(InternalException) << "Memspace.UUID is not set";
            }
            const std::uint64_t uuid = m_memspace->getUUID();
            serial::write(out, index_type);
            serial::write(out, key_type);
            serial::write(out, index_key_type);
            serial::write(out, uuid);
            writeDirection(out, m_direction);
            if (m_index_keys.empty()) {
                serial::write(out, std::uint32_t(1));
                serial::write(out, *m_index_key);
                return;
            }
            serial::write(out, static_cast<std::uint32_t>(m_index_keys.size()));
            for (const IndexKeyT &key : m_index_keys) {
                serial::write(out, key);
            }
        }

        int getDirection() const { return m_direction; }
        const std::optional<IndexKeyT> &getIndexKey() const { return m_index_key; }
        const std::vector<IndexKeyT> &getIndexKeys() const { return m_index_keys; }

    protected:
        static KeyT keyOf(const item_t &item) { return KeyT(bindex_item_traits<item_t>::joinKeyOf(item)); }

        // The joinable iterator, attached; null when the leaf has no set.
        joinable_t *joinable() const
        {
            attach();
            return m_joinable ? &*m_joinable : nullptr;
        }
        // The set, attached; null when it has gone.
        const IndexT *index() const
        {
            attach();
            return m_index.get();
        }
        bool stopped() const { return m_stopped; }

        // Runs after every re-attachment, the leaf standing on its saved key, the next one or
        // its end.
        virtual void reattached() const {}

    private:
        // The list iterator's array for the walk down in place, when the joinable iterator has
        // one (posting lists) and the leaf stands attached, not stopped, with no limit set.
        using items_t = typename ft_leaf::InlineItems<joinable_t>::type;
        static constexpr bool c_has_inline_items = !std::is_void_v<items_t>;

        items_t *fastItems() const
        {
            if constexpr (c_has_inline_items) {
                if (!m_detached && !m_stopped && m_joinable) {
                    return m_joinable->inlineItems();
                }
            }
            return nullptr;
        }

        bool ended() const { return m_stopped || !m_joinable || m_joinable->isEnd(); }

        // The full paths of isEnd and next, out of line so that the walk in place stays a leaf
        // call that saves no registers.
        [[gnu::noinline]] bool isEndAttached()
        {
            attach();
            const bool end = ended();
            m_fast = fastItems();
            return end;
        }

        [[gnu::noinline]] void nextAttached(void *out)
        {
            attach();
            if (ended()) {
                return;
            }
            if (out) {
                base_t::traits_t::writeKey(out, keyOf(**m_joinable));
            }
            --*m_joinable;
            m_fast = fastItems();
        }

        std::uint64_t setAddress() const { return m_index ? access_t::addressOf(*m_index) : 0; }

        void attach() const
        {
            if (m_detached) {
                reattach();
            }
        }

        void reattach() const
        {
            m_detached = false;
            m_stopped = false;
            if (m_borrow) {
                m_index = m_borrow();
            }
            if (!m_index) {
                m_stopped = true;
                return;
            }
            m_joinable.emplace(access_t::beginJoin(*m_index, m_direction));
            if (!m_saved_key || !m_joinable->join(*m_saved_key, m_direction)) {
                m_joinable->stop();
                m_stopped = true;
            }
            reattached();
        }

        mutable index_ptr m_index;
        // Where the set lies, kept while the set is let go of; null for a set in memory.
        const Memspace *m_memspace;
        borrow_t m_borrow;
        const int m_direction;
        mutable std::optional<joinable_t> m_joinable;
        mutable bool m_detached = false;
        mutable bool m_stopped = false;
        // null whenever the full path must be taken; set again by the next isEnd or next
        mutable items_t *m_fast = nullptr;
        std::optional<KeyT> m_saved_key;
        std::optional<IndexKeyT> m_index_key;
        std::vector<IndexKeyT> m_index_keys;
    };

    extern template class FT_IndexIterator<v_bindex<UniqueAddress, unsigned long long>, UniqueAddress, std::uint64_t>;
    extern template class FT_IndexIterator<FT_MemoryIndex<UniqueAddress>, UniqueAddress, std::uint64_t>;

}
