// LimitedMatrix<T>: the in-memory counterpart of the persistent limited matrix: cells keyed
// (row u32, column u32), each empty or holding one T, with no column limit and nothing stored.
// Each row keeps its column-0 cell and, once a further column is set, a vector of its further
// cells (column c at element c - 1). Rows and column vectors only grow; clear drops them all.
// Pointers and references to cells stay valid until the next set.
// Invariant: the count is the number of set cells. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace hvk
{

    template <typename T> class LimitedMatrix
    {
    public:
        // (row, column)
        using key_type = std::pair<std::uint32_t, std::uint32_t>;

        // A row's further cells: element c - 1 holds column c.
        class column_vector : public std::vector<std::optional<T>>
        {
        public:
            // Stores the value at the index, growing the vector to it; true when the cell was empty.
            bool set(std::uint32_t index, T value)
            {
                if (index >= this->size()) {
                    this->resize(std::uint64_t(index) + 1);
                }
                std::optional<T> &cell = (*this)[index];
                const bool was_empty = !cell.has_value();
                cell = std::move(value);
                return was_empty;
            }
        };

        struct DataItem
        {
            std::optional<T> m_first;
            std::unique_ptr<column_vector> m_columns;
        };

        // Stores the value, creating the row and its column vector as needed.
        void set(key_type key, T value)
        {
            const auto [row, column] = key;
            if (row >= m_rows.size()) {
                m_rows.resize(std::uint64_t(row) + 1);
            }
            DataItem &item = m_rows[row];
            if (column == 0) {
                m_count += item.m_first.has_value() ? 0 : 1;
                item.m_first = std::move(value);
                return;
            }
            if (!item.m_columns) {
                item.m_columns = std::make_unique<column_vector>();
            }
            m_count += item.m_columns->set(column - 1, std::move(value)) ? 1 : 0;
        }

        // std::out_of_range "Item not found" for an absent or empty cell.
        const T &get(key_type key) const
        {
            const T *value = tryGet(key);
            if (!value) {
                throw std::out_of_range("Item not found");
            }
            return *value;
        }
        T &modifyItem(key_type key) { return const_cast<T &>(get(key)); }

        // The cell's value, or null when it is absent or empty.
        const T *tryGet(key_type key) const
        {
            const auto [row, column] = key;
            if (row >= m_rows.size()) {
                return nullptr;
            }
            const DataItem &item = m_rows[row];
            const std::optional<T> *cell = nullptr;
            if (column == 0) {
                cell = &item.m_first;
            } else if (item.m_columns && item.m_columns->size() > column - 1) {
                cell = &(*item.m_columns)[column - 1];
            }
            return cell && cell->has_value() ? &**cell : nullptr;
        }
        bool hasItem(key_type key) const { return tryGet(key) != nullptr; }

        std::uint64_t size() const { return m_count; }
        std::uint64_t rowCount() const { return m_rows.size(); }

        // Calls f(key, value) for every set cell: rows ascending, column 0 first, then the
        // further columns ascending (a row without them offers the empty cell vector).
        template <typename F> void forEach(F &&f) const
        {
            for (std::uint32_t row = 0; row < m_rows.size(); ++row) {
                const DataItem &item = m_rows[row];
                if (item.m_first) {
                    f(key_type{row, 0}, *item.m_first);
                }
                const column_vector &columns = item.m_columns ? *item.m_columns : m_empty;
                for (std::uint32_t i = 0; i < columns.size(); ++i) {
                    if (columns[i]) {
                        f(key_type{row, i + 1}, *columns[i]);
                    }
                }
            }
        }

        void clear()
        {
            m_rows.clear();
            m_count = 0;
        }

    private:
        std::uint64_t m_count = 0;
        std::vector<DataItem> m_rows;
        column_vector m_empty;
    };

}
