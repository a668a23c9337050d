// SparseBoolMatrix: a set of (index, offset) locations held as bits: offset 0 in one dense
// bit vector by index, every other offset in a row per index (bit offset - 1). Rows are kept
// unsorted and scanned while they are fewer than the scan threshold; the append that reaches
// it sorts them by key once, and from then on rows are found by binary search and inserted in
// order. With a column limit every row has exactly that many bits; without one a row grows.
// Not thread-safe: owned by one initializer.
// Invariant: at or above the scan threshold the rows are sorted by key; keys are unique.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace hvk
{

    class SparseBoolMatrix
    {
    public:
        class Column
        {
        public:
            Column(std::optional<std::uint32_t> column_limit, std::uint32_t key);

            // InternalException "SparseBoolMatrix: bit beyond the column limit" when setting a
            // bit past a fixed row's end.
            void set(std::uint32_t bit, bool value);
            bool get(std::uint32_t bit) const { return bit < m_bits.size() && m_bits[bit]; }
            std::uint32_t key() const { return m_key; }

        private:
            bool m_growable;
            std::uint32_t m_key;
            std::vector<bool> m_bits;
        };

        SparseBoolMatrix(std::optional<std::uint32_t> column_limit, std::uint32_t scan_threshold);

        void set(std::pair<std::uint32_t, std::uint32_t> location, bool value)
        {
            if (location.second == 0 && location.first < m_dense.size()) {
                m_dense[location.first] = value;
                return;
            }
            setSlow(location, value);
        }

        bool get(std::pair<std::uint32_t, std::uint32_t> location) const
        {
            if (location.second == 0) {
                return location.first < m_dense.size() && m_dense[location.first];
            }
            const Column *row = findColumn(location.first);
            return row && row->get(location.second - 1);
        }

        // The row of the key, made when absent.
        Column &getColumn(std::uint32_t key);
        Column *findColumn(std::uint32_t key);
        const Column *findColumn(std::uint32_t key) const;

        // Clears every bit of the dense column and destroys the rows.
        void clear();

    private:
        std::optional<std::uint32_t> m_column_limit;
        std::uint32_t m_scan_threshold;
        std::vector<bool> m_dense;
        std::vector<Column> m_rows;

        // set where the dense column must grow, or in a row.
        void setSlow(std::pair<std::uint32_t, std::uint32_t> location, bool value);
        bool isSorted() const { return m_rows.size() >= m_scan_threshold; }
        // The first row whose key is not below key (sorted rows only).
        std::vector<Column>::const_iterator lowerBound(std::uint32_t key) const;
    };

}
