// crdt::StripeCache<N, TreeT>: what the sub-page allocator's stripe search finds for a stride,
// kept so that an allocation the L0 cache misses searches neither the stripe tree nor the
// allocation tree: the address of the stride's stripe with the greatest address (the one the
// search takes), or that the stride has no stripe, and the place of that stripe's block in an
// allocation-tree node mapped for writing. Direct-mapped: stride s takes slot s mod N from any
// other stride.
// The owner keeps every entry true: it reports each stripe it adds or removes, forgets the
// blocks' places before a node of the allocation tree can be dropped and at commit (the places
// point into the cycle's mappings), and forgets everything at detach (the pages may roll
// back). A place is checked before it is used: records move inside and between nodes as the
// tree changes, so its slot must still hold the block's address, read through the entry's own
// handle, whose mapping keeps the node's bytes alive.
// A mask marks each slot written since the last clear, so that forgetting touches only those.
// Not thread-safe.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>

#include <core/crdt/CRDT_Records.hpp>

namespace hvk::crdt
{

    template <std::size_t N, typename TreeT> class StripeCache
    {
    public:
        using ItemIterator = typename TreeT::ItemIterator;
        using node_t = typename TreeT::node_t;
        // an entry's address when its stride has no stripe
        static constexpr std::uint32_t c_none = 0xFFFFFFFF;

        // The greatest address among the stride's stripes, c_none when it has none; empty when
        // not known.
        std::optional<std::uint32_t> find(std::uint32_t stride) const
        {
            const Entry &entry = slot(stride);
            return entry.m_stride == stride ? std::optional<std::uint32_t>(entry.m_address) : std::nullopt;
        }

        // What a search of the stripe tree found for the stride (c_none: no stripe).
        void found(std::uint32_t stride, std::uint32_t address)
        {
            Entry &entry = slot(stride);
            entry = Entry();
            m_used[stride % N / 64] |= std::uint64_t(1) << (stride % N % 64);
            entry.m_stride = stride;
            entry.m_address = address;
        }

        // The stripe is in the tree now.
        void added(const Stripe &stripe)
        {
            Entry &entry = slot(stripe.stride());
            if (entry.m_stride == stripe.stride() && (entry.m_address == c_none || entry.m_address < stripe.address())) {
                found(stripe.stride(), stripe.address());
            }
        }

        // The stripe is about to leave the tree (or may have): its stride is no longer known.
        void removed(const Stripe &stripe)
        {
            Entry &entry = slot(stripe.stride());
            if (entry.m_stride == stripe.stride()) {
                entry = Entry();
            }
        }

        // The block of the stripe, when the stripe is its stride's greatest and the place of
        // the block is known and still holds it; else null.
        const ItemIterator *block(const Stripe &stripe)
        {
            Entry &entry = slot(stripe.stride());
            if (entry.m_stride != stripe.stride() || entry.m_address != stripe.address() || !entry.m_node) {
                return nullptr;
            }
            const auto index = static_cast<std::size_t>(entry.m_block.m_item - entry.m_node->items());
            if (index >= entry.m_node->size() || entry.m_block->address() != stripe.address()) {
                return nullptr;
            }
            return &entry.m_block;
        }

        // Where the stripe's block lies, in a node mapped for writing; kept while the stripe is
        // its stride's greatest.
        void place(const Stripe &stripe, const ItemIterator &block)
        {
            Entry &entry = slot(stripe.stride());
            if (entry.m_stride == stripe.stride() && entry.m_address == stripe.address()) {
                entry.m_block = block;
                entry.m_node = &TreeT::nodeOf(entry.m_block.m_node);
            }
        }

        // Drops every block's place; the stripes stay known.
        void forgetBlocks()
        {
            forEachUsed([](Entry &entry) {
                if (entry.m_node) {
                    entry.m_block = ItemIterator();
                    entry.m_node = nullptr;
                }
            });
        }

        void clear()
        {
            forEachUsed([](Entry &entry) { entry = Entry(); });
            m_used = {};
        }

    private:
        struct Entry
        {
            // 0: the entry holds no stride
            std::uint32_t m_stride = 0;
            std::uint32_t m_address = c_none;
            // the block's record and its node, when the place is known
            ItemIterator m_block;
            const node_t *m_node = nullptr;
        };

        Entry &slot(std::uint32_t stride) { return m_entries[stride % N]; }
        const Entry &slot(std::uint32_t stride) const { return m_entries[stride % N]; }

        template <typename F> void forEachUsed(F f)
        {
            for (std::size_t word = 0; word < m_used.size(); ++word) {
                for (std::uint64_t bits = m_used[word]; bits; bits &= bits - 1) {
                    f(m_entries[word * 64 + static_cast<std::size_t>(std::countr_zero(bits))]);
                }
            }
        }

        std::array<Entry, N> m_entries{};
        // bit i of word i / 64: slot i has been written since the last clear
        std::array<std::uint64_t, (N + 63) / 64> m_used{};
    };

}
