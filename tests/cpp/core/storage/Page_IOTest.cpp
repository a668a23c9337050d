/*
 * Tests appending and reading fixed-size pages in an area that grows by steps of whole blocks, the
 * byte encoding of page diffs, and the packing of many diffs into shared pages. Page numbers count
 * pages from BASE, so a step that begins five blocks on starts at page 20. When a step is full,
 * the next one begins wherever the tail callback points; the fixture's m_tail stands in for that,
 * and nothing advances it but the tests. The diff tests reuse the same area layout, and their
 * diffs share it with ordinary pages.
 */
#include "core/storage/FileFixture.hpp"

#include <cstring>

#include <core/exception/Exceptions.hpp>
#include <core/storage/CFile.hpp>
#include <core/storage/Diff_IO.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::testing::page_io_test
{

    namespace
    {
        constexpr std::uint32_t PAGE = 512;
        constexpr std::uint32_t BLOCK = 4 * PAGE;
        constexpr std::uint64_t BASE = 4096;

        Bytes pageOf(std::uint8_t fill) { return Bytes(PAGE, fill); }
    }

    class Page_IOTest : public FileFixture
    {
    protected:
        void SetUp() override
        {
            FileFixture::SetUp();
            m_file = std::make_unique<CFile>(emptyFile(), AccessType::READ_WRITE);
        }

        // A fresh area of two-block steps at BASE, at the start of a step.
        Page_IO area(std::uint32_t step = 2) const
        {
            // The callback reads m_tail through this at the time of the call, so a test can move
            // the tail after the area was made.
            return Page_IO(BASE, *m_file, PAGE, BLOCK, BASE, 0, step, [this] { return m_tail; }, 0);
        }

        std::unique_ptr<CFile> m_file;
        std::uint64_t m_tail = BASE + 5 * BLOCK;
    };

    TEST_F(Page_IOTest, PagesFillTheStepThenANewStepStartsAtTheTail)
    {
        Page_IO io = area();
        std::vector<std::uint64_t> numbers;
        std::vector<bool> new_steps;
        for (std::uint8_t i = 0; i < 9; ++i) {
            bool new_step = false;
            numbers.push_back(io.append(pageOf(i + 1).data(), &new_step));
            new_steps.push_back(new_step);
        }
        // A step of two blocks holds 8 pages, numbered 0 to 7. The ninth page opens a step at the
        // tail, 5 blocks of 4 pages on, which gives 20.
        EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 20}));
        EXPECT_EQ(new_steps, (std::vector<bool>{true, false, false, false, false, false, false, false, true}));
        // The area's tail is the end of its newest step, 5 + 2 = 7 blocks, and not the end of the
        // last page written.
        EXPECT_EQ(io.tail(), BASE + 7 * BLOCK);
        Bytes back(PAGE);
        io.read(20, back.data());
        EXPECT_EQ(back, pageOf(9));
        io.read(7, back.data());
        EXPECT_EQ(back, pageOf(8));
        bool new_step = true;
        EXPECT_EQ(io.getEndPageNum(&new_step), 21u);
        EXPECT_FALSE(new_step);
    }

    TEST_F(Page_IOTest, ReservingTheNextPageHandsOutThatNumber)
    {
        Page_IO io = area(1);
        for (std::uint8_t i = 0; i < 4; ++i) {
            io.append(pageOf(i).data());
        }
        // The single-block step is full, so the next number comes from the tail: 9 blocks of 4
        // pages is 36, with all 4 pages of the new step left.
        m_tail = BASE + 9 * BLOCK;
        bool new_step = false;
        const auto [next, left] = io.getNextPageNum(&new_step);
        EXPECT_EQ(next, 36u);
        EXPECT_EQ(left, 4u);
        EXPECT_TRUE(new_step);
        EXPECT_EQ(io.append(pageOf(1).data()), next);
    }

    TEST_F(Page_IOTest, BulkAppendsFillTheStepExactly)
    {
        Page_IO io = area(3);
        io.append(pageOf(1).data());
        // Three blocks hold 12 pages and one is used. The bulk append takes exactly the other 11,
        // and the step after it opens only with the next page.
        EXPECT_EQ(io.getCurrentStepRemainingPages(), 11u);
        Bytes pages(11 * PAGE, 7);
        EXPECT_EQ(io.append(pages.data(), 11), 1u);
        EXPECT_EQ(io.getCurrentStepRemainingPages(), 0u);
        bool new_step = false;
        EXPECT_EQ(io.append(pageOf(2).data(), &new_step), 20u);
        EXPECT_TRUE(new_step);
        // a bulk append across steps
        m_tail = BASE + 20 * BLOCK;
        // Pages 21 to 31 use up the 11 left in the second step. The other 5 go to the step at
        // block 20, pages 80 to 84, so the end is 85, although the call returns just the first
        // number, 21.
        Bytes more(16 * PAGE, 3);
        EXPECT_EQ(io.append(more.data(), 16), 21u);
        EXPECT_EQ(io.getEndPageNum(), 80u + 5);
        // The current step has 12 - 5 = 7 pages left, so moving by 8 is refused.
        expectError<InternalException>([&] { io.moveBy(8); }, "Page_IO::moveBy: attempt to move beyond the current step");
        // The last argument that area() passes is left out here, and both calls that depend on
        // step bookkeeping are refused.
        Page_IO unstepped(BASE, *m_file, PAGE, BLOCK, BASE, 4, 2, [] { return 0; });
        expectError<InternalException>([&] { unstepped.getCurrentStepRemainingPages(); },
                                       "Page_IO::getCurrentStepRemainingPages: step access not initialized");
        expectError<InternalException>([&] { unstepped.moveBy(1); }, "Page_IO::moveBy: step access not initialized");
    }

    TEST(DiffBufferTest, RunsAreStoredWithTheirBytesAndAppliedInOrder)
    {
        Bytes page(16);
        for (std::uint8_t i = 0; i < 16; ++i) {
            page[i] = i + 100;
        }
        // The lengths alternate between changed and unchanged runs, beginning with a changed one:
        // 3 bytes changed, 5 skipped, 2 changed.
        const std::vector<std::uint16_t> ranges = {3, 5, 2};
        ASSERT_EQ(o_diff_buffer::measure(page.data(), ranges), 10u);
        Bytes encoded(10);
        o_diff_buffer::__new(encoded.data(), page.data(), ranges);
        // Two bytes hold the total size, 10, low byte first. Then come length 3 with its bytes,
        // the bare skip length 5, and length 2 with its bytes: 2 + 4 + 1 + 3 = 10.
        EXPECT_EQ(encoded, (Bytes{10, 0, 3, 100, 101, 102, 5, 2, 108, 109}));
        Bytes target(16, 1);
        o_diff_buffer::__const_ref(encoded.data()).apply(target.data(), target.data() + 16);
        EXPECT_EQ(target, (Bytes{100, 101, 102, 1, 1, 1, 1, 1, 108, 109, 1, 1, 1, 1, 1, 1}));
        // the zero-base form: 0, 0 zeroes the rest, then the runs apply from there
        const std::vector<std::uint16_t> zero_based = {0, 0, 2};
        Bytes zeroed(o_diff_buffer::measure(page.data(), zero_based));
        o_diff_buffer::__new(zeroed.data(), page.data(), zero_based);
        o_diff_buffer::__const_ref(zeroed.data()).apply(target.data(), target.data() + 16);
        EXPECT_EQ(target, (Bytes{100, 101, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        // runs past the page, or encoded bytes past the buffer
        expectError<IOException>([&] { o_diff_buffer::__const_ref(encoded.data()).apply(target.data(), target.data() + 9); },
                                 "o_diff_buffer::apply: corrupt diff data");
        // A first run of 9 bytes would be read from offset 3 up to 12, past the encoded size of
        // 10.
        encoded[2] = 9;
        expectError<IOException>([&] { o_diff_buffer::__const_ref(encoded.data()).apply(target.data(), target.data() + 16); },
                                 "Data decoding error: corrupt data detected");
    }

    class Diff_IOTest : public Page_IOTest
    {
    protected:
        Diff_IO diffs(std::uint32_t step = 2) const
        {
            return Diff_IO(BASE, *m_file, PAGE, BLOCK, BASE, 0, step, [this] { return m_tail; }, 0);
        }

        // A single length is one changed run from the first byte of the page, with nothing said of
        // the bytes after it.
        static std::vector<std::uint16_t> wholeChange(std::uint16_t length) { return {length}; }

        // Reads two bytes of a page straight from the file, so a diff page shows up here only
        // after flush().
        std::uint16_t countAt(std::uint64_t page_num, std::uint32_t offset = 0) const
        {
            Bytes page(PAGE);
            m_file->read(BASE + page_num * PAGE, PAGE, page.data());
            std::uint16_t value;
            std::memcpy(&value, page.data() + offset, 2);
            return value;
        }
    };

    TEST_F(Diff_IOTest, SmallDiffsShareOneDiffPage)
    {
        Diff_IO io = diffs();
        const Bytes page = pageOf(5);
        EXPECT_EQ(io.appendDiff(page.data(), {1, 2}, {4}), std::make_pair(std::uint64_t(0), false));
        // An empty first run lets the diff begin with a skip: 10 bytes are left alone and 6 are
        // changed, so byte 10 becomes 5 and byte 9 stays 0.
        EXPECT_EQ(io.appendDiff(page.data(), {9, 2}, {0, 10, 6}), std::make_pair(std::uint64_t(0), false));
        io.flush();
        EXPECT_EQ(countAt(0), 2u);
        EXPECT_EQ(countAt(0, 2), 0u);
        Bytes target(PAGE, 0);
        io.applyFrom(0, target.data(), {9, 2});
        EXPECT_EQ(target[10], 5);
        EXPECT_EQ(target[9], 0);
        EXPECT_EQ(io.getStats(), std::make_pair(std::uint64_t(PAGE), std::uint64_t(PAGE)));
        // The diff is looked up by the whole pair, so a page that holds {9, 2} doesn't answer for
        // {9, 3}.
        expectError<InternalException>([&] { io.applyFrom(0, target.data(), {9, 3}); }, "Diff block not found");
    }

    TEST_F(Diff_IOTest, ARecordSpillsOnlyIntoTheNextSlotOfItsBlock)
    {
        Diff_IO io = diffs();
        const Bytes first = pageOf(1);
        const Bytes second = pageOf(2);
        // This leaves at most 212 bytes of the 512, too few for the next diff of 400 and thus
        // enough to force the spill.
        ASSERT_EQ(io.appendDiff(first.data(), {1, 1}, wholeChange(300)).first, 0u);
        // ends past the first page while the block has slots left: spilled into page 1
        EXPECT_EQ(io.appendDiff(second.data(), {2, 1}, wholeChange(400)), std::make_pair(std::uint64_t(0), true));
        io.flush();
        // No diff starts in page 1, so its count is 0; the value at offset 2 is nonzero because
        // the page begins with the rest of a spilled diff.
        EXPECT_EQ(countAt(1), 0u);
        EXPECT_GT(countAt(1, 2), 0u);
        Bytes target(PAGE, 0);
        // The caller names just the page where the diff starts, and the continuation in page 1 is
        // found from there.
        io.applyFrom(0, target.data(), {2, 1});
        EXPECT_EQ(Bytes(target.begin(), target.begin() + 400), Bytes(400, 2));
        // the same in the last slot of a block: moved whole to a fresh diff page
        Diff_IO last = diffs();
        // Three full pages take slots 0 to 2, so the diff page gets slot 3, the last of the four
        // in its block.
        for (std::uint8_t i = 0; i < 3; ++i) {
            last.append(pageOf(i).data());
        }
        ASSERT_EQ(last.appendDiff(first.data(), {1, 1}, wholeChange(300)).first, 3u);
        m_tail = BASE + 40 * BLOCK;
        // Page 4 lies in another block, so the diff can't spill into it and is stored there whole,
        // with the flag false. It still belongs to the first step of 8 pages, which is why the
        // moved tail plays no part in the number.
        const auto moved = last.appendDiff(second.data(), {2, 1}, wholeChange(400));
        EXPECT_EQ(moved, std::make_pair(std::uint64_t(4), false));
        last.flush();
        last.applyFrom(4, target.data(), {2, 1});
        last.applyFrom(3, target.data(), {1, 1});
        EXPECT_EQ(target[0], 1);
    }

}
