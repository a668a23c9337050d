// v_bindex_joinable_const_iterator<T, AddrT, Cmp>: the read iterator the query engine drives over
// a b-index (JoinableIterator.hpp gives the protocol). Besides stepping either way it joins:
// forward to the first item not below a key, backward to the last item not above it, searching
// the open block from the current item first and the node tree only when the block cannot
// answer. The tree steps keep a join stack between calls, so that successive joins continue
// from the path of the last one instead of the root; the stack is reused only by a step of the
// same kind (forward, backward or bound) whose key has not gone back past the last one's, and
// is emptied otherwise. An optional limit is an exclusive bound on the far side of the
// iteration direction: items beyond it end the iteration.
// Keys and limits are of bindex_item_traits<T>: key-value items join by key, range-tree block
// items by address (their limits are addresses too, compared with the items' addresses).
// v_bindex_joinable_iterator adds getIterator, a plain iterator at the joined item.
// The iterator keeps a pointer to the index's node tree, which must outlive it, and holds
// mappings of the open block (or, for a block in one page of the fast page table, a pin on that
// page's lock with the items read in place), its node and the nodes on its stack; it reads
// without locks, so the owner keeps writers away while it is open (reset() lets go of every
// mapping).
// Not thread-safe: one thread at a time; copies share mappings only.
// Invariants: at the end exactly when the block iterator stands on no item (stopped, or run off
// the index or the limit); when on an item, the block is the current node's and mapped.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <core/collections/b_index/SortedArray.hpp>
#include <core/collections/b_index/bindex_item_traits.hpp>
#include <core/collections/b_index/bindex_types.hpp>
#include <core/collections/b_index/v_bindex_iterator.hpp>
#include <core/collections/vector/joinable_const_iterator.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    template <typename T, typename AddrT, typename Cmp> class v_bindex_joinable_const_iterator
    {
    protected:
        using tree = bindex_tree<T, AddrT, Cmp>;
        using node_ptr = typename tree::node_ptr;
        using traits = bindex_item_traits<T>;
        using tree_type = typename tree::tree_type;
        using tree_iterator = typename tree::tree_iterator;
        using block_type = typename tree::block_type;
        using join_algorithms = typename tree::join_algorithms;
        using join_stack = typename tree::join_stack;

    public:
        using value_type = T;
        using key_type = typename traits::join_key_type;
        using limit_type = typename traits::limit_type;
        using block_iterator = joinable_const_iterator<T, Cmp>;

        // On the first item (direction > 0) or the last one; at the end over no items.
        v_bindex_joinable_const_iterator(const tree_type &tree, std::uint32_t node_capacity, std::int32_t direction)
            : m_tree(&tree), m_node_capacity(node_capacity), m_direction(direction), m_limit_direction(direction)
        {
            if (direction > 0) {
                m_node = tree.begin();
                if (!(m_node == tree.end())) {
                    open(true);
                }
            } else {
                m_node = tree.end();
                if (tree.isNull()) {
                    return;
                }
                // the head's right link names the last node (the head itself when empty): no
                // climb from the end through the root
                const tree_iterator last(tree_type::node_traits::get_right(tree.header()));
                if (!(last == m_node)) {
                    m_node = last;
                    open(false);
                }
            }
        }

        // On the source's item (or an equivalent one the block search meets), at the end when
        // the source is; same direction and limit, an empty join stack.
        v_bindex_joinable_const_iterator(const v_bindex_joinable_const_iterator &other)
            : m_tree(other.m_tree), m_node_capacity(other.m_node_capacity), m_direction(other.m_direction),
              m_node(other.m_node), m_limit_direction(other.m_limit_direction), m_limit_set(other.m_limit_set),
              m_limit(other.m_limit)
        {
            if (other.isEnd() || m_tree->empty()) {
                return;
            }
            open(m_direction > 0);
            join(traits::joinKeyOf(*other), m_direction);
        }

        v_bindex_joinable_const_iterator(v_bindex_joinable_const_iterator &&) noexcept = default;
        v_bindex_joinable_const_iterator &operator=(const v_bindex_joinable_const_iterator &) = default;
        v_bindex_joinable_const_iterator &operator=(v_bindex_joinable_const_iterator &&) noexcept = default;

        // Requires: not at the end.
        T operator*() const { return *m_items; }

        bool isEnd() const { return m_items.isEnd(); }
        void stop() { setEnd(); }

        // The iterator over the open block's items (its current position, its end).
        const block_iterator &getBlockIterator() const { return m_items; }
        // The same, for a caller that steps it itself between the block's first and last item
        // while no limit is set, where a step of this iterator does just that. It stays this
        // iterator's member for its life.
        block_iterator &blockIterator() { return m_items; }
        std::uint32_t getNodeCapacity() const { return m_node_capacity; }

        // Sets the limit; ends the iteration when the current item lies beyond it. True when
        // still on an item.
        bool limitBy(const limit_type &limit)
        {
            m_limit = limit;
            m_limit_set = true;
            if (!isEnd() && !within(*m_items)) {
                setEnd();
            }
            return !isEnd();
        }

        bool hasLimit() const { return m_limit_set; }
        // Requires: hasLimit().
        const limit_type &getLimit() const { return m_limit; }

        v_bindex_joinable_const_iterator clone() const { return *this; }

        // Requires (both): not at the end. They move in key order whatever the direction.
        v_bindex_joinable_const_iterator &operator++()
        {
            ++m_items;
            if (m_items.isEnd()) {
                ++m_node;
                if (m_node == m_tree->end()) {
                    setEnd();
                    return *this;
                }
                open(true);
            }
            endOutsideLimit();
            return *this;
        }

        v_bindex_joinable_const_iterator &operator--()
        {
            if (m_items.current() == m_items.items().begin()) {
                if (m_node == m_tree->begin()) {
                    setEnd();
                    return *this;
                }
                --m_node;
                open(false);
            } else {
                --m_items;
            }
            endOutsideLimit();
            return *this;
        }

        // direction > 0: to the first item not below the key at or after the current one;
        // otherwise to the last item not above it at or before the current one. From the end
        // the whole index is searched. True when on an item within the limit afterwards; a key
        // beyond the limit fails at once.
        template <typename K> bool join(const K &raw_key, std::int32_t direction)
        {
            const key_type key = toKey(raw_key);
            if (!within(key)) {
                setEnd();
                return false;
            }
            return direction > 0 ? joinForward(key, direction) : joinBackward(key, direction);
        }

        // Drops every mapping and the join stack; the iterator is at the end and can be joined.
        void reset()
        {
            clearStack();
            (*m_node).detach();
            m_block.commit();
            m_pin.reset();
            setEnd();
        }

        // Moves back to the first item not below the key among those up to the current one.
        // InternalException once a limit is set: bound first, limit next.
        // Requires: not at the end.
        template <typename K> void joinBound(const K &raw_key)
        {
            if (m_limit_set) {
                THROWF(InternalException)
                    << "joinBound cannot be used with limited iterator, first call joinBound, set limits next";
            }
            const key_type key = toKey(raw_key);
            if (Cmp{}(key, tree::keyOf(*m_node)) && !(m_node == m_tree->begin())) {
                useStack(StackKind::bound, key);
                if (m_stack.empty()) {
                    join_algorithms::beginJoinBackward(m_tree->header(), m_stack);
                }
                join_algorithms::joinBound(m_stack, key, m_tree->getComparator());
                const tree_iterator top(m_stack.top());
                if (!(top == m_node)) {
                    m_node = top;
                    open(false);
                }
                if (!(m_node == m_tree->begin())) {
                    tree_iterator prev = m_node;
                    --prev;
                    block_type block = tree::openBlock(*prev);
                    if (!Cmp{}(block_type::itemAt(block.end() - sizeof(T)), key)) {
                        m_node = prev;
                        open(false);
                    }
                }
            }
            m_items.joinBound(key);
        }

        // The greatest item not above the key at or before the current position (anywhere when
        // at the end), reported as a K (an item, or its key part), with true when it is within
        // the limit. The iterator does not move.
        template <typename K> std::pair<K, bool> peek(const K &raw_key) const
        {
            const std::pair<K, bool> none{zeroOf<K>(), false};
            const key_type key = toKey(raw_key);
            if (!within(key)) {
                return none;
            }
            std::optional<T> found;
            if (!isEnd()) {
                const auto [item, ok] = m_items.peek(key);
                if (ok) {
                    found = item;
                }
            }
            if (!found) {
                found = peekBefore(key);
            }
            if (!found || !within(*found)) {
                return none;
            }
            return {asKey<K>(*found), true};
        }

        // Whether the next item in the iteration direction (in the neighbouring block at an
        // edge) is equivalent to the current one. Requires: not at the end.
        bool isNextKeyDuplicated() const
        {
            const T current = *m_items;
            const T *at = m_items.current();
            if (m_direction > 0) {
                if (at + 1 != m_items.items().end()) {
                    return equivalent(SortedArray<T, Cmp>::itemAt(at + 1), current);
                }
                tree_iterator next = m_node;
                ++next;
                if (next == m_tree->end()) {
                    return false;
                }
                return equivalent(block_type::itemAt(tree::openBlock(*next).begin()), current);
            }
            if (at != m_items.items().begin()) {
                return equivalent(SortedArray<T, Cmp>::itemAt(at - 1), current);
            }
            if (m_node == m_tree->begin()) {
                return false;
            }
            tree_iterator prev = m_node;
            --prev;
            return equivalent(block_type::itemAt(tree::openBlock(*prev).end() - sizeof(T)), current);
        }

    protected:
        enum class StackKind : std::uint8_t
        {
            none,
            forward,
            backward,
            bound
        };

        template <typename X> static X zeroOf() { return std::bit_cast<X>(std::array<std::uint8_t, sizeof(X)>{}); }

        template <typename K> static key_type toKey(const K &key)
        {
            if constexpr (std::is_same_v<K, T>) {
                return traits::joinKeyOf(key);
            } else {
                return key_type(key);
            }
        }

        template <typename K> static K asKey(const T &item)
        {
            if constexpr (std::is_same_v<K, T>) {
                return item;
            } else {
                return K(traits::joinKeyOf(item));
            }
        }

        static bool equivalent(const T &a, const T &b) { return !Cmp{}(a, b) && !Cmp{}(b, a); }

        // Forward: below the limit; backward: above it; direction 0: nothing once one is set.
        template <typename X> bool within(const X &x) const
        {
            if (!m_limit_set) {
                return true;
            }
            if (m_limit_direction > 0) {
                return Cmp{}(x, m_limit);
            }
            return m_limit_direction < 0 && Cmp{}(m_limit, x);
        }

        void setEnd() { m_items = block_iterator(nullptr, nullptr, m_direction); }

        void endOutsideLimit()
        {
            if (!within(*m_items)) {
                setEnd();
            }
        }

        bool postCheck()
        {
            endOutsideLimit();
            return !isEnd();
        }

        // Opens the current node's block on its first or last item.
        // Reads the current node's block in place when it can (pinned), else maps it.
        void open(bool on_first)
        {
            const node_ptr &node = *m_node;
            typename tree::pinned_items pinned;
            if (tree::pinBlock(node.getMemspace(), node->m_data.getBlock(), m_pin, pinned)) {
                m_block = block_type();
                m_items = block_iterator(reinterpret_cast<const T *>(pinned.m_begin),
                                         reinterpret_cast<const T *>(pinned.m_end), on_first ? 1 : -1);
                return;
            }
            m_block = tree::openBlock(node);
            m_pin.reset();
            const auto *begin = reinterpret_cast<const T *>(m_block.begin());
            const auto *end = reinterpret_cast<const T *>(m_block.end());
            m_items = block_iterator(begin, end, on_first ? 1 : -1);
        }

        void clearStack()
        {
            m_stack.clear();
            m_stack_kind = StackKind::none;
        }

        // Keeps the stack for a tree step of the same kind whose key has not gone back past
        // the last one's (forward: not below it; backward and bound: not above it).
        void useStack(StackKind kind, const key_type &key)
        {
            const bool gone_back = kind == StackKind::forward ? Cmp{}(key, m_stack_key) : Cmp{}(m_stack_key, key);
            if (m_stack_kind != kind || gone_back) {
                m_stack.clear();
            }
            m_stack_kind = kind;
            m_stack_key = key;
        }

        bool joinForward(const key_type &key, std::int32_t direction)
        {
            // whether this call searched the current node's block (not when it began at the end)
            bool searched = false;
            if (!isEnd()) {
                if (m_items.join(key, direction)) {
                    return postCheck();
                }
                searched = true;
            }
            if (m_tree->empty()) {
                setEnd();
                return false;
            }
            const auto comp = m_tree->getComparator();
            for (;;) {
                useStack(StackKind::forward, key);
                if (m_stack.empty()) {
                    join_algorithms::beginJoinForward(m_tree->header(), m_stack, key, comp);
                }
                // whether the chosen node's block must hold the answer
                bool certain = false;
                if (!m_stack.empty() && join_algorithms::joinForward(m_stack, key, comp)) {
                    const tree_iterator top(m_stack.top());
                    tree_iterator target = top;
                    certain = true;
                    // the node before top holds items below its key, perhaps some not below the key
                    if (Cmp{}(key, tree::keyOf(*top)) && !(top == m_tree->begin())) {
                        tree_iterator prev = top;
                        --prev;
                        if (!(searched && prev == m_node)) {
                            target = prev;
                            certain = false;
                        }
                    }
                    m_node = target;
                } else {
                    tree_iterator last = m_tree->end();
                    --last;
                    if (searched && last == m_node) {
                        setEnd();
                        return false;
                    }
                    m_node = last;
                }
                open(true);
                if (m_items.join(key, direction)) {
                    return postCheck();
                }
                if (certain) {
                    tree::damaged();
                }
                searched = true;
            }
        }

        bool joinBackward(const key_type &key, std::int32_t direction)
        {
            if (!isEnd() && m_items.join(key, direction)) {
                return postCheck();
            }
            const auto comp = m_tree->getComparator();
            useStack(StackKind::backward, key);
            if (m_stack.empty()) {
                join_algorithms::beginJoinBackward(m_tree->header(), m_stack, key, comp);
            }
            if (m_stack.empty() || !join_algorithms::joinBackward(m_stack, key, comp)) {
                setEnd();
                return false;
            }
            m_node = tree_iterator(m_stack.top());
            open(false);
            // the node's key, its first item, is not above the key
            if (!m_items.join(key, direction)) {
                tree::damaged();
            }
            return postCheck();
        }

        // The greatest item not above the key in the nodes before the current position, from
        // a copy of the join stack when the last tree step left one that fits.
        std::optional<T> peekBefore(const key_type &key) const
        {
            join_stack stack;
            if (m_stack_kind == StackKind::backward && !Cmp{}(m_stack_key, key)) {
                stack = m_stack;
            }
            const auto comp = m_tree->getComparator();
            if (stack.empty()) {
                join_algorithms::beginJoinBackward(m_tree->header(), stack, key, comp);
            }
            if (stack.empty() || !join_algorithms::joinBackward(stack, key, comp)) {
                return std::nullopt;
            }
            const block_type block = tree::openBlock(stack.top());
            const SortedArray<T, Cmp> items(reinterpret_cast<const T *>(block.begin()),
                                            reinterpret_cast<const T *>(block.end()));
            const T *found = items.join(items.end(), key, -1);
            if (found == items.end()) {
                tree::damaged();
            }
            return SortedArray<T, Cmp>::itemAt(found);
        }

        const tree_type *m_tree;
        std::uint32_t m_node_capacity;
        std::int32_t m_direction;
        join_stack m_stack;
        StackKind m_stack_kind = StackKind::none;
        key_type m_stack_key = zeroOf<key_type>();
        tree_iterator m_node;
        // the open block: mapped by the handle, or read in place with its page's lock pinned
        block_type m_block;
        std::shared_ptr<ResourceLock> m_pin;
        block_iterator m_items{nullptr, nullptr, -1};
        std::int32_t m_limit_direction;
        bool m_limit_set = false;
        limit_type m_limit = zeroOf<limit_type>();
    };

    template <typename T, typename AddrT, typename Cmp>
    class v_bindex_joinable_iterator : public v_bindex_joinable_const_iterator<T, AddrT, Cmp>
    {
        using base = v_bindex_joinable_const_iterator<T, AddrT, Cmp>;

    public:
        using base::base;

        v_bindex_joinable_iterator(const base &other) : base(other) {}

        // A plain iterator on the current item, sharing the block's mapping; this iterator
        // does not move. Requires: not at the end.
        v_bindex_iterator<T, AddrT, Cmp> getIterator() const
        {
            using iterator = v_bindex_iterator<T, AddrT, Cmp>;
            if (!this->m_pin) {
                return iterator(*this->m_tree, typename iterator::tree_iterator(this->m_node),
                                typename iterator::block_type(this->m_block),
                                reinterpret_cast<const std::uint8_t *>(this->m_items.current()));
            }
            // a block read in place is mapped for the plain iterator, at the same index
            const auto index = static_cast<std::uint64_t>(this->m_items.current() - this->m_items.items().begin());
            typename iterator::block_type block = base::tree::openBlock(*this->m_node);
            const std::uint8_t *position = block.begin() + index * sizeof(T);
            return iterator(*this->m_tree, typename iterator::tree_iterator(this->m_node), std::move(block), position);
        }
    };

}
