/*
 * Tests a stored sparse matrix made of a head, a vector for column 0, a sorted row index and a
 * vector of other columns. A cell of column 0 goes straight to its row's slot. A cell of columns 1
 * to 20 goes to a run of 20 slots, which the row gets on its first such cell and which the index
 * finds by row. The tests look at both sides: results of the methods, and the bytes, allocations
 * and index entries behind them. Several open a second handle on the same address to see what was
 * really stored.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <core/collections/vector/VLimitedMatrix.hpp>
#include <core/vspace/hvk_ptr.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "BVectorTestSupport.hpp"

namespace hvk::v_limited_matrix_test
{

    namespace
    {
        using testing::storedBytes;
        using testing::valueAt;

#pragma pack(push, 1)
        // 6 bytes, as a member-table record: a u16 0 and a u32 name handle.
        struct Field
        {
            std::uint16_t m_zero;
            std::uint32_t m_name;
        };
        // 24 bytes, as a schema record.
        struct Stat
        {
            std::uint64_t m_values[3];
        };
#pragma pack(pop)
        // One byte more than the record in each case: 6 + 1 and 24 + 1. Block sizes expected below
        // rest on these widths.
        static_assert(sizeof(o_optional_item<Field>) == 7 && sizeof(o_optional_item<Stat>) == 25);

        using Matrix = VLimitedMatrix<Field>;
        using Key = Matrix::key_type;

        Field field(std::uint32_t name) { return Field{0, name}; }
        // by value: a packed field binds to no reference
        std::uint32_t nameOf(const Field &field) { return field.m_name; }

        // Copies the index out in stored order, so that a test can compare both the row order and
        // where each run starts. Entries are packed bytes, so the walk steps by the entry size and
        // lets itemAt read each one.
        std::vector<o_dim2_index_item> indexOf(const Matrix &matrix)
        {
            std::vector<o_dim2_index_item> entries;
            const auto &index = matrix.getRowIndex();
            for (const std::uint8_t *at = index.begin(); at != index.end(); at += sizeof(o_dim2_index_item)) {
                entries.push_back(Matrix::index_type::itemAt(at));
            }
            return entries;
        }

        std::vector<std::pair<Key, std::uint32_t>> cellsOf(const Matrix &matrix)
        {
            std::vector<std::pair<Key, std::uint32_t>> cells;
            for (auto it = matrix.begin(), end = matrix.end(); it != end; ++it) {
                cells.emplace_back(it.key(), nameOf(it.item()));
            }
            return cells;
        }

        // ms refers into tm, so tm must stay declared first: members are initialized in the order
        // of declaration.
        class VLimitedMatrixTest : public ::testing::Test
        {
        protected:
            testing::TestMemspace tm;
            Memspace &ms = tm.memspace();
        };
    }

    TEST_F(VLimitedMatrixTest, ANewMatrixIsEmpty)
    {
        // Drops the calls made while the fixture was set up, so that the list holds the
        // constructor's allocations alone.
        tm.allocator().clearCalls();
        const Matrix matrix(ms);
        std::vector<std::uint64_t> sizes;
        for (const auto &call : tm.allocator().allocCalls()) {
            sizes.push_back(call.size);
        }
        EXPECT_EQ(sizes, (std::vector<std::uint64_t>{50, 34, 108, 34}));
        const auto head = storedBytes(ms, matrix.getAddress(), 50);
        // The 50-byte head keeps three addresses at offsets 2, 10 and 18, and the item count at
        // 26.
        EXPECT_EQ(valueAt<std::uint64_t>(head, 2), matrix.getColumn0().getAddress());
        EXPECT_EQ(valueAt<std::uint64_t>(head, 10), matrix.getRowIndex().getAddress());
        EXPECT_EQ(valueAt<std::uint64_t>(head, 18), matrix.getOtherColumns().getAddress());
        EXPECT_EQ(valueAt<std::uint64_t>(head, 26), 0u);
        const auto index = storedBytes(ms, matrix.getRowIndex().getAddress(), 12);
        // A new index has capacity 8 and no entries; the ninth row with a run makes it move.
        EXPECT_EQ(valueAt<std::uint32_t>(index, 0), 8u);
        EXPECT_EQ(valueAt<std::uint32_t>(index, 4), 0u);

        EXPECT_EQ(matrix.getRowCount(), 0u);
        EXPECT_FALSE(matrix.tryGet({0, 0}));
        testing::expectError<InternalException>([&] { matrix.get({0, 0}); }, "Index (0,0) not found");
        EXPECT_EQ(matrix.begin(), matrix.end());
        // Row 0 does not exist yet, so it has no free column to offer.
        EXPECT_FALSE(matrix.findUnassignedKey(0));
    }

    TEST_F(VLimitedMatrixTest, CellsGoToTheColumnVectorOrToARunOfTheirRow)
    {
        Matrix matrix(ms);
        matrix.set({5, 0}, field(50));
        // Setting row 5 makes rows 0 to 4 as well, with unset cells.
        EXPECT_EQ(matrix.getRowCount(), 6u);
        for (std::uint32_t row = 0; row < 5; ++row) {
            EXPECT_FALSE(matrix.hasItem({row, 0}));
        }
        EXPECT_EQ(matrix.getItemCount(), 1u);
        // Column 0 needs no run, so the row gets no index entry.
        EXPECT_TRUE(indexOf(matrix).empty());

        Matrix sparse(ms);
        sparse.set({7, 3}, field(73));
        EXPECT_EQ(sparse.getRowCount(), 8u);
        EXPECT_FALSE(sparse.hasItem({7, 0}));
        // An entry pairs a row with the first slot of its run.
        EXPECT_EQ(indexOf(sparse), (std::vector<o_dim2_index_item>{{7, 0}}));
        ASSERT_EQ(sparse.getOtherColumns().size(), 20u);
        // Column c of a run lies at start + c - 1, so column 3 of the run at 0 is slot 2.
        for (std::uint64_t slot = 0; slot < 20; ++slot) {
            EXPECT_EQ(sparse.getOtherColumns().getItem(slot).isSet(), slot == 2) << slot;
        }
        EXPECT_EQ(sparse.getItemCount(), 1u);
        EXPECT_EQ(sparse.findUnassignedKey(7), 0u);

        sparse.set({2, 1}, field(21));
        // Runs are appended in the order rows first need them, while entries are sorted by row:
        // row 2 comes first in the index but its run starts at slot 20.
        EXPECT_EQ(indexOf(sparse), (std::vector<o_dim2_index_item>{{2, 20}, {7, 0}}));
        EXPECT_EQ(nameOf(sparse.get({2, 1})), 21u);
        EXPECT_EQ(nameOf(sparse.get({7, 3})), 73u);

        // overwriting keeps the count
        sparse.set({7, 3}, field(74));
        EXPECT_EQ(nameOf(sparse.get({7, 3})), 74u);
        EXPECT_EQ(sparse.getItemCount(), 2u);
        // The stored count is checked too, not just the one the handle returns.
        EXPECT_EQ(valueAt<std::uint64_t>(storedBytes(ms, sparse.getAddress(), 50), 26), 2u);
    }

    TEST_F(VLimitedMatrixTest, FindUnassignedKeyGivesTheFirstEmptyColumn)
    {
        Matrix matrix(ms);
        matrix.set({1, 0}, field(1));
        matrix.set({2, 4}, field(2));
        matrix.set({3, 0}, field(3));
        for (std::uint32_t column = 1; column <= 5; ++column) {
            matrix.set({3, column}, field(column));
        }
        matrix.set({4, 0}, field(4));
        // Together with column 0 this fills the 21 columns a row can have.
        for (std::uint32_t column = 1; column <= 20; ++column) {
            matrix.set({4, column}, field(column));
        }
        struct Case
        {
            std::uint32_t row;
            std::optional<std::uint32_t> column;
        };
        // Row 0 exists through the later rows but is empty, so it gives 0. Row 1 has column 0 and
        // no run, so it gives 1. Row 2 has a run but no column 0. Row 3 is filled up to 5. Row 4
        // is full, and row 5 is past the end, so both give nothing.
        const Case cases[] = {{0, 0}, {1, 1}, {2, 0}, {3, 6}, {4, std::nullopt}, {5, std::nullopt}};
        for (const Case &c : cases) {
            EXPECT_EQ(matrix.findUnassignedKey(c.row), c.column) << c.row;
        }
    }

    TEST_F(VLimitedMatrixTest, TheNinthRowWithARunMovesTheIndex)
    {
        Address head;
        {
            Matrix matrix(ms);
            head = matrix.getAddress();
            // Rows 0, 3, up to 21 take the eight entries of the first index; row 100 below is the
            // ninth.
            for (std::uint32_t row = 0; row < 8; ++row) {
                matrix.set({row * 3, 2}, field(row));
            }
            const Address old_index = matrix.getRowIndex().getAddress();
            matrix.set({100, 1}, field(100));
            EXPECT_NE(matrix.getRowIndex().getAddress(), old_index);
            EXPECT_FALSE(tm.allocator().isAllocated(old_index, nullptr));
            EXPECT_EQ(matrix.getRowIndex().capacity(), 16u);
            // The head must follow the move, because a reopened matrix finds the index through
            // this address and the old block is freed.
            EXPECT_EQ(valueAt<std::uint64_t>(storedBytes(ms, head, 50), 10), matrix.getRowIndex().getAddress());
            // The matrix first hands its changes to the memspace, which then commits them; the
            // reopened memspace reads the result.
            matrix.commit();
            tm.commit();
        }
        const auto reopened = tm.reopen(AccessType::READ_WRITE);
        const hvk_ptr<Matrix> stored{head};
        const Matrix matrix = stored(reopened->memspace());
        EXPECT_EQ(indexOf(matrix).size(), 9u);
        for (std::uint32_t row = 0; row < 8; ++row) {
            EXPECT_EQ(nameOf(matrix.get({row * 3, 2})), row);
        }
        EXPECT_EQ(nameOf(matrix.get({100, 1})), 100u);
        EXPECT_EQ(matrix.getItemCount(), 9u);
    }

    TEST_F(VLimitedMatrixTest, IterationVisitsSetCellsRowByRow)
    {
        Matrix matrix(ms);
        matrix.set({3, 0}, field(30));
        matrix.set({2, 1}, field(21));
        matrix.set({0, 4}, field(4));
        matrix.set({0, 0}, field(0));
        matrix.set({5, 7}, field(57));
        matrix.set({5, 2}, field(52));
        // The name 0 must not hide the cell: its set flag decides whether it is visited, not its
        // value.
        matrix.set({6, 3}, field(0));
        matrix.set({8, 0}, field(80));
        EXPECT_EQ(cellsOf(matrix), (std::vector<std::pair<Key, std::uint32_t>>{{{0, 0}, 0},
                                                                               {{0, 4}, 4},
                                                                               {{2, 1}, 21},
                                                                               {{3, 0}, 30},
                                                                               {{5, 2}, 52},
                                                                               {{5, 7}, 57},
                                                                               {{6, 3}, 0},
                                                                               {{8, 0}, 80}}));
        Matrix four(ms);
        for (const Key &key : {Key{0, 0}, Key{0, 4}, Key{2, 1}, Key{3, 0}}) {
            // The name repeats the key: {2, 1} becomes 21.
            four.set(key, field(key.first * 10 + key.second));
        }
        EXPECT_EQ(cellsOf(four), (std::vector<std::pair<Key, std::uint32_t>>{
                                     {{0, 0}, 0}, {{0, 4}, 4}, {{2, 1}, 21}, {{3, 0}, 30}}));
    }

    TEST_F(VLimitedMatrixTest, ModifyItemWritesInPlaceAndRefusesMissingCells)
    {
        Matrix matrix(ms);
        matrix.set({0, 0}, field(1));
        matrix.set({1, 3}, field(2));
        matrix.modifyItem({0, 0}).m_name = 11;
        matrix.modifyItem({1, 3}).m_name = 12;
        EXPECT_EQ(nameOf(matrix.get({0, 0})), 11u);
        EXPECT_EQ(nameOf(matrix.get({1, 3})), 12u);
        EXPECT_EQ(matrix.getItemCount(), 2u);

        // Both slots exist but are unset: column 0 of row 1, since the row exists, and column 4 in
        // the run made for {1, 3}. The error therefore comes from the optional item, while a cell
        // without a slot gives the matrix's own error below.
        for (const Key &key : {Key{1, 0}, Key{1, 4}}) {
            try {
                matrix.modifyItem(key);
                ADD_FAILURE() << "no error for " << key.first << "," << key.second;
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "o_optional_item: item not set");
            }
        }
        matrix.set({2, 0}, field(3));
        // Row 2 exists but has no run, so column 2 has no slot; row 9 is past the end.
        testing::expectError<InternalException>([&] { matrix.modifyItem({2, 2}); }, "Index (2,2) not found");
        testing::expectError<InternalException>([&] { matrix.modifyItem({9, 0}); }, "Index (9,0) not found");
        // no column above 20
        testing::expectError<InternalException>([&] { matrix.set({0, 21}, field(4)); }, "Index (0,21) not found");
        testing::expectError<InternalException>([&] { matrix.modifyItem({0, 21}); }, "Index (0,21) not found");
        // Column 21 would be slot 0 + 21 - 1 = 20, just past row 1's run.
        EXPECT_FALSE(matrix.tryGet({1, 21}));
        EXPECT_EQ(matrix.getItemCount(), 3u);
    }

    TEST_F(VLimitedMatrixTest, SchemaRecordsAndDetachedReads)
    {
        VLimitedMatrix<Stat> stats(ms);
        stats.set({0, 1}, Stat{{1, 2, 3}});
        stats.commit();
        VLimitedMatrix<Stat> other(mptr(ms, stats.getAddress()));
        other.set({0, 2}, Stat{{4, 5, 6}});
        // Lets go of the view stats took before the other handle wrote, so that the next get reads
        // the new cell and count.
        stats.detach();
        // Copied first, because the check binds its arguments to references and the record is
        // packed.
        const std::uint64_t last = stats.get({0, 2}).m_values[2];
        EXPECT_EQ(last, 6u);
        EXPECT_EQ(stats.getItemCount(), 2u);
        const VLimitedMatrix<Stat> null;
        EXPECT_TRUE(null.isNull());
    }

    // A row's run must exist before its index entry: when growing the other columns fails,
    // the row gets no entry, so the next row's run cannot share its slots.
    TEST_F(VLimitedMatrixTest, AFailedRunGrowthLeavesTheRowWithoutARun)
    {
        Matrix matrix(ms);
        // Row 0 takes slots 0 to 19, so the next run needs the growth that is made to fail.
        matrix.set({0, 1}, field(1));
        matrix.set({1, 0}, field(2));
        // growing the other columns from 20 to 40 cells makes a 448-byte block
        bool failed = false;
        // Fails one write mapping of the new block. The flag stops it from failing again, and the
        // hook is removed before the matrix is used further.
        tm.prefix().setBeforeMap([&](const testing::CountingPrefix::MapCall &call) {
            if (call.size == 448 && call.options[AccessOptions::write] && !failed) {
                failed = true;
                THROWF(IOException) << "Injected mapping failure";
            }
        });
        testing::expectError<IOException>([&] { matrix.set({1, 1}, field(3)); }, "Injected mapping failure");
        tm.prefix().setBeforeMap({});
        EXPECT_EQ(indexOf(matrix), (std::vector<o_dim2_index_item>{{0, 0}}));

        matrix.set({2, 1}, field(4));
        // Had row 1 kept an entry for slot 20 from the failed set, it would share that slot with
        // {2, 1}, and this 5 would overwrite the 4.
        matrix.set({1, 1}, field(5));
        EXPECT_EQ(nameOf(matrix.get({2, 1})), 4u);
        EXPECT_EQ(nameOf(matrix.get({1, 1})), 5u);
        // The failed set added nothing to the count; the four are {0, 1}, {1, 0}, {2, 1} and {1,
        // 1}.
        EXPECT_EQ(matrix.getItemCount(), 4u);
    }

}
