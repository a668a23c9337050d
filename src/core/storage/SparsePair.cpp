/*
 * Creates, opens, commits and refreshes the two indexes as a unit. Both get a pointer to the same
 * change log, which is therefore declared before them and outlives them. The sparse index is
 * opened and refreshed first, because its header holds the address by which the diff index is
 * found.
 */
#include <core/storage/SparsePair.hpp>

#include <algorithm>

namespace hvk
{

    SparsePair::SparsePair(tag_create, const DRAM_Pair &dram_pair)
        : m_sparse_index(SparseIndex::tag_create(), dram_pair, &m_change_log),
          m_diff_index(DiffIndex::tag_create(), dram_pair, &m_change_log)
    {
        // The opening constructor and refresh find the diff index through this field.
        m_sparse_index.writeField(o_sparse_index_header::c_diff_index, m_diff_index.getIndexAddress());
    }

    // Declaration order has m_sparse_index open before its header is read for the diff index. An
    // address of 0 opens the diff index with NO_LOAD, whatever the options say.
    SparsePair::SparsePair(const DRAM_Pair &dram_pair, AccessType access_type, StorageFlags options)
        : m_sparse_index(dram_pair, access_type, 0, &m_change_log, options),
          m_diff_index(dram_pair, access_type, getDiffIndexAddress(m_sparse_index, options), &m_change_log,
                       getDiffIndexAddress(m_sparse_index, options) == 0 ? StorageFlags(StorageOptions::NO_LOAD)
                                                                          : options)
    {
    }

    SparsePair::SparsePair(std::uint64_t page_size)
        : m_sparse_index(page_size, &m_change_log), m_diff_index(page_size, &m_change_log)
    {
    }

    Address SparsePair::getDiffIndexAddress(const SparseIndex &sparse_index, StorageFlags options)
    {
        if (options[StorageOptions::NO_LOAD] || !sparse_index.isOpen()) {
            return 0;
        }
        return sparse_index.readField64(o_sparse_index_header::c_diff_index);
    }

    std::optional<std::uint64_t> SparsePair::getNextStoragePageNum() const
    {
        const std::optional<std::uint64_t> diff = m_diff_index.getNextStoragePageNum();
        if (m_sparse_index.empty()) {
            return diff;
        }
        // The larger number is past the pages of both: 12 and 9 give 12. An empty diff index
        // counts as 0.
        return std::max(m_sparse_index.getNextStoragePageNum(), diff.value_or(0));
    }

    std::uint32_t SparsePair::getMaxStateNum() const
    {
        return std::max(m_sparse_index.getMaxStateNum(), m_diff_index.getMaxStateNum());
    }

    const DP_ChangeLogT &SparsePair::extractChangeLog(DP_ChangeLogStreamT &stream, std::uint64_t end_page_num)
    {
        ChangeLogData data(std::move(m_change_log), true, false, false);
        // The indexes keep pointing at this vector, so it is emptied for reuse; a move alone does
        // not promise an empty vector.
        m_change_log.clear();
        return stream.appendChangeLog(data, getMaxStateNum(), end_page_num);
    }

    void SparsePair::commit()
    {
        m_sparse_index.commit();
        m_diff_index.commit();
    }

    void SparsePair::refresh()
    {
        m_sparse_index.refresh();
        if (!m_sparse_index.isOpen()) {
            if (m_diff_index.isOpen()) {
                m_diff_index.refresh();
            }
            return;
        }
        const Address address = m_sparse_index.readField64(o_sparse_index_header::c_diff_index);
        if (address == 0) {
            return;
        }
        // A head at another address is a different diff index and must be opened anew; the same
        // head only needs a refresh.
        if (!m_diff_index.isOpen() || m_diff_index.getIndexAddress() != address) {
            m_diff_index.reopen(address);
        } else {
            m_diff_index.refresh();
        }
    }

}
