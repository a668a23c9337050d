/*
 * Stores bits addressed by an index and an offset, split between one dense vector and rows created
 * on demand. The inline set and get handle the dense case directly, while setSlow takes growth and
 * rows. getColumn and findColumn choose between scanning and binary search by the row count alone,
 * so an insertion must leave the rows sorted once that count reaches m_scan_threshold.
 */
#include <object_model/object/SparseBoolMatrix.hpp>

#include <algorithm>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    // With a limit the row gets its full length now; without one it starts empty and grows in set.
    SparseBoolMatrix::Column::Column(std::optional<std::uint32_t> column_limit, std::uint32_t key)
        : m_growable(!column_limit), m_key(key), m_bits(column_limit.value_or(0), false)
    {
    }

    void SparseBoolMatrix::Column::set(std::uint32_t bit, bool value)
    {
        if (bit >= m_bits.size()) {
            // Bits past the end already read as false, so clearing one needs neither growth nor an
            // error.
            if (!value) {
                return;
            }
            if (!m_growable) {
                THROWF(InternalException) << "SparseBoolMatrix: bit beyond the column limit";
            }
            m_bits.resize(std::size_t(bit) + 1, false);
        }
        m_bits[bit] = value;
    }

    SparseBoolMatrix::SparseBoolMatrix(std::optional<std::uint32_t> column_limit, std::uint32_t scan_threshold)
        : m_column_limit(column_limit), m_scan_threshold(scan_threshold)
    {
    }

    void SparseBoolMatrix::setSlow(std::pair<std::uint32_t, std::uint32_t> location, bool value)
    {
        const auto [index, offset] = location;
        if (offset == 0) {
            if (index >= m_dense.size()) {
                if (!value) {
                    return;
                }
                m_dense.resize(std::size_t(index) + 1, false);
            }
            m_dense[index] = value;
            return;
        }
        // Clearing does not create a row. Location (7, 3) maps to row 7, bit 2.
        if (!value) {
            if (Column *row = findColumn(index)) {
                row->set(offset - 1, false);
            }
            return;
        }
        getColumn(index).set(offset - 1, true);
    }

    std::vector<SparseBoolMatrix::Column>::const_iterator SparseBoolMatrix::lowerBound(std::uint32_t key) const
    {
        return std::lower_bound(m_rows.begin(), m_rows.end(), key,
                                [](const Column &row, std::uint32_t k) { return row.key() < k; });
    }

    SparseBoolMatrix::Column &SparseBoolMatrix::getColumn(std::uint32_t key)
    {
        if (!isSorted()) {
            if (Column *row = findColumn(key)) {
                return *row;
            }
            m_rows.emplace_back(m_column_limit, key);
            // The append itself may flip isSorted: with a threshold of 4, the fourth row makes it
            // true while the rows are still in append order, so they must be sorted before the
            // next lookup.
            if (!isSorted()) {
                return m_rows.back();
            }
            std::sort(m_rows.begin(), m_rows.end(), [](const Column &a, const Column &b) { return a.key() < b.key(); });
            // Sorting moved the rows, so the new one is looked up again by key.
            return *findColumn(key);
        }
        const auto at = lowerBound(key);
        if (at != m_rows.end() && at->key() == key) {
            return m_rows[at - m_rows.begin()];
        }
        // Insertion shifts later rows or reallocates, so row references from earlier calls may no
        // longer hold.
        return *m_rows.emplace(at, m_column_limit, key);
    }

    const SparseBoolMatrix::Column *SparseBoolMatrix::findColumn(std::uint32_t key) const
    {
        if (!isSorted()) {
            for (const Column &row : m_rows) {
                if (row.key() == key) {
                    return &row;
                }
            }
            return nullptr;
        }
        const auto at = lowerBound(key);
        return at != m_rows.end() && at->key() == key ? &*at : nullptr;
    }

    SparseBoolMatrix::Column *SparseBoolMatrix::findColumn(std::uint32_t key)
    {
        return const_cast<Column *>(std::as_const(*this).findColumn(key));
    }

    void SparseBoolMatrix::clear()
    {
        // A short dense column keeps its length, so that refilling it does not grow it again.
        constexpr std::size_t c_kept_bits = 4096;
        if (m_dense.size() <= c_kept_bits) {
            std::fill(m_dense.begin(), m_dense.end(), false);
        } else {
            m_dense.clear();
        }
        // The row count falls to zero, so with a nonzero threshold lookups go back to scanning.
        m_rows.clear();
    }

}
