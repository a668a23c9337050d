// Prefix files damaged on disk: runs of sectors zeroed or overwritten, bytes changed. Opening
// and reading such a file ends, at an earlier state or with an exception, without a sanitizer
// report; a writer that refuses a damaged file leaves it as it was.
#include "core/storage/StorageFixture.hpp"

#include <core/exception/Exceptions.hpp>
#include <testing/ExpectError.hpp>

#include <random>

#include <sys/wait.h>
#include <unistd.h>

namespace hvk::testing
{

    namespace
    {
        constexpr std::uint64_t P = 1024;
        constexpr std::uint32_t DRAM_PAGE = 4064;
        constexpr std::uint64_t E = 4096;
        constexpr std::uint64_t SECTOR = 512;
        constexpr std::uint64_t META_STEP = 256;
    }

    class BDevStorageDamageTest : public StorageFixture, public ::testing::WithParamInterface<bool>
    {
    protected:
        std::optional<std::uint64_t> step() const
        {
            return GetParam() ? std::optional<std::uint64_t>(2 * E) : std::nullopt;
        }

        // A file of the commits, each of a few whole pages and diffs, with meta records.
        std::string build(std::uint32_t commits)
        {
            const std::string file = path("base.hvk");
            BDevStorage::create(file, P, DRAM_PAGE, step(), NO_LOCK);
            auto storage = openAt(file, AccessType::READ_WRITE);
            std::vector<Bytes> pages(12);
            for (std::uint32_t state = 1; state <= commits; ++state) {
                for (std::uint64_t k = 0; k < 2 + state % 3; ++k) {
                    const std::uint64_t page_num = (state * 5 + k * 7) % pages.size();
                    Bytes bytes = pageOf(state * 16 + k, P);
                    std::vector<std::uint16_t> diffs;
                    if (!pages[page_num].empty() && state % 2 == 0) {
                        bytes = pages[page_num];
                        bytes[(state * 37) % P] ^= 0x5A;
                        getDiffs(pages[page_num].data(), bytes.data(), P, diffs);
                    }
                    if (diffs.empty() || !storage->tryWriteDiffs(page_num * P, state, P, bytes.data(), diffs, 32)) {
                        storage->write(page_num * P, state, P, bytes.data());
                    }
                    pages[page_num] = bytes;
                }
                storage->flush();
            }
            storage->close();
            return file;
        }

        std::unique_ptr<BDevStorage> openAt(const std::string &file, AccessType access) const
        {
            return std::make_unique<BDevStorage>(file, access, NO_LOCK, META_STEP);
        }

        // Opens every image, read-only and then read-write, in a child process that a hang cannot
        // outlive (each open has seconds for milliseconds of work): the state each open stood at
        // (0 when it raised), in order, fewer when the child died, and its exit status.
        std::vector<std::uint32_t> openInChild(const std::vector<Bytes> &images, int &status)
        {
            int fds[2];
            if (pipe(fds) != 0) {
                ADD_FAILURE() << "pipe";
                return {};
            }
            const pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                for (const Bytes &image : images) {
                    for (const AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                        writeFile(path("bad.hvk"), image);
                        alarm(30);
                        std::uint32_t state_num = 0;
                        try {
                            state_num = openAt(path("bad.hvk"), access)->getMaxStateNum();
                        } catch (const AbstractException &) {
                        }
                        if (write(fds[1], &state_num, sizeof(state_num)) != sizeof(state_num)) {
                            _exit(2);
                        }
                    }
                }
                _exit(0);
            }
            close(fds[1]);
            std::vector<std::uint32_t> outcomes;
            std::uint32_t state_num = 0;
            while (read(fds[0], &state_num, sizeof(state_num)) == sizeof(state_num)) {
                outcomes.push_back(state_num);
            }
            close(fds[0]);
            waitpid(pid, &status, 0);
            return outcomes;
        }
    };

    TEST_P(BDevStorageDamageTest, ADamagedBlockOpensAtAnEarlierStateOrRaises)
    {
        constexpr std::uint32_t COMMITS = 20;
        const Bytes good = readFile(build(COMMITS));
        const std::uint64_t run = 6 * SECTOR;
        constexpr std::uint64_t RANDOM = ~std::uint64_t(0);
        // Runs at the start and at the end of a block (its trailer): zeros, random bytes, or the
        // bytes of one or two blocks before, as a misdirected write leaves them (their next link
        // too, which may lead back).
        const struct
        {
            bool at_end;
            std::uint64_t blocks_back; // 0: zeros
        } kinds[] = {{false, 0}, {true, 0}, {false, RANDOM}, {true, 1}, {true, 2}};
        std::mt19937_64 random(5);
        std::vector<Bytes> images;
        std::vector<std::string> names;
        for (std::uint64_t block = 4096; block + E <= good.size(); block += E) {
            for (const auto &kind : kinds) {
                const std::uint64_t from = block + (kind.at_end ? E - run : 0);
                if (kind.blocks_back != RANDOM && block < 4096 + kind.blocks_back * E) {
                    continue;
                }
                Bytes &bad = images.emplace_back(good);
                for (std::uint64_t i = from; i < from + run; ++i) {
                    bad[i] = kind.blocks_back == 0        ? 0
                             : kind.blocks_back == RANDOM ? static_cast<std::uint8_t>(random())
                                                          : good[i - kind.blocks_back * E];
                }
                const std::string name = "bytes " + std::to_string(from) + " to " + std::to_string(from + run) + " " +
                                         (kind.blocks_back == 0        ? "zeroed"
                                          : kind.blocks_back == RANDOM ? "random"
                                                                       : "from " + std::to_string(kind.blocks_back) +
                                                                             " blocks before");
                names.push_back(name + " read-only");
                names.push_back(name + " read-write");
            }
        }
        int status = 0;
        const std::vector<std::uint32_t> states = openInChild(images, status);
        for (std::size_t i = 0; i < states.size(); ++i) {
            EXPECT_LE(states[i], COMMITS) << names[i];
        }
        ASSERT_EQ(states.size(), names.size())
            << names[states.size()] << ": the open did not end, status " << status;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    TEST_P(BDevStorageDamageTest, ADamagedDiffPageReadsOrRaises)
    {
        const std::string file = path("diffs.hvk");
        BDevStorage::create(file, P, DRAM_PAGE, step(), NO_LOCK);
        std::vector<Bytes> pages;
        std::uint64_t first = 0;
        std::uint64_t end = 0;
        {
            auto storage = openAt(file, AccessType::READ_WRITE);
            for (std::uint64_t page_num = 0; page_num < 6; ++page_num) {
                pages.push_back(pageOf(page_num, P));
                storage->write(page_num * P, 1, P, pages.back().data());
            }
            storage->flush();
            first = storage->getPageIO().getEndPageNum();
            // runs of 300 bytes: records that fill diff pages and run on into the next one
            for (std::uint64_t page_num = 0; page_num < 6; ++page_num) {
                Bytes &bytes = pages[page_num];
                const Bytes old = bytes;
                std::fill(bytes.begin() + 100 + page_num * 50, bytes.begin() + 400 + page_num * 50, 0xA5);
                std::vector<std::uint16_t> diffs;
                ASSERT_TRUE(getDiffs(old.data(), bytes.data(), P, diffs));
                ASSERT_TRUE(storage->tryWriteDiffs(page_num * P, 2, P, bytes.data(), diffs, 32));
            }
            storage->flush();
            end = storage->getPageIO().getEndPageNum();
            storage->close();
        }
        ASSERT_GE(end, first + 2);
        const Bytes good = readFile(file);
        auto reader = openAt(file, AccessType::READ_ONLY);
        auto read = [&](std::uint64_t page_num) {
            Bytes bytes(P);
            reader->read(page_num * P, 2, P, bytes.data(), {});
            return bytes;
        };
        for (std::uint64_t page_num = 0; page_num < 6; ++page_num) {
            ASSERT_EQ(read(page_num), pages[page_num]);
        }
        std::uint64_t raised = 0;
        for (std::uint64_t offset = 4096 + first * P; offset < 4096 + end * P; ++offset) {
            for (const std::uint8_t value : {std::uint8_t(0), std::uint8_t(0xFF), std::uint8_t(good[offset] ^ 0x10)}) {
                if (value == good[offset]) {
                    continue;
                }
                patchFile(file, offset, {value});
                for (std::uint64_t page_num = 0; page_num < 6; ++page_num) {
                    try {
                        read(page_num);
                    } catch (const AbstractException &) {
                        ++raised;
                    }
                }
                patchFile(file, offset, {good[offset]});
            }
        }
        EXPECT_GT(raised, 0u);
    }

    TEST_P(BDevStorageDamageTest, AShortCommittedFileWithADamagedDRAMLogIsLeftAsItWas)
    {
        const Bytes good = readFile(build(4));
        const std::uint64_t log = 4096 + E;
        // bytes from the DRAM change log's start: XORed with the mask, or zeroed for mask 0
        const struct
        {
            const char *name;
            std::uint64_t offset;
            std::uint64_t count;
            std::uint8_t mask;
        } cases[] = {
            {"its first byte", 0, 1, 0xFF},
            {"its checksum", E - 1, 1, 0x80},
            {"its first block zeroed", 0, E, 0},
            {"it and the data-page log zeroed", 0, 2 * E, 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            Bytes bad = good;
            for (std::uint64_t i = log + c.offset; i < log + c.offset + c.count; ++i) {
                bad[i] = c.mask == 0 ? 0 : bad[i] ^ c.mask;
            }
            writeFile(path(), bad);
            expectError<IOException>([&] { openAt(path(), AccessType::READ_WRITE); }, "Not a halvek file: " + path());
            EXPECT_TRUE(readFile(path()) == bad) << "the file was written";
        }
    }

    INSTANTIATE_TEST_SUITE_P(Layouts, BDevStorageDamageTest, ::testing::Bool(),
                             [](const auto &info) { return info.param ? "ExtSpace" : "Plain"; });

}
