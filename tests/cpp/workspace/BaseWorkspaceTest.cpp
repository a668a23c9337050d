#include "workspace/WorkspaceTestSupport.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <core/exception/Exceptions.hpp>
#include <core/storage/BDevStorage.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/BaseWorkspace.hpp>
#include <workspace/DirtyFlushShares.hpp>

namespace hvk
{

    using testing::expectError;

    class BaseWorkspaceTest : public test::WorkspaceTest
    {
    protected:
        struct Opened
        {
            bool is_new = false;
            std::uint32_t page_size = 0;
            std::uint32_t block_size = 0;
            std::uint32_t slab_size = 0;
        };

        Opened open(BaseWorkspace &workspace, const std::string &name, AccessType access,
                    std::optional<std::uint64_t> page_size = {}, std::optional<std::uint64_t> slab_size = {})
        {
            Opened opened;
            auto [prefix, allocator] =
                workspace.openMemspace(name, opened.is_new, access, {.page_size = page_size, .slab_size = slab_size});
            const o_prefix_config &config = prefix->getStorage().asFile().getConfig();
            opened.page_size = config.m_page_size;
            opened.block_size = config.m_block_size;
            opened.slab_size = allocator->getHeader().m_slab_size;
            if (access == AccessType::READ_WRITE) {
                Memspace(prefix, allocator).commit();
            }
            allocator->close();
            prefix->close();
            return opened;
        }
    };

    TEST_F(BaseWorkspaceTest, AMissingPrefixIsCreatedForWritingOnly)
    {
        BaseWorkspace workspace(m_root);
        expectError<PrefixNotFoundException>([&] { open(workspace, "a", AccessType::READ_ONLY); },
                                             "Prefix does not exist: a");
        EXPECT_FALSE(std::filesystem::exists(path("a.hvk")));

        const Opened created = open(workspace, "x/a", AccessType::READ_WRITE);
        EXPECT_TRUE(created.is_new);
        EXPECT_EQ(created.page_size, 4096u);
        EXPECT_EQ(created.block_size, 16384u) << "a DRAM page of 16128 bytes and 32 more, in whole pages";
        EXPECT_EQ(created.slab_size, 67108864u);
        EXPECT_TRUE(std::filesystem::exists(path("x/a.hvk")));
        for (const AccessType access : {AccessType::READ_WRITE, AccessType::READ_ONLY}) {
            const Opened again = open(workspace, "x/a", access, 8192, 1 << 20);
            EXPECT_FALSE(again.is_new);
            EXPECT_EQ(again.page_size, 4096u) << "sizes matter only when the file is made";
            EXPECT_EQ(again.slab_size, 67108864u);
        }
    }

    // The layout is checked before the file is made.
    TEST_F(BaseWorkspaceTest, ABadLayoutLeavesNoFile)
    {
        BaseWorkspace workspace(m_root);
        expectError<InputException>([&] { open(workspace, "a", AccessType::READ_WRITE, 1000); },
                                    "Invalid page size: 1000");
        expectError<InputException>([&] { open(workspace, "a", AccessType::READ_WRITE, {}, 12345); },
                                    "Invalid slab size: 12345");
        // too small for a slab's books
        expectError<InputException>([&] { open(workspace, "a", AccessType::READ_WRITE, 4096, 128 * 1024); },
                                    "Invalid slab size: 131072");
        EXPECT_FALSE(std::filesystem::exists(path("a.hvk")));
        EXPECT_EQ(open(workspace, "a", AccessType::READ_WRITE, 8192, 1 << 20).slab_size, 1u << 20);
    }

    // A creation cut short before its first commit leaves a file with no state: new for a
    // writer, missing for a reader.
    TEST_F(BaseWorkspaceTest, AFileWithoutACommittedStateIsNew)
    {
        BaseWorkspace workspace(m_root);
        BDevStorage::create(path("a.hvk"));
        expectError<PrefixNotFoundException>([&] { open(workspace, "a", AccessType::READ_ONLY); },
                                             "Prefix does not exist: a");
        expectError<InputException>([&] { open(workspace, "a", AccessType::READ_WRITE, {}, 12345); },
                                    "Invalid slab size: 12345");
        EXPECT_TRUE(open(workspace, "a", AccessType::READ_WRITE).is_new);
        EXPECT_FALSE(open(workspace, "a", AccessType::READ_ONLY).is_new);
    }

    TEST_F(BaseWorkspaceTest, AFileThatIsNoPrefixIsRefused)
    {
        BaseWorkspace workspace(m_root);
        writeFile("a.hvk", std::string(8192, 'x'));
        for (const AccessType access : {AccessType::READ_WRITE, AccessType::READ_ONLY}) {
            expectError<IOException>([&] { open(workspace, "a", access); }, "Not a halvek file: " + path("a.hvk"));
        }
        EXPECT_EQ(std::filesystem::file_size(path("a.hvk")), 8192u);
    }

    // A creation killed before its header leaves an empty file: a writer formats it as new,
    // with the sizes it asks for; a reader still refuses it, leaving it empty.
    TEST_F(BaseWorkspaceTest, AnEmptyFileIsCreatedAgainByAWriter)
    {
        BaseWorkspace workspace(m_root);
        writeFile("a.hvk", "");
        expectError<IOException>([&] { open(workspace, "a", AccessType::READ_ONLY); },
                                 "Not a halvek file: " + path("a.hvk"));
        EXPECT_EQ(std::filesystem::file_size(path("a.hvk")), 0u);
        expectError<InputException>([&] { open(workspace, "a", AccessType::READ_WRITE, {}, 12345); },
                                    "Invalid slab size: 12345");
        EXPECT_EQ(std::filesystem::file_size(path("a.hvk")), 0u);
        const Opened created = open(workspace, "a", AccessType::READ_WRITE, 8192, 1 << 20);
        EXPECT_TRUE(created.is_new);
        EXPECT_EQ(created.page_size, 8192u);
        EXPECT_EQ(created.slab_size, 1u << 20);
        // the commit made a state that a reader opens
        const Opened again = open(workspace, "a", AccessType::READ_ONLY);
        EXPECT_FALSE(again.is_new);
        EXPECT_EQ(again.slab_size, 1u << 20);
    }

    // A file of many commits whose last six blocks are damaged, by runs of six sectors zeroed
    // or overwritten at several places of each block: every open, either way, ends at some
    // state or raises. The opens run in a child process, each under an alarm, so that an open that
    // never ends fails the test instead of hanging it.
    TEST_F(BaseWorkspaceTest, AnOpenOfAFileWithADamagedTailEnds)
    {
        constexpr LockFlags NO_LOCK{.skip_lock = true};
        // small pages and slabs, one allocation per slab: trees of slabs over several nodes
        constexpr std::uint64_t PAGE = 2048;
        constexpr std::uint64_t SLAB = 64 * PAGE;
        {
            BaseWorkspace workspace(m_root, {}, {}, {}, NO_LOCK);
            bool is_new = false;
            auto [prefix, allocator] = workspace.openMemspace("a", is_new, AccessType::READ_WRITE,
                                                              {.page_size = PAGE, .slab_size = SLAB});
            Memspace memspace(prefix, allocator);
            std::vector<Address> held;
            for (std::uint32_t commit = 0; commit < 120; ++commit) {
                for (std::uint8_t k = 0; k < 6; ++k) {
                    held.push_back(memspace.alloc(30000 - (commit * 131 + k * 977) % 9000, 0, k % 2));
                }
                // now and then one goes, and its slab's capacity with it
                if (commit % 3 == 0) {
                    memspace.free(held[commit * 7 % held.size()]);
                }
                memspace.commit();
            }
            memspace.close();
        }
        const std::string good = readFile("a.hvk");
        const std::uint64_t block = 16384;
        const std::uint64_t run = 6 * 512;
        ASSERT_EQ((good.size() - 4096) % block, 0u);
        ASSERT_GE(good.size(), 4096 + 8 * block);
        std::vector<std::string> images;
        std::vector<std::string> names;
        std::mt19937_64 random(7);
        for (std::uint64_t start = good.size() - 6 * block; start < good.size(); start += block) {
            for (const std::uint64_t place : {std::uint64_t(0), 4096 - run / 2, block / 2, block - 4096, block - run}) {
                for (const bool zeroed : {true, false}) {
                    std::string &bad = images.emplace_back(good);
                    for (std::uint64_t i = start + place; i < start + place + run; ++i) {
                        bad[i] = zeroed ? '\0' : static_cast<char>(random());
                    }
                    const std::string name =
                        "bytes " + std::to_string(start + place) + (zeroed ? " zeroed" : " garbled");
                    names.push_back(name + " read-only");
                    names.push_back(name + " read-write");
                }
            }
        }
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            for (const std::string &image : images) {
                for (const AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                    writeFile("a.hvk", image);
                    alarm(10);
                    char raised = 0;
                    try {
                        BaseWorkspace workspace(m_root, {}, {}, {}, NO_LOCK);
                        bool is_new = false;
                        auto [prefix, allocator] = workspace.openMemspace("a", is_new, access);
                        std::uint64_t slabs = 0;
                        allocator->forAllSlabs([&slabs](const SlabAllocator &, std::uint32_t) { ++slabs; });
                        allocator->close();
                        prefix->close();
                    } catch (const AbstractException &) {
                        raised = 1;
                    }
                    alarm(0);
                    if (write(fds[1], &raised, 1) != 1) {
                        _exit(2);
                    }
                }
            }
            _exit(0);
        }
        close(fds[1]);
        std::size_t ended = 0;
        std::size_t raised = 0;
        char outcome = 0;
        while (read(fds[0], &outcome, 1) == 1) {
            ++ended;
            raised += outcome;
        }
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_EQ(ended, names.size()) << names[ended] << ": the open did not end, status " << status;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_GT(raised, 0u);
    }

    TEST(DirtyFlushSharesTest, EachPrefixGivesItsPartOfWhatRemains)
    {
        const struct
        {
            std::uint64_t total;
            std::uint64_t limit;
            // per prefix: its dirty bytes, the share expected, what it writes
            std::vector<std::array<std::uint64_t, 3>> prefixes;
            // the prefixes asked before the pass ended
            std::size_t asked;
        } cases[] = {
            {400, 200, {{300, 150, 150}, {100, 20, 20}}, 2},
            // more than what remained: the pass ends
            {400, 200, {{300, 150, 210}, {100, 0, 0}}, 1},
            // all that remained: nothing is left to ask for
            {400, 200, {{300, 150, 200}, {100, 0, 0}}, 1},
            // a prefix holding more than the total (counted apart) is asked for all that remains
            {100, 50, {{300, 50, 10}, {100, 40, 40}}, 2},
            // nothing dirty in all, or nothing asked for
            {0, 200, {{300, 0, 0}}, 0},
            {400, 0, {{300, 0, 0}}, 0},
            // the total used up before the last prefix
            {100, 200, {{100, 200, 100}, {50, 0, 0}}, 1},
        };
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE("case " + std::to_string(i));
            DirtyFlushShares shares(cases[i].total, cases[i].limit);
            std::size_t asked = 0;
            for (const auto &[dirty, share, written] : cases[i].prefixes) {
                if (shares.done()) {
                    break;
                }
                ++asked;
                EXPECT_EQ(shares.share(dirty), share);
                if (!shares.flushed(written)) {
                    break;
                }
            }
            EXPECT_EQ(asked, cases[i].asked);
        }
    }

}
