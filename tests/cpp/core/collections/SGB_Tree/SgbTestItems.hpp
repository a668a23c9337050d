// Items of the sorted-group tree tests: 8 bytes, ordered by key alone, so that equal items
// (same key, different tags) show which slot an operation picks; a bare u32 is a key probe.
// The tree over them keeps plain links and no headers, like the allocators' trees.
#pragma once

#include <cstdint>
#include <ostream>

#include <core/collections/SGB_Tree/SGB_Tree.hpp>

namespace hvk::testing
{

#pragma pack(push, 1)
    struct SgbItem
    {
        std::uint32_t m_key;
        std::uint32_t m_tag;

        SgbItem(std::uint32_t key = 0, std::uint32_t tag = 0) : m_key(key), m_tag(tag) {}

        // By value: the packed fields must not be bound to references.
        std::uint32_t key() const { return m_key; }
        std::uint32_t tag() const { return m_tag; }

        struct CompT
        {
            bool operator()(const SgbItem &lhs, const SgbItem &rhs) const { return lhs.m_key < rhs.m_key; }
            bool operator()(const SgbItem &lhs, std::uint32_t rhs) const { return lhs.m_key < rhs; }
            bool operator()(std::uint32_t lhs, const SgbItem &rhs) const { return lhs < rhs.m_key; }
        };

        // The same item: key and tag; a bare key matches any tag.
        struct EqualT
        {
            bool operator()(const SgbItem &lhs, const SgbItem &rhs) const
            {
                return lhs.m_key == rhs.m_key && lhs.m_tag == rhs.m_tag;
            }
            bool operator()(const SgbItem &lhs, std::uint32_t rhs) const { return lhs.m_key == rhs; }
        };

        bool operator==(const SgbItem &other) const { return m_key == other.m_key && m_tag == other.m_tag; }
    };
#pragma pack(pop)

    static_assert(sizeof(SgbItem) == 8);

    inline std::ostream &operator<<(std::ostream &os, const SgbItem &item)
    {
        const std::uint32_t key = item.m_key;
        const std::uint32_t tag = item.m_tag;
        return os << "(" << key << ", " << tag << ")";
    }

    using sgb_test_types = sgb_types<SgbItem, SgbItem::CompT, SgbItem::EqualT>;
    using SgbTestTree = SGB_Tree<sgb_test_types>;
    using SgbTestNode = sgb_test_types::o_sgb_node_t;

}
