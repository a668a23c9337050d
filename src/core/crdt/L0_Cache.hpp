// crdt::L0_Cache<N, TreeT>: the sub-page allocator's cache of the last N blocks with free
// units, each held by an item iterator into an allocation-tree node already mapped for
// writing, with its unit count and a scan hint. It serves another allocation of a size it
// holds by one bit scan, without a tree search. The newest block enters slot 0 and pushes the
// others down to the first empty slot; one pushed out of the last slot is dropped. The slots
// keep their places and an order of them moves instead, and a slot keeps its node handle when
// the block entering it lies in the same mapping, so that entering a block seldom copies a
// handle.
// The iterators point into node mappings, so the owner clears the cache at commit and detach
// and before any block is added to or removed from the allocation tree. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <core/crdt/CRDT_Records.hpp>

namespace hvk::crdt
{

    template <std::size_t N, typename TreeT> class L0_Cache
    {
    public:
        using ItemIterator = typename TreeT::ItemIterator;

        // Requires: an iterator on a block whose node is mapped for writing.
        void addMutable(const ItemIterator &block)
        {
            // the first empty slot in order, else the last, goes to the front
            std::size_t last = N - 1;
            for (std::size_t i = 0; i < N; ++i) {
                if (m_slots[m_order[i]].m_block.isNull()) {
                    last = i;
                    break;
                }
            }
            const std::uint8_t entering = m_order[last];
            for (std::size_t i = last; i > 0; --i) {
                m_order[i] = m_order[i - 1];
            }
            m_order[0] = entering;
            Slot &slot = m_slots[entering];
            if (slot.m_block.m_node.isNull() || slot.m_block.m_node.getData() != block.m_node.getData()) {
                slot.m_block.m_node = block.m_node;
            }
            slot.m_block.m_item = block.m_item;
            slot.m_count = block->fillMap().units();
            slot.m_hint = 0;
        }

        // A unit of the first cached block of this stride; empty when there is none, when it
        // is full, or when the unit would end above the limit (the slot is then emptied).
        std::optional<std::uint32_t> tryAlloc(std::uint64_t size, std::optional<std::uint32_t> limit)
        {
            for (const std::uint8_t index : m_order) {
                Slot &slot = m_slots[index];
                if (slot.m_block.isNull() || slot.m_block->stride() != size) {
                    continue;
                }
                const auto address = slot.m_block->tryAllocUnit(limit, slot.m_count, slot.m_hint);
                if (!address || slot.m_block->fillMap().full()) {
                    slot = Slot();
                }
                return address;
            }
            return std::nullopt;
        }

        void clear() { m_slots = {}; }

    private:
        struct Slot
        {
            ItemIterator m_block;
            std::uint32_t m_count = 0;
            std::uint32_t m_hint = 0;
        };

        static constexpr std::array<std::uint8_t, N> initialOrder()
        {
            std::array<std::uint8_t, N> order{};
            for (std::size_t i = 0; i < N; ++i) {
                order[i] = static_cast<std::uint8_t>(i);
            }
            return order;
        }

        std::array<Slot, N> m_slots{};
        // m_order[i]: the slot at place i, place 0 the newest
        std::array<std::uint8_t, N> m_order = initialOrder();
    };

}
