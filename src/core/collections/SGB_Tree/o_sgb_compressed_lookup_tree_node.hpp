// o_sgb_compressed_lookup_tree_node<TypesT>: one node of a compressed lookup tree (the page
// indexes), little-endian:
//   0  three u64 tree links   24 u16 node size   26 u16 item count
//   28 block header H (the node's u32 base: the high part every item of the node shares)
//   28 + |H| u16 lookup counter   + 2 u16 flags (bit 0 sorted, bit 1 back layout)
//   36 item slots: capacity = (node size - 36) / size of the compressed item C
// Items are read in one of two orders: front layout slot 0, 1, ...; back layout slot
// capacity - 1, capacity - 2, .... In reading order they form a binary min-heap, or, when the
// sorted bit is set, an ascending run (which is a heap too, so an insertion needs no work).
// Sorting a node writes the ascending run into the far end of the item area and flips the
// layout, so that no item is moved twice.
// An overlay of alignment 1, changed only through a mapping made for writing; not thread-safe.
// Invariant: every item of the node fits its block header; count <= capacity.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <core/collections/SGB_Tree/dheap.hpp>
#include <core/collections/SGB_Tree/o_sgb_tree_head.hpp>
#include <core/collections/SGB_Tree/o_sgb_tree_node.hpp>
#include <core/collections/intrusive_tree/tree_ptr_set.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/serialization/Foundation.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <typename TypesT> class o_sgb_compressed_lookup_tree_node
    {
    public:
        using item_t = typename TypesT::item_t;
        using compressed_t = typename TypesT::compressed_t;
        using header_t = typename TypesT::header_t;
        using ccomp_t = typename TypesT::ccomp_t;
        using tree_head_type = o_sgb_tree_head<typename TypesT::tree_header_t>;
        using HeapCompT = sgb_heap_comp<ccomp_t>;
        using const_sorting_iterator = sgb_sorting_iterator<compressed_t, HeapCompT>;

        static_assert(alignof(compressed_t) == 1 && alignof(header_t) == 1);
        static constexpr std::uint64_t c_items_offset = 28 + sizeof(header_t) + 4;
        static constexpr std::uint16_t c_sorted = 0x1;
        static constexpr std::uint16_t c_back = 0x2;

        // Holding the one item, sorted, front layout, its base taken from the item.
        o_sgb_compressed_lookup_tree_node(const item_t &item, const std::uint64_t &node_size, const HeapCompT &)
            : m_size(static_cast<std::uint16_t>(node_size)), m_header(item)
        {
            slot(0) = m_header.compress(item);
            m_count = 1;
        }

        static std::uint64_t measure(const item_t &, const std::uint64_t &node_size, const HeapCompT &)
        {
            return static_cast<std::uint16_t>(node_size);
        }
        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            return o_sgb_tree_head<>::safeSizeOf(buf);
        }
        template <typename... Args> static o_sgb_compressed_lookup_tree_node &__new(void *at, const Args &...args)
        {
            return *new (at) o_sgb_compressed_lookup_tree_node(args...);
        }

        static std::uint64_t capacityOf(std::uint64_t node_size)
        {
            return (node_size - c_items_offset) / sizeof(compressed_t);
        }

        // InternalException "Corrupted SGB_CompressedLookupTree node found at " + address unless
        // the node lies within the mapped bytes and holds no more items than its capacity.
        void checkIntegrity(std::uint64_t mapped_size, std::uint64_t address) const
        {
            if (m_size > mapped_size || m_size < c_items_offset + sizeof(compressed_t) || m_count > capacity()) {
                THROWF(InternalException) << "Corrupted SGB_CompressedLookupTree node found at " << address;
            }
        }

        std::uint64_t getNodeSize() const { return m_size; }
        std::uint64_t size() const { return m_count; }
        std::uint64_t capacity() const { return capacityOf(m_size); }
        bool isFull() const { return m_size - c_items_offset - m_count * sizeof(compressed_t) < sizeof(compressed_t); }
        bool isSorted() const { return (m_flags & c_sorted) != 0; }
        bool isBack() const { return (m_flags & c_back) != 0; }
        std::uint16_t getLookupCount() const { return m_lookup_count; }
        const header_t &header() const { return m_header; }

        // The item at a reading position.
        const compressed_t &at(std::size_t position) const
        {
            return isBack() ? items()[capacity() - 1 - position] : items()[position];
        }
        std::size_t positionOf(const compressed_t *item) const
        {
            const std::size_t index = static_cast<std::size_t>(item - items());
            return isBack() ? capacity() - 1 - index : index;
        }
        item_t uncompress(const compressed_t &item) const { return m_header.uncompress(item); }
        // The node's key: its smallest item, uncompressed.
        item_t get_key() const { return uncompress(at(0)); }

        // Adds the item at reading position count and sifts it up; the node becomes a heap.
        // Requires: not full; the item compressed against this node's header.
        void append(const compressed_t &item, const HeapCompT &comp)
        {
            withOrder([&](auto ops, compressed_t *first) {
                *decltype(ops)::at(first, m_count) = item;
                dheap::push<2, decltype(ops)>(first, std::size_t(m_count) + 1, comp);
            });
            m_count = static_cast<std::uint16_t>(m_count + 1);
            m_lookup_count = 0;
            m_flags = static_cast<std::uint16_t>(m_flags & ~c_sorted);
        }

        // One lookup more; the third since the last change sorts the node.
        void onLookup(const HeapCompT &comp, std::uint16_t threshold)
        {
            if (isSorted()) {
                return;
            }
            m_lookup_count = static_cast<std::uint16_t>(m_lookup_count + 1);
            if (m_lookup_count >= threshold) {
                sort(comp);
            }
        }

        // The ascending run into the far end of the item area, the layout flipped (a single
        // item stays where it is).
        void sort(const HeapCompT &comp)
        {
            const std::size_t n = m_count;
            if (n >= 2) {
                const std::size_t out = capacity();
                withOrder([&](auto ops, compressed_t *first) { dheap::sort<2, decltype(ops)>(first, n, out, comp); });
                m_flags = static_cast<std::uint16_t>(m_flags ^ c_back);
            }
            m_flags = static_cast<std::uint16_t>(m_flags | c_sorted);
        }

        // The greatest item not above the compressed key (the first met among equal ones in an
        // unsorted node); null when the first item is above it.
        template <typename KeyT> const compressed_t *lower_equal_bound(const KeyT &key, const ccomp_t &less) const
        {
            if (isSorted()) {
                std::size_t lo = 0;
                std::size_t hi = m_count;
                while (lo < hi) {
                    const std::size_t mid = (lo + hi) / 2;
                    if (less(key, at(mid))) {
                        hi = mid;
                    } else {
                        lo = mid + 1;
                    }
                }
                return lo == 0 ? nullptr : &at(lo - 1);
            }
            const compressed_t *result = nullptr;
            for (std::size_t i = 0; i < m_count; ++i) {
                if (!less(key, at(i)) && (!result || less(*result, at(i)))) {
                    result = &at(i);
                }
            }
            return result;
        }

        // The smallest item not below the compressed key; null when none.
        template <typename KeyT> const compressed_t *upper_equal_bound(const KeyT &key, const ccomp_t &less) const
        {
            if (isSorted()) {
                std::size_t lo = 0;
                std::size_t hi = m_count;
                while (lo < hi) {
                    const std::size_t mid = (lo + hi) / 2;
                    if (less(at(mid), key)) {
                        lo = mid + 1;
                    } else {
                        hi = mid;
                    }
                }
                return lo == m_count ? nullptr : &at(lo);
            }
            const compressed_t *result = nullptr;
            for (std::size_t i = 0; i < m_count; ++i) {
                if (!less(at(i), key) && (!result || less(at(i), *result))) {
                    result = &at(i);
                }
            }
            return result;
        }

        // A largest item: the last in a sorted node, else among the heap's leaves.
        const compressed_t &largest(const HeapCompT &comp) const
        {
            if (isSorted()) {
                return at(m_count - 1);
            }
            std::size_t position = 0;
            withOrder([&](auto ops, const compressed_t *first) {
                position = dheap::find_min<2, decltype(ops)>(first, m_count, comp);
            });
            return at(position);
        }

        // Sorts the node when it is not, and returns the reading position of its middle item.
        std::size_t find_middle(const HeapCompT &comp)
        {
            if (!isSorted()) {
                sort(comp);
            }
            return m_count / 2;
        }

        // Every item after the middle moves to the destination; the middle leaves as well (the
        // destination was made from it). Requires: a sorted node.
        void rebalance_at(std::size_t middle, o_sgb_compressed_lookup_tree_node &destination, const HeapCompT &comp)
        {
            destination.append_sorted(*this, middle + 1, m_count, comp);
            m_count = static_cast<std::uint16_t>(middle);
        }

        // Adds the source's items at reading positions first .. last - 1, recompressed against
        // this node's header: in place after the last item when they do not go below it and
        // this node is sorted, else one by one.
        void append_sorted(const o_sgb_compressed_lookup_tree_node &source, std::size_t first, std::size_t last,
                           const HeapCompT &comp)
        {
            if (first >= last) {
                return;
            }
            const ccomp_t &less = comp.itemComp();
            const compressed_t head = m_header.compress(source.uncompress(source.at(first)));
            if (isSorted() && !less(head, at(m_count - 1))) {
                for (std::size_t i = first; i < last; ++i) {
                    slot(m_count) = m_header.compress(source.uncompress(source.at(i)));
                    m_count = static_cast<std::uint16_t>(m_count + 1);
                }
                return;
            }
            for (std::size_t i = first; i < last; ++i) {
                append(m_header.compress(source.uncompress(source.at(i))), comp);
            }
        }

        const_sorting_iterator cbegin_sorted(const HeapCompT &comp) const
        {
            std::vector<compressed_t> copy;
            copy.reserve(m_count);
            for (std::size_t i = 0; i < m_count; ++i) {
                copy.push_back(at(i));
            }
            return const_sorting_iterator(copy.data(), copy.size(), comp);
        }

    private:
        const compressed_t *items() const
        {
            return reinterpret_cast<const compressed_t *>(reinterpret_cast<const std::uint8_t *>(this) + c_items_offset);
        }
        compressed_t *items()
        {
            return reinterpret_cast<compressed_t *>(reinterpret_cast<std::uint8_t *>(this) + c_items_offset);
        }
        compressed_t &slot(std::size_t position)
        {
            return isBack() ? items()[capacity() - 1 - position] : items()[position];
        }

        // Calls f(walking direction, slot of reading position 0).
        template <typename F> void withOrder(F &&f)
        {
            if (isBack()) {
                f(dheap::ReverseOperators(), items() + capacity() - 1);
            } else {
                f(dheap::Operators(), items());
            }
        }
        template <typename F> void withOrder(F &&f) const
        {
            if (isBack()) {
                f(dheap::ReverseOperators(), items() + capacity() - 1);
            } else {
                f(dheap::Operators(), items());
            }
        }

        tree_ptr_set<std::uint64_t> m_links;
        std::uint16_t m_size;
        std::uint16_t m_count = 0;
        header_t m_header;
        std::uint16_t m_lookup_count = 0;
        std::uint16_t m_flags = c_sorted;
    };
#pragma pack(pop)

}
