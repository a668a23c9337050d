// Prefix files damaged on disk: runs of sectors zeroed or overwritten, bytes changed. Opening
// and reading such a file ends, at an earlier state or with an exception, without a sanitizer
// report; a writer that refuses a damaged file leaves it as it was.
#include "core/storage/StorageFixture.hpp"

#include <core/exception/Exceptions.hpp>
#include <testing/ExpectError.hpp>

#include <functional>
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

        // A file of the commits, each of a few whole pages and diffs, with meta records; the pages
        // of every state into states when given (empty where a page was never written).
        std::string build(std::uint32_t commits, std::vector<std::vector<Bytes>> *states = nullptr)
        {
            const std::string file = path("base.hvk");
            std::filesystem::remove(file);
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
                if (states) {
                    states->resize(state + 1, std::vector<Bytes>(pages.size()));
                    states->back() = pages;
                }
            }
            storage->close();
            return file;
        }

        std::unique_ptr<BDevStorage> openAt(const std::string &file, AccessType access) const
        {
            return std::make_unique<BDevStorage>(file, access, NO_LOCK, META_STEP);
        }

        // How one open of a damaged image ended: the state it stood at (0 when it raised), and
        // whether the file still held the image's bytes after it.
        struct Outcome
        {
            std::uint32_t state_num;
            bool raised;
            bool unchanged;
        };

        // Opens every image with each access in turn, in a child process that a hang cannot
        // outlive (each open has seconds for milliseconds of work): the outcomes in order, fewer
        // when the child died, and its exit status.
        std::vector<Outcome> openInChild(const std::vector<Bytes> &images, const std::vector<AccessType> &accesses,
                                         int &status)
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
                    for (const AccessType access : accesses) {
                        writeFile(path("bad.hvk"), image);
                        alarm(30);
                        Outcome outcome{0, false, false};
                        try {
                            outcome.state_num = openAt(path("bad.hvk"), access)->getMaxStateNum();
                        } catch (const AbstractException &) {
                            outcome.raised = true;
                        }
                        outcome.unchanged = readFile(path("bad.hvk")) == image;
                        if (write(fds[1], &outcome, sizeof(outcome)) != sizeof(outcome)) {
                            _exit(2);
                        }
                    }
                }
                _exit(0);
            }
            close(fds[1]);
            std::vector<Outcome> outcomes;
            Outcome outcome{};
            while (read(fds[0], &outcome, sizeof(outcome)) == sizeof(outcome)) {
                outcomes.push_back(outcome);
            }
            close(fds[0]);
            waitpid(pid, &status, 0);
            return outcomes;
        }

        // Runs the body in a child process that a hang cannot outlive: its exit status (the
        // body's result) or the signal that ended it.
        static int inChild(const std::function<int()> &body)
        {
            const pid_t pid = fork();
            if (pid == 0) {
                alarm(20);
                _exit(body());
            }
            int status = 0;
            waitpid(pid, &status, 0);
            return status;
        }

        // Commits up to one whose DRAM change log record runs on into a next block, then damages
        // that block and a chunk of the record before: a reader or a copy finds records whose
        // chunks do not fit, then one it cannot read whole. at_two runs once state 2 is committed.
        void damageTail(const std::string &file, const std::function<void(const BDevStorage &)> &at_two)
        {
            BDevStorage::create(file, P, DRAM_PAGE, step(), NO_LOCK);
            auto writer = openAt(file, AccessType::READ_WRITE);
            auto commit = [&](std::uint32_t state) {
                for (std::uint64_t k = 0; k < 3; ++k) {
                    writer->write(((state + k * 5) % 12) * P, state, P, pageOf(state * 16 + k, P).data());
                }
                ASSERT_TRUE(writer->flush());
            };
            commit(1);
            commit(2);
            at_two(*writer);
            std::uint64_t damaged_chunk = 0;
            std::uint64_t damaged_block = 0;
            for (std::uint32_t state = 3; damaged_block == 0; ++state) {
                ASSERT_LT(state, 1000u) << "no record ran on into a next block";
                commit(state);
                CFile bytes(file, AccessType::READ_ONLY);
                DRAM_ChangeLogStreamT log(bytes, 4096 + E, E, {}, AccessType::READ_ONLY);
                std::vector<std::uint8_t> record;
                std::uint64_t address = 0;
                std::uint64_t previous_chunk = 0;
                while (const std::uint32_t size = log.readChunk(record, 0, &address)) {
                    const std::uint64_t block = address - (address - 4096) % E;
                    if (log.getLastChangeLogChunk()->getStateNum() > 3 && address - block + 4 + size > E - 16) {
                        std::memcpy(&damaged_block, readFile(file).data() + block + E - 16, sizeof(damaged_block));
                        damaged_chunk = previous_chunk;
                        break;
                    }
                    previous_chunk = *log.getLastChangeLogChunk()->begin();
                }
            }
            writer.reset();
            patchFile(file, damaged_chunk + 24 + 100, {0x42});
            patchFile(file, damaged_block + E - 1,
                      {static_cast<std::uint8_t>(readFile(file)[damaged_block + E - 1] ^ 0x80)});
        }

        // The file with runs of sectors damaged at the start and at the end (the trailer) of each
        // block in turn: zeros, random bytes, or the bytes of one or two blocks before, as a
        // misdirected write leaves them (their next link too, which may lead back). Each image
        // is named after its damage.
        static std::vector<Bytes> damagedBlocks(const Bytes &good, std::vector<std::string> &names)
        {
            const std::uint64_t run = 6 * SECTOR;
            constexpr std::uint64_t RANDOM = ~std::uint64_t(0);
            const struct
            {
                bool at_end;
                std::uint64_t blocks_back; // 0: zeros
            } kinds[] = {{false, 0}, {true, 0}, {false, RANDOM}, {true, 1}, {true, 2}};
            std::mt19937_64 random(5);
            std::vector<Bytes> images;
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
                    names.push_back("bytes " + std::to_string(from) + " to " + std::to_string(from + run) + " " +
                                    (kind.blocks_back == 0        ? "zeroed"
                                     : kind.blocks_back == RANDOM ? "random"
                                                                  : "from " + std::to_string(kind.blocks_back) +
                                                                        " blocks before"));
                }
            }
            return images;
        }
    };

    TEST_P(BDevStorageDamageTest, ADamagedBlockOpensAtAnEarlierStateOrRaises)
    {
        constexpr std::uint32_t COMMITS = 20;
        std::vector<std::string> damage;
        const std::vector<Bytes> images = damagedBlocks(readFile(build(COMMITS)), damage);
        std::vector<std::string> names;
        for (const std::string &name : damage) {
            names.push_back(name + " read-only");
            names.push_back(name + " read-write");
        }
        int status = 0;
        const std::vector<Outcome> outcomes =
            openInChild(images, {AccessType::READ_ONLY, AccessType::READ_WRITE}, status);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            EXPECT_LE(outcomes[i].state_num, COMMITS) << names[i];
        }
        ASSERT_EQ(outcomes.size(), names.size())
            << names[outcomes.size()] << ": the open did not end, status " << status;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    TEST_P(BDevStorageDamageTest, AWriterThatRefusesADamagedFileLeavesItAsItWas)
    {
        std::vector<std::string> names;
        const std::vector<Bytes> images = damagedBlocks(readFile(build(20)), names);
        int status = 0;
        const std::vector<Outcome> outcomes = openInChild(images, {AccessType::READ_WRITE}, status);
        ASSERT_EQ(outcomes.size(), names.size()) << "status " << status;
        std::uint64_t raised = 0;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (outcomes[i].raised) {
                ++raised;
                EXPECT_TRUE(outcomes[i].unchanged) << names[i] << ": the file was written";
            }
        }
        EXPECT_GT(raised, 0u);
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

    TEST_P(BDevStorageDamageTest, AWriterRefusesADamagedStreamHeadAndLeavesItAsItWas)
    {
        // a file whose data-page log is read from its head, and one whose meta records lead past
        // its head block
        for (const std::uint32_t commits : {2u, 120u}) {
            std::vector<std::vector<Bytes>> states;
            const Bytes good = readFile(build(commits, &states));
            std::uint32_t meta = 0;
            std::uint64_t next = 0;
            std::memcpy(&meta, good.data() + 4096 + 3 * E, sizeof(meta));
            std::memcpy(&next, good.data() + 4096 + 3 * E - 16, sizeof(next));
            ASSERT_EQ(meta != 0 && next != 0, commits > 2);
            // the DRAM chunk stream's head only zeroed: a garbled chunk is passed over (the torn
            // rewrite of a freed chunk looks the same)
            struct Head
            {
                const char *name;
                std::uint64_t offset;
                bool zeroed_only;
            };
            std::vector<Head> heads = {
                {"DRAM log", 4096 + E, false},
                {"data-page log", 4096 + 2 * E, false},
                {"DRAM chunk stream", 4096, true},
            };
            if (GetParam()) {
                heads.push_back({"extension log", 4096 + 5 * E, false});
            }
            // bytes of the head block: XORed with the mask, or zeroed for mask 0
            const struct
            {
                const char *name;
                std::uint64_t offset;
                std::uint64_t count;
                std::uint8_t mask;
            } kinds[] = {
                {"zeroed", 0, E, 0},
                {"its first sector zeroed", 0, SECTOR, 0},
                // seven words: an even count of equal changes would cancel out in the XOR checksum
                {"garbled", 8, 56, 0x5A},
                {"its checksum garbled", E - 1, 1, 0x80},
            };
            for (const auto &[log, head, zeroed_only] : heads) {
                for (const auto &kind : kinds) {
                    if (zeroed_only && kind.mask != 0) {
                        continue;
                    }
                    SCOPED_TRACE(std::to_string(commits) + " commits, " + log + " " + kind.name);
                    Bytes bad = good;
                    for (std::uint64_t i = head + kind.offset; i < head + kind.offset + kind.count; ++i) {
                        bad[i] = kind.mask == 0 ? 0 : bad[i] ^ kind.mask;
                    }
                    writeFile(path(), bad);
                    EXPECT_THROW(openAt(path(), AccessType::READ_WRITE), IOException);
                    EXPECT_TRUE(readFile(path()) == bad) << "the file was written";
                    // a reader opens at a state that it reads whole, or raises
                    std::unique_ptr<BDevStorage> reader;
                    try {
                        reader = openAt(path(), AccessType::READ_ONLY);
                    } catch (const AbstractException &) {
                        continue;
                    }
                    const std::uint32_t at = reader->getMaxStateNum();
                    ASSERT_LT(at, states.size());
                    for (std::uint64_t page_num = 0; page_num < states[at].size(); ++page_num) {
                        Bytes bytes(P);
                        reader->read(page_num * P, at, P, bytes.data(), {});
                        EXPECT_EQ(bytes, states[at][page_num].empty() ? Bytes(P, 0) : states[at][page_num])
                            << "page " << page_num << " at state " << at;
                    }
                }
            }
        }
    }

    TEST_P(BDevStorageDamageTest, ARefreshOverADamagedTailEnds)
    {
        const std::string file = path("base.hvk");
        std::vector<Bytes> pages;
        std::unique_ptr<BDevStorage> reader;
        damageTail(file, [&](const BDevStorage &writer) {
            for (std::uint64_t page_num = 0; page_num < 12; ++page_num) {
                pages.push_back(Bytes(P));
                writer.read(page_num * P, 2, P, pages.back().data(), {});
            }
            reader = openAt(file, AccessType::READ_ONLY);
        });
        ASSERT_FALSE(HasFatalFailure());
        // the reader stays at the state it reads whole, within a bounded time
        const int status = inChild([&] {
            if (reader->beginRefresh()) {
                reader->completeRefresh({});
            }
            if (reader->getMaxStateNum() != 2) {
                return 3;
            }
            for (std::uint64_t page_num = 0; page_num < pages.size(); ++page_num) {
                Bytes bytes(P);
                reader->read(page_num * P, 2, P, bytes.data(), {});
                if (bytes != pages[page_num]) {
                    return 4;
                }
            }
            return 0;
        });
        EXPECT_TRUE(WIFEXITED(status)) << "the refresh did not end: signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "3: at another state, 4: a page of another state";
    }

    TEST_P(BDevStorageDamageTest, ACopyOfADamagedTailEnds)
    {
        const std::string file = path("base.hvk");
        damageTail(file, [](const BDevStorage &) {});
        ASSERT_FALSE(HasFatalFailure());
        // copied or refused, within a bounded time
        const int status = inChild([&] {
            try {
                BDevStorage source(file, AccessType::READ_ONLY, NO_LOCK, META_STEP, StorageOptions::NO_LOAD);
                BDevStorage::create(file + ".copy", P, DRAM_PAGE, 4 * E, NO_LOCK);
                BDevStorage destination(file + ".copy", AccessType::READ_WRITE, NO_LOCK, META_STEP);
                source.copyTo(destination);
                destination.close();
            } catch (const AbstractException &) {
            }
            return 0;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy did not end: status " << status;
    }

    INSTANTIATE_TEST_SUITE_P(Layouts, BDevStorageDamageTest, ::testing::Bool(),
                             [](const auto &info) { return info.param ? "ExtSpace" : "Plain"; });

}
