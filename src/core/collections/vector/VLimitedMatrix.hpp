// VLimitedMatrix<T>: a persistent sparse matrix of cells (row u32, column 0..20), each empty or
// holding one stored record T (a class's member table, a schema's type statistics). The handle
// is a v_object on the 50-byte head (o_limited_matrix) over three parts: column 0 of every row
// in one block vector indexed by row; columns 1..20 of a row in a run of 20 slots of a second
// block vector, which the row gets the first time one of them is written; and a sorted row
// index (o_sv_container of o_dim2_index_item, created with 8 entries, 108 bytes) locating
// each run. Runs are appended in the order rows receive them.
// Cells are never emptied nor freed. The head holds the parts' current addresses: when the
// index grows it moves, and offset 10 is rewritten.
// Invariants: the column-0 vector's size is the row count (one past the highest row written);
// every index entry's row is below it and runs do not overlap; the item count is the number
// of set cells.
// Errors: InternalException "Index (r,c) not found" from get, modifyItem and set for a cell
// that cannot exist or (get, modifyItem) is absent; std::runtime_error "o_optional_item: item
// not set" from modifyItem on an empty cell. Columns above 20 are refused so.
// Not thread-safe: the owner keeps writes from overlapping any other use.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <utility>

#include <core/collections/b_index/v_sorted_vector.hpp>
#include <core/collections/vector/o_limited_matrix.hpp>
#include <core/collections/vector/o_optional_item.hpp>
#include <core/collections/vector/v_bvector.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

    template <typename T> class VLimitedMatrix : public v_object<o_limited_matrix>
    {
        using base_type = v_object<o_limited_matrix>;

    public:
        using cell_type = o_optional_item<T>;
        using vector_type = v_bvector<cell_type>;
        using index_type = v_sorted_vector<o_dim2_index_item, Address, o_dim2_index_item::less>;
        // (row, column)
        using key_type = std::pair<std::uint32_t, std::uint32_t>;

        static constexpr std::uint32_t c_max_column = 20;
        // The slots a row's further columns take.
        static constexpr std::uint64_t c_run = c_max_column;

        class column_iterator;
        class const_iterator;

        // Bound to no storage.
        VLimitedMatrix() : m_index(mptr()) {}

        // A new empty matrix: head, both vectors and an index of 8 entries.
        explicit VLimitedMatrix(Memspace &memspace)
            : base_type(memspace), m_column0(memspace), m_index(memspace), m_other(memspace)
        {
            o_limited_matrix &head = *this->modify();
            head.setColumn0(m_column0.getAddress());
            head.setIndex(m_index.getAddress());
            head.setOtherColumns(m_other.getAddress());
        }

        // The stored matrix at the mptr's address; its head is mapped at once.
        explicit VLimitedMatrix(const mptr &ptr)
            : base_type(ptr), m_column0(mptr(ptr.getMemspace(), Address((*this)->getColumn0()))),
              m_index(mptr(ptr.getMemspace(), Address((*this)->getIndex()))),
              m_other(mptr(ptr.getMemspace(), Address((*this)->getOtherColumns())))
        {
        }

        VLimitedMatrix(VLimitedMatrix &&) noexcept = default;
        VLimitedMatrix &operator=(VLimitedMatrix &&) noexcept = default;

        std::uint64_t getRowCount() const { return m_column0.size(); }
        std::uint64_t getItemCount() const { return (*this)->getItemCount(); }
        const vector_type &getColumn0() const { return m_column0; }
        const vector_type &getOtherColumns() const { return m_other; }
        const index_type &getRowIndex() const { return m_index; }

        // The item in the cell; empty when the row, its run or the item is absent.
        std::optional<T> tryGet(key_type key) const
        {
            const std::optional<cell_type> cell = findCell(key);
            if (!cell || !cell->isSet()) {
                return std::nullopt;
            }
            return cell->m_item;
        }

        bool hasItem(key_type key) const { return tryGet(key).has_value(); }

        T get(key_type key) const
        {
            const std::optional<T> item = tryGet(key);
            if (!item) {
                THROWF(InternalException) << NotFound{key};
            }
            return *item;
        }

        // Stores the item and sets the cell's flag, counting a newly filled cell.
        void set(key_type key, const T &item)
        {
            const auto [row, column] = key;
            if (column > c_max_column) {
                THROWF(InternalException) << NotFound{key};
            }
            const cell_type cell{item, 1};
            if (column == 0) {
                const bool was_set = row < getRowCount() && m_column0.getItem(row).isSet();
                m_column0.setItem(row, cell);
                countNew(was_set);
                return;
            }
            if (row >= getRowCount()) {
                m_column0.setItem(row, emptyCell());
            }
            if (const std::optional<std::uint64_t> base = findRow(row)) {
                const std::uint64_t slot = *base + column - 1;
                const bool was_set = m_other.getItem(slot).isSet();
                m_other.setItem(slot, cell);
                countNew(was_set);
                return;
            }
            // the run exists before the entry that names it, so a failed growth names no run
            const std::uint64_t base = m_other.size();
            m_other.growBy(c_run);
            // the head writable before the index may move and free its old block
            o_limited_matrix &head = *this->modify();
            bool moved = false;
            m_index.insert(o_dim2_index_item{row, base}, moved);
            if (moved) {
                head.setIndex(m_index.getAddress());
            }
            m_other.setItem(base + column - 1, cell);
            countNew(false);
        }

        // The item writable in place (its block mapped for writing); the count stays.
        T &modifyItem(key_type key)
        {
            const auto [row, column] = key;
            if (row >= getRowCount() || column > c_max_column) {
                THROWF(InternalException) << NotFound{key};
            }
            if (column == 0) {
                return requireSet(m_column0, row);
            }
            const std::optional<std::uint64_t> base = findRow(row);
            if (!base) {
                THROWF(InternalException) << NotFound{key};
            }
            return requireSet(m_other, *base + column - 1);
        }

        // The first empty column of the row, empty when the row is beyond the row count or
        // all its 21 cells are set.
        std::optional<std::uint32_t> findUnassignedKey(std::uint32_t row) const
        {
            if (row >= getRowCount()) {
                return std::nullopt;
            }
            if (!m_column0.getItem(row).isSet()) {
                return 0;
            }
            const std::optional<std::uint64_t> base = findRow(row);
            if (!base) {
                return 1;
            }
            std::uint32_t column = 1;
            for (typename vector_type::const_iterator it(m_other, *base); column <= c_max_column; ++it, ++column) {
                if (!(*it).isSet()) {
                    return column;
                }
            }
            return std::nullopt;
        }

        column_iterator beginColumn(const o_dim2_index_item &entry) const
        {
            return column_iterator(entry.m_row, typename vector_type::const_iterator(m_other, entry.m_base),
                                   entry.m_base + c_run);
        }
        column_iterator endColumn() const { return column_iterator(0, m_other.end(), m_other.size()); }

        const_iterator begin() const { return const_iterator(*this, false); }
        const_iterator end() const { return const_iterator(*this, true); }

        // Both vectors, the index and the head (commit and detach of a handle are the same).
        void commit() const
        {
            m_column0.commit();
            m_index.commit();
            m_other.commit();
            base_type::commit();
        }
        void detach() const
        {
            m_column0.detach();
            m_index.commit();
            m_other.detach();
            base_type::detach();
        }

    private:
        // The text of a missing cell, thrown where it is found missing.
        struct NotFound
        {
            key_type m_key;

            friend std::ostream &operator<<(std::ostream &os, const NotFound &missing)
            {
                return os << "Index (" << missing.m_key.first << "," << missing.m_key.second << ") not found";
            }
        };

        static cell_type emptyCell()
        {
            const std::uint8_t zeros[sizeof(cell_type)] = {};
            return bvector_item<cell_type>::load(zeros);
        }

        // The run base of the row, when it has one.
        std::optional<std::uint64_t> findRow(std::uint32_t row) const
        {
            o_dim2_index_item entry{row, 0};
            if (!m_index.findOne(entry)) {
                return std::nullopt;
            }
            const std::uint64_t base = entry.m_base;
            return base;
        }

        // The cell, when the row and (for a further column) its run exist.
        std::optional<cell_type> findCell(key_type key) const
        {
            const auto [row, column] = key;
            if (row >= getRowCount() || column > c_max_column) {
                return std::nullopt;
            }
            if (column == 0) {
                return m_column0.getItem(row);
            }
            const std::optional<std::uint64_t> base = findRow(row);
            if (!base) {
                return std::nullopt;
            }
            return m_other.getItem(*base + column - 1);
        }

        static T &requireSet(vector_type &vector, std::uint64_t slot)
        {
            if (!vector.getItem(slot).isSet()) {
                throw std::runtime_error("o_optional_item: item not set");
            }
            return vector.modifyItem(slot)->m_item;
        }

        void countNew(bool was_set)
        {
            if (!was_set) {
                o_limited_matrix &head = *this->modify();
                head.setItemCount(head.getItemCount() + 1);
            }
        }

        vector_type m_column0;
        index_type m_index;
        vector_type m_other;
    };

    // The set cells of one row's run in column order: a slot iterator over [base, base + 20)
    // that passes over empty slots, counting the column.
    template <typename T> class VLimitedMatrix<T>::column_iterator
    {
    public:
        column_iterator() = default;
        column_iterator(std::uint32_t row, typename vector_type::const_iterator at, std::uint64_t end)
            : m_row(row), m_column(1), m_it(std::move(at)), m_end(end)
        {
            skipEmpty();
        }

        column_iterator &operator++()
        {
            ++m_it;
            ++m_column;
            skipEmpty();
            return *this;
        }

        bool atEnd() const { return m_it.getIndex() == m_end; }
        std::uint32_t getRow() const { return m_row; }
        std::uint32_t getColumn() const { return m_column; }
        T item() const { return (*m_it).m_item; }

    private:
        void skipEmpty()
        {
            while (!atEnd() && !(*m_it).isSet()) {
                ++m_it;
                ++m_column;
            }
        }

        std::uint32_t m_row = 0;
        std::uint32_t m_column = 0;
        typename vector_type::const_iterator m_it;
        std::uint64_t m_end = 0;
    };

    // Visits every set cell once: rows ascending, in a row column 0 first, then the set
    // further columns ascending. Equal when the column-0 positions are. It reflects the matrix
    // as it was when built; owners rebuild it after changes.
    template <typename T> class VLimitedMatrix<T>::const_iterator
    {
    public:
        const_iterator(const VLimitedMatrix &matrix, bool at_end)
            : m_matrix(&matrix), m_column0(matrix.m_column0, at_end ? matrix.getRowCount() : 0),
              m_column0_end(matrix.getRowCount()),
              m_index_position(at_end ? matrix.m_index.size() : 0), m_index_end(matrix.m_index.size()),
              m_columns(matrix.endColumn())
        {
            if (!at_end) {
                fix();
            }
        }

        key_type key() const { return {m_row, m_column}; }
        T item() const { return m_column == 0 ? (*m_column0).m_item : m_columns.item(); }
        std::pair<key_type, T> operator*() const { return {key(), item()}; }

        const_iterator &operator++()
        {
            if (m_column > 0) {
                ++m_columns;
            } else if (const auto entry = currentEntry()) {
                m_columns = m_matrix->beginColumn(*entry);
                m_column = m_columns.getColumn();
            } else {
                nextRow();
            }
            fix();
            return *this;
        }

        friend bool operator==(const const_iterator &lhs, const const_iterator &rhs)
        {
            return lhs.m_column0 == rhs.m_column0;
        }

    private:
        // The index entry at the index position when it is the current row's.
        std::optional<o_dim2_index_item> currentEntry() const
        {
            if (m_index_position == m_index_end) {
                return std::nullopt;
            }
            const o_dim2_index_item entry =
                m_matrix->m_index.getData()->at(static_cast<std::uint32_t>(m_index_position));
            if (entry.m_row != m_row) {
                return std::nullopt;
            }
            return entry;
        }

        void nextRow()
        {
            ++m_column0;
            ++m_row;
            m_column = 0;
        }

        // Moves to a set cell or to the end.
        void fix()
        {
            while (m_column0.getIndex() != m_column0_end) {
                if (m_column > 0) {
                    if (!m_columns.atEnd()) {
                        m_column = m_columns.getColumn();
                        return;
                    }
                    ++m_index_position;
                } else {
                    if ((*m_column0).isSet()) {
                        return;
                    }
                    if (const auto entry = currentEntry()) {
                        m_columns = m_matrix->beginColumn(*entry);
                        if (!m_columns.atEnd()) {
                            m_column = m_columns.getColumn();
                            return;
                        }
                        ++m_index_position;
                    }
                }
                nextRow();
            }
        }

        std::uint32_t m_row = 0;
        std::uint32_t m_column = 0;
        const VLimitedMatrix *m_matrix;
        typename vector_type::const_iterator m_column0;
        std::uint64_t m_column0_end;
        std::uint64_t m_index_position;
        std::uint64_t m_index_end;
        column_iterator m_columns;
    };

}
