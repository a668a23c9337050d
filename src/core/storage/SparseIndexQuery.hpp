// SparseIndexQuery: the versions of one page at or before a state: its base (the newest full image
// at or before the state, from the sparse index) and the diffs written after it up to the state
// (from the diff index), handed out oldest first; it also counts them, which decides whether
// one more diff may be chained or a full image is due. State 0 means no state.
// A cursor over the indexes, which it only reads (a read-write tree may still sort a node).
// Not thread-safe. Invariant: the states handed out rise strictly and lie in (base state, state].
#pragma once

#include <cstdint>

#include <core/storage/DiffIndex.hpp>
#include <core/storage/SparseIndex.hpp>

namespace hvk
{

    class SparseIndexQuery
    {
    public:
        SparseIndexQuery(SparseIndex &sparse_index, DiffIndex &diff_index, std::uint64_t page_num,
                         std::uint32_t state_num);

        // No version of the page at or before the state.
        bool empty();
        // The next diff to apply: its state and storage page; false when none is left.
        bool next(std::uint32_t &state_num, std::uint64_t &storage_page_num);
        // Fewer than n versions at or before the state, the base counting as one.
        bool lessThan(std::uint32_t n);
        // Fewer than n diffs left for next.
        bool leftLessThan(std::uint32_t n);
        // The counting step behind both, advancing the given cursors.
        bool lessThanFrom(std::uint32_t n, DI_Item &chain, DI_Item::ConstIterator &it, std::uint32_t &last);

        const SI_Item &getBase() const { return m_base; }
        std::uint32_t getBaseStateNum() const { return m_base.m_state_num; }
        std::uint64_t getBaseStoragePageNum() const { return m_base.m_storage_page_num; }

    private:
        // The chain the diffs after the base start in.
        DI_Item firstChain();

        const std::uint64_t m_page_num;
        const std::uint32_t m_state_num;
        std::uint32_t m_last_state_num;
        SI_Item m_base;
        DiffIndex &m_diff_index;
        DI_Item m_chain;
        DI_Item::ConstIterator m_it;
        bool m_has_versions = true;
    };

    // The newest state at or before the state at which the page got a full image or a diff.
    bool tryFindMutation(SparseIndex &sparse_index, DiffIndex &diff_index, std::uint64_t page_num,
                         std::uint32_t state_num, std::uint32_t &mutation_id);

}
