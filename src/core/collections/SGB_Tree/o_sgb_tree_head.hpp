// o_sgb_tree_head<TreeHeaderT>: the stored head of a sorted-group tree, one block of the tree's
// node size, little-endian:
//   0  u64 root link (0 without nodes)     8  u64 leftmost link    16 u64 rightmost link
//   24 u16 node size of the tree's nodes   26 u64 node count       34 u64 maximum node count
//   42 u64 item count of the whole tree    50 tree header (TreeHeaderT, none in plain trees)
//   50 + TH to the node size: room for the tree's first node
// The first 26 bytes lie as in a node, so the head serves as the scapegoat tree's header node.
// The links and node counts belong to the scapegoat tree, the item count to the SGB tree.
// Built with every field 0 but the node size; the tree header is built with no arguments.
// An overlay of alignment 1 (fields read by value); not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <core/collections/intrusive_tree/tree_ptr_set.hpp>
#include <core/serialization/Foundation.hpp>
#include <core/serialization/base.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <typename TreeHeaderT = o_null> class o_sgb_tree_head
    {
    public:
        static constexpr std::uint64_t c_fixed_size = 50;
        static constexpr std::uint64_t c_header_size = std::is_empty_v<TreeHeaderT> ? 0 : sizeof(TreeHeaderT);
        // Where the head block's own node starts.
        static constexpr std::uint64_t c_node_offset = c_fixed_size + c_header_size;

        explicit o_sgb_tree_head(std::uint16_t node_size) : m_node_size(node_size)
        {
            TreeHeaderT::__new(bytes() + c_fixed_size);
        }

        static std::uint64_t measure(std::uint16_t node_size) { return node_size; }
        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            Foundation::require(Foundation::buffer_t<Buf>(buf), 26);
            std::uint16_t node_size;
            std::memcpy(&node_size, Foundation::startOf(Foundation::buffer_t<Buf>(buf)) + 24, sizeof(node_size));
            return node_size;
        }
        template <typename... Args> static o_sgb_tree_head &__new(void *at, const Args &...args)
        {
            return *new (at) o_sgb_tree_head(args...);
        }

        const tree_ptr_set<Address> &links() const { return m_links; }
        std::uint16_t getNodeSize() const { return m_node_size; }
        std::uint64_t getCount() const { return m_count; }
        void setCount(std::uint64_t count) { m_count = count; }
        std::uint64_t getMaxCount() const { return m_max_count; }
        void setMaxCount(std::uint64_t count) { m_max_count = count; }
        std::uint64_t getItemCount() const { return m_item_count; }
        void setItemCount(std::uint64_t count) { m_item_count = count; }

        const TreeHeaderT &treeHeader() const { return TreeHeaderT::__const_ref(bytes() + c_fixed_size); }
        TreeHeaderT &treeHeader() { return TreeHeaderT::__ref(bytes() + c_fixed_size); }

    private:
        const std::uint8_t *bytes() const { return reinterpret_cast<const std::uint8_t *>(this); }
        std::uint8_t *bytes() { return reinterpret_cast<std::uint8_t *>(this); }

        tree_ptr_set<Address> m_links;
        std::uint16_t m_node_size;
        std::uint64_t m_count = 0;
        std::uint64_t m_max_count = 0;
        std::uint64_t m_item_count = 0;
    };
#pragma pack(pop)

    static_assert(sizeof(o_sgb_tree_head<>) == 50);

}
