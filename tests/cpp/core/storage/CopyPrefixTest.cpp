/*
 * Copies a storage file into "copy.hvk" and checks that the copy reads like its source. Commits go
 * through a writer and are recorded alongside in m_states, the model that reads from the copy are
 * compared with. The source is opened with NO_LOAD, and copyTo fills a freshly created
 * destination, which is closed before the copy is opened for checking. Further tests compare pages
 * directly, copy sources without commits, and expect copyTo to refuse an unsuitable source or
 * destination.
 */
#include "core/storage/StorageFixture.hpp"

#include <map>

#include <core/exception/Exceptions.hpp>
#include <core/storage/copy_prefix.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::testing
{

    class CopyPrefixTest : public StorageFixture
    {
    protected:
        // Copies the source file into a new "copy.hvk" as the module's copy does.
        void copy(std::optional<std::uint64_t> step = 4194304)
        {
            auto source = open(AccessType::READ_ONLY, StorageOptions::NO_LOAD);
            copyFrom(*source, step);
        }

        // The destination takes the page sizes of the source but a step of its own, so it can have
        // an extension space whatever step the source was created with.
        void copyFrom(BDevStorage &source, std::optional<std::uint64_t> step = 4194304)
        {
            BDevStorage::create(path("copy.hvk"), source.getPageSize(), source.getDRAMPageSize(), step, NO_LOCK);
            auto destination = open(AccessType::READ_WRITE, {}, "copy.hvk");
            source.copyTo(*destination);
            destination->close();
        }

        // Commits states first .. last, each changing a few pages (diffs and whole pages); the
        // model keeps every state's pages.
        void commitStates(BDevStorage &writer, std::uint32_t first, std::uint32_t last)
        {
            // State 1 changes four pages: 7, 38, 9 and 40. As 31 shares no factor with 60, one
            // state does not hit the same page twice.
            for (std::uint32_t state = first; state <= last; ++state) {
                // Starting from the pages of the highest state so far makes each entry a full
                // snapshot, unchanged pages included. Calls must therefore go up in state order,
                // such as 1 to 40 and then 41 to 45.
                std::map<std::uint64_t, Bytes> pages = m_states.empty() ? std::map<std::uint64_t, Bytes>{}
                                                                         : m_states.rbegin()->second;
                for (std::uint64_t i = 0; i < 3 + state % 5; ++i) {
                    const std::uint64_t page_num = (state * 7 + i * 31) % 60;
                    const auto it = pages.find(page_num);
                    const Bytes bytes = it != pages.end() ? touched(it->second, state) : pageOf(page_num * 1000 + state);
                    // A page written before also passes its previous bytes by pointer into the
                    // map, so the entry may be replaced only after this call.
                    writePage(writer, page_num, state, bytes, it != pages.end() ? &it->second : nullptr);
                    pages[page_num] = bytes;
                }
                ASSERT_TRUE(writer.flush());
                m_states[state] = std::move(pages);
            }
        }

        // Reads each page at every state that knows it, so a page last changed in an earlier state
        // must also be found from the later ones.
        void expectStates(const BDevStorage &storage)
        {
            for (const auto &[state, pages] : m_states) {
                for (const auto &[page_num, bytes] : pages) {
                    ASSERT_EQ(readPage(storage, page_num, state), bytes) << "page " << page_num << " state " << state;
                }
            }
        }

        std::map<std::uint32_t, std::map<std::uint64_t, Bytes>> m_states;
    };

    TEST_F(CopyPrefixTest, EveryStateOfTheSourceReadsTheSameFromTheCopy)
    {
        for (const bool stepped : {false, true}) {
            SCOPED_TRACE(stepped);
            std::filesystem::remove(path());
            std::filesystem::remove(path("copy.hvk"));
            // With the old model left in place, the second round would treat pages of the first as
            // already written and pass their bytes as the previous version.
            m_states.clear();
            create(stepped ? std::optional<std::uint64_t>(2 * 16384) : std::nullopt);
            {
                auto writer = open();
                commitStates(*writer, 1, 40);
            }
            copy();
            auto copied = open(AccessType::READ_ONLY, {}, "copy.hvk");
            EXPECT_EQ(copied->getMaxStateNum(), 40u);
            EXPECT_TRUE(copied->hasExtSpace());
            expectStates(*copied);
            // and it takes further commits
            copied.reset();
            auto writer = open(AccessType::READ_WRITE, {}, "copy.hvk");
            // The model goes on from state 40, so the last check covers the copied states as well
            // as those committed into the copy.
            commitStates(*writer, 41, 45);
            writer.reset();
            expectStates(*open(AccessType::READ_ONLY, {}, "copy.hvk"));
        }
    }

    TEST_F(CopyPrefixTest, ALiveCopyTranslatesThroughTheRelativeIndexOfTheCopiedState)
    {
        // steps of two blocks: new runs of the relative index all the time
        create(2 * 16384);
        auto writer = open();
        commitStates(*writer, 1, 5);
        auto source = open(AccessType::READ_ONLY, StorageOptions::NO_LOAD);
        // the writer goes on after the source was opened, into steps the source's index did not
        // know of then
        commitStates(*writer, 6, 60);
        // The source was opened when the file stood at state 5, yet the copy must hold all 60
        // states, with the writer still open.
        copyFrom(*source);
        auto copied = open(AccessType::READ_ONLY, {}, "copy.hvk");
        EXPECT_EQ(copied->getMaxStateNum(), 60u);
        expectStates(*copied);
    }

    TEST_F(CopyPrefixTest, CopiedPagesCompareEqualPageByPage)
    {
        create(2 * 16384);
        {
            auto writer = open();
            commitStates(*writer, 1, 30);
        }
        copy();
        auto source = open(AccessType::READ_ONLY);
        auto copied = open(AccessType::READ_ONLY, {}, "copy.hvk");
        // every relative page from the first run to the end of the data area
        REL_Index &index = *source->getExtSpace().getREL_Index();
        const std::uint64_t first = index.cbegin()->m_rel_page_num;
        std::uint64_t compared = 0;
        for (std::uint64_t page_num = first; page_num < index.getMaxRelPageNum(); ++page_num, ++compared) {
            ASSERT_TRUE(comparePages(source->getPageIO(), source->getExtSpace(), copied->getPageIO(),
                                     copied->getExtSpace(), page_num))
                << page_num;
        }
        // Keeps the test from passing on a loop that compared few pages or none.
        EXPECT_GT(compared, 30u);
        CFile file(path(), AccessType::READ_ONLY);
        // Reads the source's own file, but in pages of 4096 bytes, which sets off the page size
        // check.
        const Page_IO other(4096, file, 2 * PAGE);
        expectError<IOException>(
            [&] { comparePages(source->getPageIO(), source->getExtSpace(), other, copied->getExtSpace(), first); },
            "comparePages: page size mismatch between input streams");
    }

    TEST_F(CopyPrefixTest, TheDestinationNeedsAnExtensionSpace)
    {
        create();
        {
            auto writer = open();
            commitStates(*writer, 1, 2);
        }
        auto source = open(AccessType::READ_ONLY, StorageOptions::NO_LOAD);
        // A step of 1 leaves the destination without an extension space.
        BDevStorage::create(path("copy.hvk"), PAGE, source->getDRAMPageSize(), 1, NO_LOCK);
        auto destination = open(AccessType::READ_WRITE, {}, "copy.hvk");
        expectError<IOException>([&] { source->copyTo(*destination); },
                                 "BDevStorage::copyTo: destination storage must have ext-space initialized");
    }

    TEST_F(CopyPrefixTest, ASourceWithoutRecordsCopiesNothing)
    {
        create();
        const Bytes created = readFile(path());
        // the source's creation never wrote its DRAM change log record
        writeFile(path(), Bytes(created.begin(), created.begin() + 4096));
        copy();
        auto copied = open(AccessType::READ_ONLY, {}, "copy.hvk");
        EXPECT_EQ(copied->getMaxStateNum(), 0u);
        // and a source that never committed copies its empty state
        std::filesystem::remove(path());
        std::filesystem::remove(path("copy.hvk"));
        create();
        copy();
        EXPECT_EQ(open(AccessType::READ_ONLY, {}, "copy.hvk")->getMaxStateNum(), 0u);
    }

    TEST_F(CopyPrefixTest, ASourceWhoseDataPageLogLagsIsRefused)
    {
        // two records behind: more than a crash between a commit's two syncs leaves (one behind
        // copies the state before, as an open takes it)
        create();
        auto writer = open();
        commitStates(*writer, 1, 1);
        // Taken after the flush of state 1, while the writer is still open, to supply the old log
        // block put back below.
        const Bytes after_one = readFile(path());
        commitStates(*writer, 2, 3);
        writer.reset();
        // The block starts at 4096 + 32768 = 36864 and is 16384 bytes long. Putting back its bytes
        // from state 1 leaves the data page log at 1 while the file has gone on to state 3.
        const std::uint64_t dp_head = 4096 + 2 * 16384;
        Bytes file = readFile(path());
        std::copy(after_one.begin() + dp_head, after_one.begin() + dp_head + 16384, file.begin() + dp_head);
        writeFile(path(), file);
        auto source = open(AccessType::READ_ONLY, StorageOptions::NO_LOAD);
        // This step gives the destination an extension space, so the refusal can only come from
        // the state numbers.
        BDevStorage::create(path("copy.hvk"), PAGE, source->getDRAMPageSize(), 4194304, NO_LOCK);
        auto destination = open(AccessType::READ_WRITE, {}, "copy.hvk");
        expectError<IOException>([&] { source->copyTo(*destination); },
                                 "BDevStorage::copyTo: inconsistent max_state_num in DP changelog: 1 != 3");
    }

}
