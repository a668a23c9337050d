// sg_tree_data<NodeT>: the stored head of a b-index node tree or a map tree, little-endian:
//   0  u64 header parent link: the root (0 when the tree is empty)
//   8  u64 header left link: the leftmost node (the head's own address when empty)
//   16 u64 header right link: the rightmost node (the head's own address when empty)
//   24 u32 node count        28 u32 maximum node count
//   32 reserved to the end, written as zeros
// It is as long as the fixed part of one node of its kind (sizeof(NodeT)), but at least 33
// bytes; map heads, whose fixed node part is the 24 bytes of links, are 33 bytes. The head's
// first 24 bytes are the tree's header node, so a handle on the head serves as a node pointer.
// Built with every byte 0; the tree's creator then points left and right at the head itself.
// An overlay of alignment 1; the counts are read and written by byte copies. Not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <core/collections/intrusive_tree/tree_ptr_set.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/base.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <typename NodeT> class sg_tree_data : public o_fixed<sg_tree_data<NodeT>>
    {
    public:
        static constexpr std::size_t c_size = sizeof(NodeT) > 33 ? sizeof(NodeT) : 33;

        sg_tree_data()
        {
            std::memset(m_count, 0, sizeof(m_count));
            std::memset(m_max_count, 0, sizeof(m_max_count));
            std::memset(m_reserved, 0, sizeof(m_reserved));
        }

        const tree_ptr_set<Address> &links() const { return m_links; }
        tree_ptr_set<Address> &links() { return m_links; }

        std::uint32_t getCount() const { return load(m_count); }
        void setCount(std::uint32_t count) { std::memcpy(m_count, &count, sizeof(count)); }
        std::uint32_t getMaxCount() const { return load(m_max_count); }
        void setMaxCount(std::uint32_t count) { std::memcpy(m_max_count, &count, sizeof(count)); }

    private:
        static std::uint32_t load(const std::uint8_t *at)
        {
            std::uint32_t value;
            std::memcpy(&value, at, sizeof(value));
            return value;
        }

        tree_ptr_set<Address> m_links;
        std::uint8_t m_count[4];
        std::uint8_t m_max_count[4];
        std::uint8_t m_reserved[c_size - 32];
    };
#pragma pack(pop)

    // At least 33 bytes, else as long as a node.
    static_assert(sizeof(sg_tree_data<tree_ptr_set<>>) == 33);
    static_assert(sizeof(sg_tree_data<std::array<std::uint8_t, 40>>) == 40);

}
