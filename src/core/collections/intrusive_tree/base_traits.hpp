// base_traits_t<NodeT, NodePtrT>: the node traits over which the tree algorithms are
// instantiated. NodeT is the kind's node handle (intrusive_node or SGB_IntrusiveNode), which
// names the comparator; NodePtrT the node pointer, a v_ptr over the node layout. Every layout
// begins with a tree_ptr_set, so one reading of the links serves every kind.
// The node traits concept that tree_algorithms and sgtree_algorithms rely on:
//   node      the node handle type          node_ptr  the node pointer type
//   comp_t    the kind's comparator
//   get_parent / get_left / get_right (const node_ptr &p) -> node_ptr: a null p gives a null
//       pointer without memspace and maps nothing; otherwise p is mapped for reading and the
//       result is a new, unmapped pointer holding the link's address in p's memspace (a 0 link
//       gives a null pointer that carries the memspace).
//   set_parent / set_left / set_right (node_ptr &n, const node_ptr &v): takes write access to n
//       (modify) and stores v's address (0 for a null v), never its memspace.
//   cursor: node_cursor<node_ptr>; root(header) -> the cursor on the root; to_left / to_right
//       (cursor &) move it down a link; at(header, address) -> a mapped handle on a node.
//   set_parent_at / set_left_at / set_right_at (Memspace &, Address n, Address v): the same
//       link writes to the node at n without a handle (the node stays out of the modified list).
// Declaring a node kind, and the algorithms over it:
//   b-index nodes: using K = o_sgtree_node_traits<Payload, ItemComp>  (Payload: the item, then
//                  the u64 block address, with get_key()); head sg_tree_data<K::node_type>
//   map nodes:     using K = v_map_node_traits<ValueOverlay>; head sg_tree_data<K::node_type>
//   SGB nodes:     the handle SGB_IntrusiveNode<Layout, Item, ItemComp> (comparator
//                  sgb_node_traits<Layout, ItemComp>::comp_t over Layout::get_key()); head
//                  the SGB tree's own
//   then:          using traits = base_traits_t<K::node>;
//                  intrusive::detail::tree_algorithms<traits>, intrusive::sgtree_algorithms<traits>
// The header handed to the algorithms is the head's handle seen as a node pointer:
// as_node_ptr<traits::node_ptr>(head), or, where an algorithm takes any header, the head's
// handle itself; the link reads and writes take any handle (a vtypeless).
// Stateless; thread-safety as the handles.
#pragma once

#include <concepts>

#include <core/collections/intrusive_tree/node_ptr.hpp>
#include <core/collections/intrusive_tree/tree_ptr_set.hpp>
#include <core/memory/Address.hpp>

namespace hvk
{

    template <typename NodeT, typename NodePtrT = typename NodeT::node_ptr> struct base_traits_t
    {
        using node = NodeT;
        using node_ptr = NodePtrT;
        using comp_t = typename NodeT::comp_t;

        template <typename P> static node_ptr get_parent(const P &p) { return link(p, links_type::c_parent); }
        template <typename P> static node_ptr get_left(const P &p) { return link(p, links_type::c_left); }
        template <typename P> static node_ptr get_right(const P &p) { return link(p, links_type::c_right); }

        // Searches walk down with a cursor (node_cursor) and make handles for their results.
        using cursor = node_cursor<node_ptr>;
        // The cursor on the root of the tree under a non-null header (null for an empty tree).
        // The header is a handle on the tree's head: a node_ptr, or the tree's own handle (its
        // record starts with the links too).
        template <typename HeaderT> static cursor root(const HeaderT &header)
        {
            return cursor(header.getMemspace(), Address(links_type::__const_ref(header.getData()).get(links_type::c_parent)));
        }
        static void to_left(cursor &c) { c.moveDown(c.getLeft()); }
        static void to_right(cursor &c) { c.moveDown(c.getRight()); }
        // A handle on the node at the address, in the header's memspace, mapped for reading.
        template <typename HeaderT> static node_ptr at(const HeaderT &header, Address address)
        {
            Memspace &memspace = header.getMemspace();
            if constexpr (node_ptr::c_fixed_size != 0) {
                // the mapping made here, taken over by the handle
                return node_ptr(memspace, address,
                                memspace.getPrefix().mapRange(address, node_ptr::c_fixed_size, AccessOptions::read),
                                vtypeless::c_mapped);
            } else {
                node_ptr result(memspace, address);
                result.assureInitialized();
                return result;
            }
        }

        // Link writes to the node at an address without a handle on it (Prefix::modifyForWalk).
        static void set_parent_at(Memspace &ms, Address n, Address v) { store_at(ms, n, links_type::c_parent, v); }
        static void set_left_at(Memspace &ms, Address n, Address v) { store_at(ms, n, links_type::c_left, v); }
        static void set_right_at(Memspace &ms, Address n, Address v) { store_at(ms, n, links_type::c_right, v); }

        template <typename P> static void set_parent(P &n, const node_ptr &v) { store(n, links_type::c_parent, v); }
        template <typename P> static void set_left(P &n, const node_ptr &v) { store(n, links_type::c_left, v); }
        template <typename P> static void set_right(P &n, const node_ptr &v) { store(n, links_type::c_right, v); }

    private:
        using links_type = tree_ptr_set<Address>;

        template <typename P>
            requires std::derived_from<P, vtypeless>
        static node_ptr link(const P &p, unsigned offset)
        {
            if (p.isNull()) {
                return node_ptr();
            }
            return node_ptr(p.getMemspace(), Address(links_type::__const_ref(p.getData()).get(offset)));
        }

        static void store_at(Memspace &ms, Address n, unsigned offset, Address v)
        {
            MemLock keep;
            links_type::__ref(ms.getPrefix().modifyForWalk(n, write_size(ms, n), keep)).set(offset, v);
        }

        // The size a link write in place names the node by: its fixed size; a node that one page
        // of the fast table holds is written in that page whatever size names it, so its stored
        // size when its layout measures itself; else (over two pages the range must be what its
        // handles map) its allocation's.
        static std::uint64_t write_size(Memspace &ms, Address n)
        {
            using layout_type = typename node_ptr::layout_type;
            if constexpr (node_ptr::c_fixed_size != 0) {
                return node_ptr::c_fixed_size;
            } else {
                if constexpr (self_measured<layout_type>) {
                    std::uint64_t size = 0;
                    if (findMeasured<layout_type>(ms.getPrefix().fastPagesView(), n, size)) {
                        return size;
                    }
                }
                return ms.getAllocator().getAllocSize(n, node_ptr::c_realm);
            }
        }

        template <typename P>
            requires std::derived_from<P, vtypeless>
        static void store(P &n, unsigned offset, const node_ptr &v)
        {
            links_type::__ref(n.modify()).set(offset, v.getAddress());
        }
    };

}
