// Test support for b-indexes: the node capacity a page size gives, a reading of every node (its
// key and its block's capacity and items, read back through fresh handles), the invariant check
// the tests run after each change (blocks ascending across nodes, each node keyed by its first
// item, no empty node, the head's count equal to the items), the items in walk order, and a
// fixture of u64 indexes in a test memspace that records what its drop callback is told.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/collections/b_index/v_bindex.hpp>
#include <support/TestMemspace.hpp>

namespace hvk::testing
{

    // The page size whose node capacity for items of the width is the given one.
    template <typename T> constexpr std::uint64_t pageFor(std::uint32_t capacity)
    {
        return 12 + std::uint64_t(capacity) * sizeof(T);
    }

    template <typename T> struct NodeView
    {
        T key;
        std::uint32_t capacity;
        std::vector<T> items;
    };

    template <typename IndexT> std::vector<NodeView<typename IndexT::value_type>> nodesOf(const IndexT &index)
    {
        using tree = typename IndexT::tree;
        using T = typename IndexT::value_type;
        std::vector<NodeView<T>> result;
        const auto &nodes = index.getTree();
        for (auto it = nodes.begin(), end = nodes.end(); it != end; ++it) {
            const auto block = tree::openBlock(reloaded(*it), {}, true);
            NodeView<T> view{tree::keyOf(*it), static_cast<std::uint32_t>(block.capacity()), {}};
            for (const std::uint8_t *at = block.begin(); at != block.end(); at += sizeof(T)) {
                view.items.push_back(tree::block_type::itemAt(at));
            }
            result.push_back(std::move(view));
        }
        return result;
    }

    // Block sizes in node order.
    template <typename IndexT> std::vector<std::size_t> blockSizes(const IndexT &index)
    {
        std::vector<std::size_t> sizes;
        for (const auto &node : nodesOf(index)) {
            sizes.push_back(node.items.size());
        }
        return sizes;
    }

    template <typename IndexT> std::vector<typename IndexT::value_type> walk(const IndexT &index)
    {
        std::vector<typename IndexT::value_type> items;
        for (auto it = index.begin(), end = index.end(); it != end; ++it) {
            items.push_back(*it);
        }
        return items;
    }

    template <typename T> bool sameBytes(const T &a, const T &b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

    // Returns a description of the first broken invariant, empty when all hold.
    template <typename IndexT> std::string brokenInvariant(const IndexT &index)
    {
        using T = typename IndexT::value_type;
        const typename IndexT::comp_type less{};
        std::uint64_t count = 0;
        bool has_last = false;
        T last{};
        std::size_t n = 0;
        for (const auto &node : nodesOf(index)) {
            if (node.items.empty()) {
                return "node " + std::to_string(n) + " is empty";
            }
            if (less(node.key, node.items.front()) || less(node.items.front(), node.key)) {
                return "node " + std::to_string(n) + " key differs from its first item";
            }
            if (node.items.size() > node.capacity) {
                return "node " + std::to_string(n) + " holds more than its capacity";
            }
            for (const T &item : node.items) {
                if (has_last && less(item, last)) {
                    return "items out of order in node " + std::to_string(n);
                }
                last = item;
                has_last = true;
            }
            count += node.items.size();
            ++n;
        }
        if (count != index.size()) {
            return "count " + std::to_string(index.size()) + " but " + std::to_string(count) + " items";
        }
        if (index.empty() != (n == 0)) {
            return "empty() disagrees with the node count";
        }
        return {};
    }

    struct BIndexFixture : public ::testing::Test
    {
        using Index = v_bindex<std::uint64_t>;
        using Items = std::vector<std::uint64_t>;

        TestMemspace tm;
        Memspace &ms = tm.memspace();
        Items dropped;
        Index::DropCallback drop = [this](const std::uint64_t &item) { dropped.push_back(item); };

        // The items appended to a new index of the node capacity, with the drop callback.
        Index appended(const Items &items, std::uint32_t capacity)
        {
            Index index(ms, pageFor<std::uint64_t>(capacity), drop);
            index.bulkPushBack(items.data(), items.data() + items.size());
            return index;
        }
    };

}
