// Node pointers: a tree node is reached through a v_ptr over its stored layout (slot 0, realm
// 0), made from a link and mapped on its first read. These helpers give node identity and the
// views that the tree code needs of handles:
// - same_node: two handles stand on the same record when their memspaces are the same object
//   and their addresses are equal (a null handle with a memspace differs from one without);
//   state, options and mappings are not compared.
// - as_node_ptr: a handle of another type (the tree's head handle) seen as a node pointer: a
//   copy sharing its mapping and state.
// - reloaded: a new, unmapped handle on the same record, whose first read maps the newest
//   bytes. A handle mapped for reading before another handle's first write to the same page in
//   a commit cycle keeps showing the older bytes; reloading is the way past that.
// - node_cursor: a read position for searches down a tree, which visits a node without
//   making a handle for it (below).
// - self_measured, findMeasured: layouts that read a record's size from its first bytes, and a
//   record of one read in place in one page of the fast page table.
// Plain functions over handles; thread-safety as vtypeless.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>

#include <core/collections/intrusive_tree/tree_ptr_set.hpp>
#include <core/collections/intrusive_tree/walk_guard.hpp>
#include <core/memory/Allocator.hpp>
#include <core/memory/PageSpan.hpp>
#include <core/memory/Prefix.hpp>
#include <core/vspace/vtypeless.hpp>

namespace hvk
{

    // Whether a record layout measures a record from its first bytes: storedSize(bytes,
    // available) gives the size, 0 when the available bytes don't tell, and reads no more than
    // c_size_probe of them.
    template <typename LayoutT>
    concept self_measured = requires(const std::uint8_t *bytes, std::uint64_t available) {
        { LayoutT::storedSize(bytes, available) } -> std::convertible_to<std::uint64_t>;
        { LayoutT::c_size_probe } -> std::convertible_to<std::uint64_t>;
    };

    // The bytes of the record at the address, read in place, when the view holds the page of
    // its first byte and that page holds the whole record as its stored size gives it (then in
    // size); else null.
    template <self_measured LayoutT>
    const std::uint8_t *findMeasured(const FastPageTable::View &pages, Address address, std::uint64_t &size)
    {
        const std::uint8_t *bytes = pages.findRange(address, 1);
        if (!bytes) {
            return nullptr;
        }
        const std::uint64_t page_size = std::uint64_t(1) << pages.pageShift();
        const std::uint64_t available = page_size - (address & (page_size - 1));
        size = LayoutT::storedSize(bytes, available);
        return size != 0 && size <= available ? bytes : nullptr;
    }

    // node_cursor<PtrT>: the node a search stands on, by its address, with the node's bytes as
    // of the prefix's current state (read as Prefix::mapForWalk does, through a view of the fast
    // page table taken again whenever it is no longer current): a hop makes no handle and
    // takes no reference when the page is mapped already. Those bytes stay valid only until
    // anything else maps pages, so whatever reads the node through the cursor (the kinds' key
    // readers) reads the node's own bytes and maps nothing. PtrT is the tree's node pointer (a
    // v_ptr), whose layout starts with the links; a cursor offers the part of its read
    // interface that key readers use (isNull, getAddress, getMemspace, getData, ->,
    // getCachedSize: the node's size as the cursor read it).
    // A node's size: the layout's fixed size; else, for a layout that measures itself from its
    // first bytes (storedSize), that size, read in the page that holds the node's first byte;
    // else, and whenever the node has to be mapped, its allocation's (what its handles map).
    // A node over two pages that the table holds, no larger than the cursor's copy, is read from
    // both pages into that copy while no boundary lock is alive.
    // One thread; it holds at most one mapping of its own (pages not mapped before).
    template <typename PtrT> class node_cursor
    {
    public:
        using layout_type = typename PtrT::layout_type;

        node_cursor(Memspace &memspace, Address address)
            : m_memspace(&memspace), m_prefix(&memspace.getPrefix()), m_pages(m_prefix->fastPagesView())
        {
            moveTo(address);
        }
        // its bytes may be its own copy
        node_cursor(const node_cursor &) = delete;
        node_cursor &operator=(const node_cursor &) = delete;

        bool isNull() const { return !m_address.isValid(); }
        Address getAddress() const { return m_address; }
        Memspace &getMemspace() const { return *m_memspace; }
        // Requires: not null, and nothing mapped since the cursor arrived.
        const layout_type *getData() const { return reinterpret_cast<const layout_type *>(m_bytes); }
        const layout_type *operator->() const { return getData(); }
        std::optional<std::uint32_t> getCachedSize() const { return m_size; }

        // The node's links. Requires: not null, and nothing mapped since the cursor arrived.
        Address getParent() const { return link(links_type::c_parent); }
        Address getLeft() const { return link(links_type::c_left); }
        Address getRight() const { return link(links_type::c_right); }

        // Goes down to the child at the address (0: null). A descent that comes back to a node
        // it passed (damaged links) raises the decode error.
        void moveDown(Address address)
        {
            if (address.isValid()) {
                m_guard.step(address);
            }
            moveTo(address);
        }

        // Stands on the node at the address (0: null).
        void moveTo(Address address)
        {
            m_address = address;
            if (isNull()) {
                return;
            }
            m_mapped = false;
            if constexpr (c_measured) {
                // whatever mapped since the last hop (a caller's write) may have changed the table
                refreshPages();
                m_bytes = findInPage();
            } else {
                m_size = PtrT::c_fixed_size != 0 ? PtrT::c_fixed_size : allocatedSize();
                // after the size lookup, which may map pages, as may a caller's write
                refreshPages();
                m_bytes = m_pages.findRange(address, *m_size);
            }
            if (!m_bytes) [[unlikely]] {
                arriveOff();
            }
            // the search goes on to one of the children
            m_pages.prefetch(getLeft());
            m_pages.prefetch(getRight());
        }

        // Whether the cursor mapped the node it stands on (else it reads the node in place), and
        // that mapping: a search hands it to the handle of its result, so that no node is mapped
        // twice. Requires for mapping: mapped().
        bool mapped() const { return m_mapped; }
        const MemLock &mapping() const { return m_keep; }

        // A handle on the node, mapped for reading.
        PtrT handle() const
        {
            PtrT result(*m_memspace, m_address);
            result.assureInitialized();
            return result;
        }

    private:
        using links_type = tree_ptr_set<Address>;

        // whether the layout measures a node from its first bytes
        static constexpr bool c_measured =
            PtrT::c_fixed_size == 0 && self_measured<layout_type>;
        // the largest node read into the cursor's copy
        static constexpr std::uint32_t c_copy_size =
            c_measured ? 256 : (PtrT::c_fixed_size <= 256 ? PtrT::c_fixed_size : 0);

        std::uint32_t allocatedSize() const
        {
            return static_cast<std::uint32_t>(m_memspace->getAllocator().getAllocSize(m_address, PtrT::c_realm));
        }

        // The node's bytes when the page of its first byte is in the table and holds the whole
        // node as its stored size gives it (then m_size); else null.
        const std::uint8_t *findInPage()
        {
            std::uint64_t size = 0;
            const std::uint8_t *bytes = hvk::findMeasured<layout_type>(m_pages, m_address, size);
            if (bytes) {
                m_size = static_cast<std::uint32_t>(size);
            }
            return bytes;
        }

        void refreshPages()
        {
            if (!m_pages.current()) [[unlikely]] {
                renewPages();
            }
        }
        [[gnu::noinline]] void renewPages() { m_pages = m_prefix->fastPagesView(); }

        // Reaches a node the table doesn't hold in one page: read from both pages, else mapped.
        [[gnu::noinline]] void arriveOff()
        {
            if (copyAcross()) {
                m_bytes = m_copy.data();
            } else {
                if constexpr (c_measured) {
                    m_size = allocatedSize();
                }
                m_mapped = true;
                m_keep = m_prefix->mapRange(m_address, *m_size, AccessOptions::read);
                m_bytes = static_cast<const std::uint8_t *>(m_keep.m_buffer);
                // the mapping may have changed the table
                refreshPages();
            }
        }

        Address link(unsigned offset) const { return Address(links_type::__const_ref(m_bytes).get(offset)); }

        // Reads a node over two pages from the table's bytes of both; false when it can't.
        bool copyAcross()
        {
            if constexpr (c_copy_size == 0) {
                return false;
            } else if constexpr (c_measured) {
                // the stored size from the node's first bytes, then the node
                const PageSpan head = PageSpan::find(m_pages, m_address, layout_type::c_size_probe);
                if (!head) {
                    return false;
                }
                head.read(0, layout_type::c_size_probe, m_copy.data());
                const std::uint64_t size = layout_type::storedSize(m_copy.data(), layout_type::c_size_probe);
                if (size == 0 || size > c_copy_size) {
                    return false;
                }
                const PageSpan span = PageSpan::find(m_pages, m_address, size);
                if (!span) {
                    return false;
                }
                span.read(0, size, m_copy.data());
                m_size = static_cast<std::uint32_t>(size);
                return true;
            } else {
                const PageSpan span = PageSpan::find(m_pages, m_address, c_copy_size);
                if (!span) {
                    return false;
                }
                span.read(0, c_copy_size, m_copy.data());
                return true;
            }
        }

        Memspace *m_memspace;
        Prefix *m_prefix;
        FastPageTable::View m_pages;
        Address m_address = 0;
        const std::uint8_t *m_bytes = nullptr;
        std::optional<std::uint32_t> m_size;
        MemLock m_keep;
        // m_keep maps the node the cursor stands on
        bool m_mapped = false;
        walk_guard m_guard;
        // the node the cursor stands on when m_bytes points here
        std::array<std::uint8_t, std::max<std::uint32_t>(c_copy_size, 1)> m_copy;
    };

    template <typename T> struct is_node_cursor : std::false_type
    {
    };
    template <typename PtrT> struct is_node_cursor<node_cursor<PtrT>> : std::true_type
    {
    };

    inline bool same_node(const vtypeless &lhs, const vtypeless &rhs)
    {
        return lhs.getMemspacePtr() == rhs.getMemspacePtr() && lhs.getAddress() == rhs.getAddress();
    }

    template <typename PtrT> PtrT as_node_ptr(const vtypeless &handle)
    {
        PtrT result;
        static_cast<vtypeless &>(result) = handle;
        return result;
    }

    // A null handle stays as it is.
    template <typename PtrT> PtrT reloaded(const PtrT &handle)
    {
        if (handle.isNull()) {
            return handle;
        }
        return PtrT(handle.getMemspace(), handle.getAddress());
    }

}
