// SparsePair: the storage's two page indexes side by side in one DRAM space: the sparse index
// (its head the space's first allocation) and the diff index (its head address in the sparse
// index's header), with one change log of the page numbers either recorded since the last
// commit, which each commit turns into its data-page change log record.
// Not thread-safe: the storage serialises it. Constructed in place, never moved.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <core/storage/ChangeLogIOStream.hpp>
#include <core/storage/DiffIndex.hpp>
#include <core/storage/SparseIndex.hpp>

namespace hvk
{

    class SparsePair
    {
    public:
        struct tag_create
        {
        };

        // Both indexes new in the space of the pair.
        SparsePair(tag_create, const DRAM_Pair &dram_pair);
        // Both as stored in the space (nothing with NO_LOAD or while the space is empty).
        SparsePair(const DRAM_Pair &dram_pair, AccessType access_type, StorageFlags options);
        // Each index in a new DRAM space of its own.
        explicit SparsePair(std::uint64_t page_size);
        SparsePair(const SparsePair &) = delete;
        SparsePair &operator=(const SparsePair &) = delete;

        SparseIndex &getSparseIndex() { return m_sparse_index; }
        DiffIndex &getDiffIndex() { return m_diff_index; }
        // The diff index's head address kept by the sparse index; 0 without a sparse index.
        static Address getDiffIndexAddress(const SparseIndex &sparse_index, StorageFlags options);

        // None while both indexes are empty.
        std::optional<std::uint64_t> getNextStoragePageNum() const;
        std::uint32_t getMaxStateNum() const;
        // Items of both trees: versions of full pages plus diff chains.
        std::uint64_t size() const { return m_sparse_index.size() + m_diff_index.size(); }
        bool empty() const { return m_sparse_index.empty() && m_diff_index.empty(); }
        std::uint64_t getChangeLogSize() const { return m_change_log.size(); }

        // Appends the commit's record {max state, end page, the changed pages sorted and
        // run-length coded} to the data-page change log and empties the change log.
        const DP_ChangeLogT &extractChangeLog(DP_ChangeLogStreamT &stream, std::uint64_t end_page_num);
        void commit();
        // After the DRAM space was reloaded (readers).
        void refresh();

    private:
        std::vector<std::uint64_t> m_change_log;
        SparseIndex m_sparse_index;
        DiffIndex m_diff_index;
    };

}
