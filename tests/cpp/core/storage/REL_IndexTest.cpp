/*
 * Tests the mapping between the dense relative numbers of data pages and their storage pages,
 * which REL_Index keeps as runs: an item holds only the first pair of a run, and other pages
 * follow by offset. ExtSpace creates the index on a DRAM prefix and allocator and finds it again
 * from a copy of the prefix's pages. Page_IO::Reader then takes its read steps from the runs, or
 * reads straight through when the space is absent. Expected numbers are worked out by hand, so
 * changing a mapping means recomputing the lookups below it.
 */
#include "core/storage/FileFixture.hpp"

#include <sstream>

#include <core/exception/Exceptions.hpp>
#include <core/storage/CFile.hpp>
#include <core/storage/ExtSpace.hpp>
#include <core/storage/Page_IO.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::testing::rel_index_test
{

    namespace
    {
        constexpr std::uint64_t DRAM_PAGE = 16352;

        DRAM_Pair newPair()
        {
            return {std::make_shared<DRAM_Prefix>(DRAM_PAGE), std::make_shared<DRAM_Allocator>(DRAM_PAGE)};
        }

        // Gives one pair per stored item, not per page, so a comparison also proves that no
        // needless item was added.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> runsOf(const REL_Index &index)
        {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
            for (auto it = index.cbegin(); !it.is_end(); ++it) {
                runs.emplace_back(it->m_rel_page_num, it->m_storage_page_num);
            }
            return runs;
        }

        using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    }

    TEST(REL_IndexTest, RunsNumberTheDataPagesDensely)
    {
        ExtSpace space(ExtSpace::tag_create(), newPair());
        REL_Index &index = *space.getREL_Index();
        EXPECT_EQ(index.assignRelative(500, true), 1u);
        EXPECT_EQ(index.assignRelative(501, false), 2u);
        // the run's own first page opens no new run
        EXPECT_EQ(index.assignRelative(500, true), 1u);
        EXPECT_EQ(index.assignRelative(900, true), 3u);
        EXPECT_EQ(runsOf(index), (Runs{{1, 500}, {3, 900}}));
        // Offsets resolve the lookups: relative 2 lies one past the run {1, 500}, giving 501, and
        // storage 901 lies one past {3, 900}, giving 4.
        EXPECT_EQ(index.getAbsolute(2), 501u);
        EXPECT_EQ(index.getAbsolute(3), 900u);
        EXPECT_EQ(index.getRelative(901), 4u);
        // Page 505 was not assigned, yet the run at 500 answers 1 + (505 - 500) = 6: a reverse
        // lookup is not limited to the pages assigned so far.
        EXPECT_EQ(index.getRelative(505), 6u);
        // Both lookups fall below the first run, which starts at relative 1 and storage 500, so
        // there is no item to count from.
        expectError<InternalException>([&] { index.getAbsolute(0); }, "REL_Index: page lookup failed on: 0");
        expectError<InternalException>([&] { index.getRelative(499); }, "REL_Index: page lookup failed on: 499");
        std::ostringstream text;
        text << runsOf(index).size() << " " << REL_Item{1, 500, {}} << " " << REL_CompressedItem{1, 500, {}};
        EXPECT_EQ(text.str(), "2 REL_Item(1, 500) REL_CompressedItem{ rel_page_num=1, storage_page_num=500 }");
    }

    TEST(REL_IndexTest, MappingsThatContinueARunAddNoItem)
    {
        ExtSpace space(ExtSpace::tag_create(), newPair());
        REL_Index &index = *space.getREL_Index();
        index.addMapping(100, 10, 5);
        // Continues the first mapping on both sides: storage 100 + 5 = 105 and relative 10 + 5 =
        // 15. The last relative number is then 15 + 5 - 1 = 19.
        index.addMapping(105, 15, 5);
        EXPECT_EQ(runsOf(index), (Runs{{10, 100}}));
        EXPECT_EQ(index.getMaxRelPageNum(), 19u);
        // relative numbers past 32 bits land in a node of their own base
        index.addMapping(1000, std::uint64_t(1) << 32, 3);
        EXPECT_EQ(index.getAbsolute((std::uint64_t(1) << 32) + 2), 1002u);
        EXPECT_EQ(index.getAbsolute(12), 102u);
        EXPECT_EQ(index.getRelative(1001), (std::uint64_t(1) << 32) + 1);
    }

    TEST(ExtSpaceTest, TheRootRecordLeadsToTheIndexAfterAReload)
    {
        auto pair = newPair();
        {
            ExtSpace space(ExtSpace::tag_create(), pair);
            EXPECT_EQ(space.tryOpenRoot(), DRAM_PAGE);
            space.getREL_Index()->assignRelative(40, true);
            space.commit();
        }
        const std::uint8_t *root = pair.first->update(1, false);
        std::uint32_t size = 0;
        // Starts nonzero so that the zero expected below must come from the root record.
        std::uint64_t reserved = 1;
        std::memcpy(&size, root, 4);
        // Copied bytewise, since offset 12 is not a multiple of eight and a direct 64-bit read
        // could be misaligned.
        std::memcpy(&reserved, root + 12, 8);
        EXPECT_EQ(size, DRAM_PAGE);
        EXPECT_EQ(reserved, 0u);
        // Only the prefix's pages are copied and the allocator is new, so the index has to be
        // found from the page contents alone.
        auto loaded = newPair();
        *loaded.first = *pair.first;
        ExtSpace space(loaded, AccessType::READ_ONLY);
        ASSERT_NE(space.getREL_Index(), nullptr);
        EXPECT_EQ(space.getREL_Index()->getAbsolute(1), 40u);
        EXPECT_EQ(space.getREL_Index()->getMaxRelPageNum(), 1u);
        // absent without a pair
        ExtSpace absent(DRAM_Pair{}, AccessType::READ_ONLY);
        EXPECT_FALSE(absent.isPresent());
        EXPECT_EQ(absent.tryOpenRoot(), 0u);
        EXPECT_EQ(absent.tryBegin(), nullptr);
        EXPECT_EQ(absent.tryOpenPrimaryREL_Index(AccessType::READ_ONLY), nullptr);
    }

    class Page_IOReaderTest : public FileFixture
    {
    };

    TEST_F(Page_IOReaderTest, ReadsStepByStepAsTheIndexRecordsThem)
    {
        constexpr std::uint32_t PAGE = 512;
        const std::string name = emptyFile();
        {
            CFile file(name, AccessType::READ_WRITE);
            std::vector<std::uint8_t> pages(60 * PAGE);
            // Each page is filled with its own number, so the first byte of a buffer tells which
            // page a read began at.
            for (std::uint64_t i = 0; i < 60; ++i) {
                std::memset(pages.data() + i * PAGE, static_cast<int>(i), PAGE);
            }
            file.write(4096, pages.size(), pages.data());
        }
        CFile file(name, AccessType::READ_ONLY);
        Page_IO io(4096, file, PAGE);
        // without an extension space: every page from 0, at most max bytes at a time
        ExtSpace absent(DRAM_Pair{}, AccessType::READ_ONLY);
        // The bound of 25 pages splits into reads of 10, 10 and 5, then 0 for the end.
        // endPageNum() still reports all 60 pages of the file.
        Page_IO::Reader all(io, absent, 25);
        std::vector<std::uint8_t> buffer;
        std::uint64_t first = 0;
        EXPECT_EQ(all.next(buffer, first, 10 * PAGE), 10u);
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(all.next(buffer, first, 10 * PAGE), 10u);
        EXPECT_EQ(all.next(buffer, first, 10 * PAGE), 5u);
        EXPECT_EQ(first, 20u);
        EXPECT_EQ(all.next(buffer, first, 10 * PAGE), 0u);
        EXPECT_EQ(all.endPageNum(), 60u);
        // steps at storage pages 10 and 50, relative pages 1 and 9
        ExtSpace space(ExtSpace::tag_create(), newPair());
        space.getREL_Index()->addMapping(10, 1, 8);
        space.getREL_Index()->addMapping(50, 9, 8);
        Page_IO::Reader steps(io, space);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
        // A count of zero ends the loop. The limit of 64 pages exceeds the file's 60, so the step
        // sizes come from the index and the file's end.
        while (const std::uint64_t count = steps.next(buffer, first, 64 * PAGE)) {
            reads.emplace_back(first, count);
            EXPECT_EQ(buffer[0], first);
        }
        // The first step is 8 pages because the next run starts at relative 9, and 9 - 1 = 8. The
        // last run has no successor and reaches the file's end: 60 - 50 = 10 pages, more than the
        // 8 mapped.
        EXPECT_EQ(reads, (Runs{{10, 8}, {50, 10}}));
    }

}
