// RT_RangeIterator<K>: the plain iterator of a range query: the UniqueAddress of every object
// of a range tree whose key lies in an RT_Range, and of the objects without a key when the range
// is open on their side (null-first: no lower bound; null-last: no upper bound). Order: those
// null objects first (null-first), then range after range in ascending key order, each block by
// descending address, then the null objects last (null-last); the walk stops at the first range
// that lies wholly beyond the upper bound. Keys are ordered across blocks, not within one.
// detach() lets go of every hold on the tree and keeps the position: the next use walks the tree
// as it then stands and goes on after the pairs already passed (those below the range the walk
// was in, and those of that range's span at or above the last pair examined, in block order), so
// nothing is handed out twice; null objects being handed out go on below the last one, those
// still to come (null-last) are read afresh. The current item is kept.
// Not thread-safe: one query, one thread; the tree is only read.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_Iterator.hpp>
#include <core/collections/range_tree/RT_IndexFields.hpp>
#include <core/collections/range_tree/RT_Range.hpp>
#include <core/collections/range_tree/RangeTree.hpp>
#include <core/collections/range_tree/SharedPtrWrapper.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/sha256.hpp>
#include <core/vspace/mptr.hpp>

namespace hvk
{

    template <typename K> class RT_RangeIterator : public FT_IteratorBase
    {
    public:
        using tree_t = RangeTree<K>;
        using item_t = BlockItemT<K>;
        using block_iterator = typename tree_t::block_t::const_iterator;

        // On the first item.
        RT_RangeIterator(std::uint64_t uid, const mptr &index, SharedPtrWrapper<K> tree, const RT_Range<K> &range,
                         bool null_first)
            : FT_IteratorBase(uid), m_index(index), m_tree(std::move(tree)), m_range(range), m_null_first(null_first)
        {
            startWalk();
            m_pending_null = nullLeaf();
            if (m_null_first) {
                m_current_null = std::move(m_pending_null);
                if (!m_current_null) {
                    openBlock();
                }
            } else {
                // at the walk's end the null objects become due at once
                openBlock();
            }
            advance();
        }

        bool isEnd() override
        {
            attach();
            return !m_has_current;
        }

        void next(void *out) override
        {
            attach();
            if (out) {
                const UniqueAddress address = m_current.m_address;
                std::memcpy(out, &address, sizeof(address));
            }
            advance();
        }

        const std::type_info &keyTypeId() const override { return typeid(UniqueAddress); }
        const std::type_info &typeId() const override { return typeid(RT_RangeIterator); }
        std::ostream &dump(std::ostream &os) const override { return os << "RT_RangeIterator"; }

        // A fresh copy at the first item, with this uid.
        std::unique_ptr<FT_IteratorBase> begin() const override
        {
            return std::make_unique<RT_RangeIterator>(getUID(), m_index, m_tree, m_range, m_null_first);
        }

        // SHA-256 of the index fields, the lower and the upper inclusive flag: bound values and
        // null placement do not count.
        void getSignature(std::vector<std::uint8_t> &out) const override { signatureOf(m_index, m_range, out); }

        static void signatureOf(const mptr &index, const RT_Range<K> &range, std::vector<std::uint8_t> &out)
        {
            std::vector<std::uint8_t> bytes;
            writeIndexFields<K>(bytes, index);
            serial::write(bytes, std::uint8_t(range.m_min_inclusive ? 1 : 0));
            serial::write(bytes, std::uint8_t(range.m_max_inclusive ? 1 : 0));
            serial::sha256(bytes, out);
        }

        void detach() override
        {
            if (m_detached) {
                return;
            }
            // null objects still to come are read afresh, those that came since included
            m_pending_null.reset();
            if (m_current_null) {
                m_current_null->detach();
            }
            m_resume.reset();
            if (m_block) {
                m_resume = Resume{m_block_lower, m_block_upper, m_examined ? std::optional<item_t>(m_last) : std::nullopt};
            }
            m_block.reset();
            m_walk = typename tree_t::RangeIterator();
            m_tree.detach();
            m_detached = true;
        }

        // 0.0 for a range iterator of the same kind over the same index, else 1.0.
        double compareToImpl(const FT_IteratorBase &other) const override
        {
            if (other.typeId() != typeId()) {
                return 1.0;
            }
            return static_cast<const RT_RangeIterator &>(other).m_index.m_address == m_index.m_address ? 0.0 : 1.0;
        }

    private:
        // Where a detached walk goes on: the span of the range it was in and the last pair it
        // examined there (none: nothing of that range yet).
        struct Resume
        {
            item_t m_lower;
            std::optional<item_t> m_upper;
            std::optional<item_t> m_examined;
        };

        bool includesNulls() const { return m_null_first ? !m_range.m_min : !m_range.m_max; }

        // The null block's leaf when the range takes the null objects and there are any.
        std::unique_ptr<FT_Iterator<UniqueAddress>> nullLeaf() const
        {
            tree_t *tree = m_tree.get();
            if (!tree || !includesNulls()) {
                return nullptr;
            }
            auto null_block = tree->getNullBlock();
            if (!null_block) {
                return nullptr;
            }
            std::unique_ptr<FT_Iterator<UniqueAddress>> leaf = null_block->makeIterator();
            return leaf->isEnd() ? nullptr : std::move(leaf);
        }

        void startWalk()
        {
            if (tree_t *tree = m_tree.get()) {
                m_walk = m_range.m_min ? tree->lowerBound(*m_range.m_min) : tree->beginRange(true);
            }
        }

        // The walk's range lies wholly above the upper bound.
        bool beyondUpper() const { return !m_range.notAbove(m_walk.getLowerBound()->m_key); }

        // Opens the walk's current block from its greatest pair; at the walk's end (or past the
        // upper bound) ends the keyed part instead, and the null objects become due when they
        // come last. True when a block is open.
        bool openBlock()
        {
            while (!m_walk.isEnd() && !beyondUpper()) {
                const auto &block = *m_walk;
                if (block.size() > 0) {
                    block_iterator it = block.end();
                    --it;
                    m_block.emplace(std::move(it));
                    m_block_lower = *m_walk.getLowerBound();
                    m_block_upper = m_walk.getUpperBound();
                    m_examined = false;
                    if (m_resume && m_resume->m_upper && !(m_block_lower < *m_resume->m_upper)) {
                        m_resume.reset();
                    }
                    return true;
                }
                m_walk.next();
            }
            m_block.reset();
            m_walk = typename tree_t::RangeIterator();
            m_keys_done = true;
            if (!m_null_first && !m_range.m_max) {
                m_current_null = std::move(m_pending_null);
            }
            return false;
        }

        // Passed before a detach: below the range the walk was in, or in its span and not below
        // the last pair examined there.
        bool passed(const item_t &item) const
        {
            if (item < m_resume->m_lower) {
                return true;
            }
            const bool in_span = !m_resume->m_upper || item < *m_resume->m_upper;
            return in_span && m_resume->m_examined && !typename item_t::CompT()(item, *m_resume->m_examined);
        }

        void advance()
        {
            for (;;) {
                if (!m_block) {
                    if (!m_current_null) {
                        m_has_current = false;
                        return;
                    }
                    m_current = item_t{K{}, m_current_null->getKey()};
                    --*m_current_null;
                    if (m_current_null->isEnd()) {
                        m_current_null.reset();
                        if (m_null_first && !m_keys_done) {
                            openBlock();
                        }
                    }
                    m_has_current = true;
                    return;
                }
                const item_t item = **m_block;
                const bool skipped = !m_range.contains(item.m_key) || (m_resume && passed(item));
                m_last = item;
                m_examined = true;
                --*m_block;
                if (m_block->isEnd()) {
                    m_block.reset();
                    m_walk.next();
                    openBlock();
                }
                if (skipped) {
                    continue;
                }
                m_current = item;
                m_has_current = true;
                return;
            }
        }

        // After a detach: the walk again over the tree as it stands, from the range of the
        // resume point (or from the start when the keyed part had not begun).
        void attach()
        {
            if (!m_detached) {
                return;
            }
            m_detached = false;
            if (m_keys_done) {
                return;
            }
            if (!m_null_first) {
                m_pending_null = nullLeaf();
            }
            if (!m_resume) {
                // the null objects come first and are not through yet: the blocks open after them
                startWalk();
                return;
            }
            tree_t *tree = m_tree.get();
            if (tree && !tree->getBlockIndex().empty()) {
                m_walk = tree->getExistingRange(m_resume->m_lower);
            }
            openBlock();
        }

        const mptr m_index;
        const SharedPtrWrapper<K> m_tree;
        const RT_Range<K> m_range;
        const bool m_null_first;
        typename tree_t::RangeIterator m_walk;
        std::unique_ptr<FT_Iterator<UniqueAddress>> m_pending_null;
        std::unique_ptr<FT_Iterator<UniqueAddress>> m_current_null;
        std::optional<block_iterator> m_block;
        // the open block's span, and whether a pair of it was examined yet
        item_t m_block_lower{};
        std::optional<item_t> m_block_upper;
        bool m_examined = false;
        item_t m_last{};
        bool m_keys_done = false;
        bool m_has_current = false;
        item_t m_current{};
        bool m_detached = false;
        std::optional<Resume> m_resume;
    };

}
