// o_sgb_tree_node<TypesT>: one node of a sorted-group tree, a block of node-size bytes holding
// many fixed-size items as a binary min-heap under the item order, little-endian:
//   0  u64 parent link   8 u64 left link   16 u64 right link    (the scapegoat tree's)
//   24 u16 node size     26 u16 item count
//   28 node header (none in plain trees)   28 + H: item slots 0 .. count - 1
// Slot 0 holds a smallest item, the node's key. Capacity: (node size - 28 - H) / item size;
// 508 items of 8 bytes in a 4096-byte node. The tree splits a full node before adding to it.
// HeapCompT is the item order with its arguments swapped, so the heap routines keep the
// smallest item on top; it carries the order's state (the page geometry of the aligned order).
// const_sorting_iterator reads a node in item order from a private copy of its items.
// An overlay of alignment 1, changed only through a mapping made for writing; not thread-safe.
// Invariant: count <= capacity; every slot i > 0 is not less than slot (i - 1) / 2.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <core/collections/SGB_Tree/dheap.hpp>
#include <core/collections/SGB_Tree/o_sgb_tree_head.hpp>
#include <core/collections/intrusive_tree/tree_ptr_set.hpp>
#include <core/memory/Settings.hpp>
#include <core/serialization/Foundation.hpp>

namespace hvk
{

    // The item order with its arguments swapped, holding the order itself.
    template <typename ItemCompT> class sgb_heap_comp
    {
    public:
        sgb_heap_comp() = default;
        explicit sgb_heap_comp(const ItemCompT &comp) : m_comp(comp) {}

        template <typename A, typename B> bool operator()(const A &lhs, const B &rhs) const { return m_comp(rhs, lhs); }
        const ItemCompT &itemComp() const { return m_comp; }

    private:
        [[no_unique_address]] ItemCompT m_comp{};
    };

    // A node's items in ascending order, from a copy taken when it was made: the current item
    // is the copy's slot 0, and advancing pops it.
    template <typename ItemT, typename HeapCompT> class sgb_sorting_iterator
    {
    public:
        sgb_sorting_iterator() = default;
        sgb_sorting_iterator(const ItemT *items, std::size_t count, const HeapCompT &comp)
            : m_items(items, items + count), m_count(count), m_comp(comp)
        {
        }

        bool is_end() const { return m_count == 0; }
        const ItemT &operator*() const { return m_items[0]; }
        const ItemT *operator->() const { return m_items.data(); }
        sgb_sorting_iterator &operator++()
        {
            dheap::pop<2>(m_items.data(), m_count, m_comp);
            --m_count;
            return *this;
        }

    private:
        std::vector<ItemT> m_items;
        std::size_t m_count = 0;
        [[no_unique_address]] HeapCompT m_comp{};
    };

#pragma pack(push, 1)
    template <typename TypesT> class o_sgb_tree_node
    {
    public:
        using item_t = typename TypesT::item_t;
        using comp_t = typename TypesT::comp_t;
        using equal_t = typename TypesT::equal_t;
        using count_t = typename TypesT::count_t;
        using address_t = typename TypesT::address_t;
        using node_header_t = typename TypesT::node_header_t;
        using tree_head_type = o_sgb_tree_head<typename TypesT::tree_header_t>;
        using HeapCompT = sgb_heap_comp<comp_t>;
        using const_sorting_iterator = sgb_sorting_iterator<item_t, HeapCompT>;

        static_assert(alignof(item_t) == 1 && std::is_trivially_copyable_v<item_t>, "items are packed values");
        static_assert(std::is_same_v<count_t, std::uint16_t>);

        static constexpr std::uint64_t c_fixed_size = 28;
        static constexpr std::uint64_t c_header_size = std::is_empty_v<node_header_t> ? 0 : sizeof(node_header_t);
        static constexpr std::uint64_t c_items_offset = c_fixed_size + c_header_size;

        // Empty: links 0, the size, no item, the header built in place.
        explicit o_sgb_tree_node(std::uint64_t node_size) : m_size(static_cast<count_t>(node_size))
        {
            node_header_t::__new(bytes() + c_fixed_size);
        }
        // Holding the one item.
        o_sgb_tree_node(const item_t &item, const std::uint64_t &node_size, const HeapCompT &comp)
            : o_sgb_tree_node(node_size)
        {
            append(comp, item);
        }

        template <typename... Args> static std::uint64_t measure(const Args &...args)
        {
            return static_cast<count_t>(sizeArg(args...));
        }
        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            Foundation::require(Foundation::buffer_t<Buf>(buf), 26);
            count_t size;
            std::memcpy(&size, Foundation::startOf(Foundation::buffer_t<Buf>(buf)) + 24, sizeof(size));
            return size;
        }
        template <typename... Args> static o_sgb_tree_node &__new(void *at, const Args &...args)
        {
            return *new (at) o_sgb_tree_node(args...);
        }

        static std::uint64_t capacityOf(std::uint64_t node_size) { return (node_size - c_items_offset) / sizeof(item_t); }

        std::uint64_t getNodeSize() const { return m_size; }
        std::uint64_t size() const { return m_count; }
        std::uint64_t capacity() const { return capacityOf(m_size); }
        bool isFull() const { return m_size - c_items_offset - m_count * sizeof(item_t) < sizeof(item_t); }

        // IOException "Data decoding error: corrupt data detected" unless the node lies within
        // the mapped bytes, holds at least one slot and no more items than its capacity.
        void checkIntegrity(std::uint64_t mapped_size, std::uint64_t = 0) const
        {
            if (m_size > mapped_size || m_size < c_items_offset + sizeof(item_t) || m_count > capacity()) {
                Settings::m_decode_error();
            }
        }

        const node_header_t &header() const { return node_header_t::__const_ref(bytes() + c_fixed_size); }
        node_header_t &header() { return node_header_t::__ref(bytes() + c_fixed_size); }
        const item_t *items() const { return reinterpret_cast<const item_t *>(bytes() + c_items_offset); }
        item_t *items() { return reinterpret_cast<item_t *>(bytes() + c_items_offset); }
        const item_t *begin() const { return items(); }
        const item_t *end() const { return items() + m_count; }
        std::size_t indexOf(const item_t *item) const { return static_cast<std::size_t>(item - items()); }

        // The node's key: its slot-0 item.
        item_t get_key() const { return items()[0]; }

        // Builds the item in slot count and sifts it up; returns its slot. Requires: not full.
        template <typename... Args> item_t *append(const HeapCompT &comp, const Args &...args)
        {
            const item_t item(args...);
            std::memcpy(static_cast<void *>(items() + m_count), &item, sizeof(item_t));
            m_count = static_cast<count_t>(m_count + 1);
            return items() + dheap::push<2>(items(), m_count, comp);
        }

        // Removes the item in the slot. Requires: slot < count.
        void erase_at(std::size_t slot, const HeapCompT &comp)
        {
            dheap::erase<2>(items(), m_count, slot, comp);
            m_count = static_cast<count_t>(m_count - 1);
        }

        // Removes the first item, in slot order, equal to the key under the item equality.
        template <typename KeyT> bool erase(const KeyT &key, const HeapCompT &comp)
        {
            const item_t *found = find_equal(key);
            if (!found) {
                return false;
            }
            erase_at(indexOf(found), comp);
            return true;
        }

        // The first item, in slot order, equal to the key under the item equality; null if none.
        template <typename KeyT> const item_t *find_equal(const KeyT &key) const
        {
            const equal_t equal{};
            for (const item_t *it = begin(); it != end(); ++it) {
                if (equal(*it, key)) {
                    return it;
                }
            }
            return nullptr;
        }

        template <typename KeyT> bool keyEqual(const KeyT &key, const HeapCompT &comp) const
        {
            const comp_t &less = comp.itemComp();
            return !less(items()[0], key) && !less(key, items()[0]);
        }

        // The smallest item not less than the key (the first in slot order among equal ones);
        // null when there is none. The heap is walked from the top, and below an item not less
        // than the key nothing is looked at: its subtree holds no smaller item and no earlier slot.
        template <typename KeyT> const item_t *upper_equal_bound(const KeyT &key, const HeapCompT &comp) const
        {
            const item_t *result = nullptr;
            if (m_count > 0) {
                upperFrom(0, key, comp.itemComp(), result);
            }
            return result;
        }

        // The greatest item not greater than the key (the first in slot order among equal
        // ones); null when there is none. One pass over the slots that takes no branch on the
        // order after the first candidate: pruning the heap below items greater than the key
        // saves little, as about half of the node lies below a key, and mispredicts at each step.
        template <typename KeyT> const item_t *lower_equal_bound(const KeyT &key, const HeapCompT &comp) const
        {
            const comp_t &less = comp.itemComp();
            const item_t *item = begin();
            const item_t *const last = end();
            while (item != last && less(key, *item)) {
                ++item;
            }
            if (item == last) {
                return nullptr;
            }
            const item_t *result = item;
            for (++item; item != last; ++item) {
                const bool better = !less(key, *item) & less(*result, *item);
                result = better ? item : result;
            }
            return result;
        }

        // A largest item, among the leaves; the highest slot among equal ones. Requires: count >= 1.
        const item_t *find_max(const HeapCompT &comp) const { return items() + dheap::find_min<2>(items(), m_count, comp); }

        // Moves items from the fuller of the two nodes to the other until they are within a
        // quarter of each other (at most two passes): every item not less than the pivot moves,
        // the pivot being the fuller node's slot (total / 2).
        void rebalance(o_sgb_tree_node &other, const HeapCompT &comp)
        {
            o_sgb_tree_node *src = this;
            o_sgb_tree_node *dst = &other;
            if (src->m_count < dst->m_count) {
                std::swap(src, dst);
            }
            const comp_t &less = comp.itemComp();
            for (int pass = 0; pass < 2 && src->m_count > dst->m_count; ++pass) {
                const item_t pivot = src->items()[(src->m_count + dst->m_count) / 2];
                std::size_t end = src->m_count;
                for (std::size_t i = 0; i < end;) {
                    const item_t item = src->items()[i];
                    if (less(item, pivot)) {
                        ++i;
                        continue;
                    }
                    if (src->m_count < 2) {
                        break;
                    }
                    dst->append(comp, item);
                    src->erase_at(i, comp);
                    --end;
                }
                const double total = double(src->m_count) + double(dst->m_count);
                if (std::abs(double(src->m_count) - double(dst->m_count)) / total < 0.25) {
                    break;
                }
            }
        }

        const_sorting_iterator cbegin_sorted(const HeapCompT &comp) const
        {
            return const_sorting_iterator(items(), m_count, comp);
        }

    private:
        // A depth-first walk of the heap from a slot; the recursion is as deep as the heap is high.
        template <typename KeyT>
        void upperFrom(std::size_t slot, const KeyT &key, const comp_t &less, const item_t *&result) const
        {
            const item_t *item = items() + slot;
            if (!less(*item, key)) {
                if (!result || less(*item, *result) || (!less(*result, *item) && item < result)) {
                    result = item;
                }
                return;
            }
            for (std::size_t child = 2 * slot + 1; child <= 2 * slot + 2 && child < m_count; ++child) {
                upperFrom(child, key, less, result);
            }
        }

        static std::uint64_t sizeArg(std::uint64_t node_size) { return node_size; }
        template <typename... Rest> static std::uint64_t sizeArg(const item_t &, const std::uint64_t &node_size, const Rest &...)
        {
            return node_size;
        }

        const std::uint8_t *bytes() const { return reinterpret_cast<const std::uint8_t *>(this); }
        std::uint8_t *bytes() { return reinterpret_cast<std::uint8_t *>(this); }

        tree_ptr_set<address_t> m_links;
        count_t m_size;
        count_t m_count = 0;
    };
#pragma pack(pop)

}
