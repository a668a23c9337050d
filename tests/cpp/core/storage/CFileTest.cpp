#include "core/storage/FileFixture.hpp"

#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <core/exception/Exceptions.hpp>
#include <core/storage/CFile.hpp>
#include <testing/ExpectError.hpp>
#include <testing/RunThreads.hpp>

namespace hvk::testing
{

    using CFileTest = FileFixture;
    using CFileStressTest = FileFixture;
    using Ops = std::pair<std::uint64_t, std::uint64_t>;

    TEST_F(CFileTest, SeeksOnlyWhenAnAccessStartsElsewhereAndReadsItsOwnWrites)
    {
        CFile file(emptyFile(), AccessType::READ_WRITE);
        const Bytes data(100, 7);
        file.write(0, 100, data.data());
        file.write(100, 100, data.data());
        EXPECT_EQ(file.getRandOps(), (Ops{0, 0}));
        Bytes back(100);
        // unflushed bytes are visible to a read of the same file
        file.read(50, 100, back.data());
        EXPECT_EQ(back, data);
        file.read(150, 50, back.data());
        EXPECT_EQ(file.getRandOps(), (Ops{1, 0}));
        file.write(10, 1, data.data());
        EXPECT_EQ(file.getRandOps(), (Ops{1, 1}));
        EXPECT_EQ(file.getIOBytes(), (Ops{150, 201}));
        EXPECT_EQ(file.size(), 200u);
        expectError<IOException>([&] { file.read(190, 20, back.data()); }, "CFile::read: fread failed");
        // a failed read leaves the file usable
        file.read(0, 10, back.data());
        // an overwrite of bytes read before is seen by the next read
        const Bytes other(100, 9);
        file.write(0, 100, other.data());
        file.read(0, 100, back.data());
        EXPECT_EQ(back, other);
    }

    TEST_F(CFileTest, AFailedWriteRaisesAtOnceAndCountsNothing)
    {
        CFile file("/dev/full", AccessType::READ_WRITE);
        const Bytes data(100, 7);
        expectError<IOException>([&] { file.write(0, 100, data.data()); }, "CFile::write: fwrite failed");
        EXPECT_EQ(file.getIOBytes(), (Ops{0, 0}));
        EXPECT_EQ(file.getRandOps(), (Ops{0, 0}));
        EXPECT_EQ(file.size(), 0u);
    }

    TEST_F(CFileTest, CreateWritesOnlyIntoAnEmptyFile)
    {
        const std::string name = path("a/b/new.hvk");
        CFile::create(name, {'h', 'v'}, true);
        EXPECT_EQ(readFile(name), (Bytes{'h', 'v'}));
        expectError<IOException>([&] { CFile::create(name, {'x'}, false); }, "File already exists: " + name);
        EXPECT_EQ(readFile(name), (Bytes{'h', 'v'}));
        CFile::create(emptyFile("empty.hvk"), {'z'}, false);
        EXPECT_EQ(readFile(path("empty.hvk")), Bytes{'z'});
        EXPECT_TRUE(CFile::exists(name));
        CFile::remove(name);
        EXPECT_FALSE(CFile::exists(name));
        expectError<IOException>([&] { CFile::remove(name); }, "CFile::remove: unable to remove file " + name);
        expectError<IOException>([&] { CFile(name, AccessType::READ_ONLY); }, "Unable to open file: " + name);
    }

    TEST_F(CFileTest, ReadOnlyFileSeesAppendsThroughRefreshAndCannotSync)
    {
        const std::string name = emptyFile();
        CFile writer(name, AccessType::READ_WRITE);
        CFile reader(name, AccessType::READ_ONLY);
        const Bytes first(64, 1);
        writer.write(0, 64, first.data());
        writer.flush();
        EXPECT_TRUE(reader.refresh());
        EXPECT_FALSE(reader.refresh());
        Bytes back(64);
        reader.read(0, 64, back.data());
        // an unbuffered reader sees a rewrite of bytes it read before
        const Bytes second(64, 2);
        writer.write(0, 64, second.data());
        writer.flush();
        reader.read(0, 64, back.data());
        EXPECT_EQ(back, second);
        EXPECT_FALSE(writer.refresh());
        for (const auto sync : {&CFile::fsync, &CFile::syncData}) {
            try {
                (reader.*sync)();
                ADD_FAILURE() << "no exception";
            } catch (const IOException &e) {
                EXPECT_EQ(e.getDesc().rfind("Commit failed! errno=", 0), 0u) << e.getDesc();
            }
        }
        writer.fsync();
        writer.syncData();
    }

    // While one CFile writes a file, the process opens no second writer of it under any of its
    // names; readers still open, and so does a writer once the first has closed or gone.
    TEST_F(CFileTest, AFileHasOneWriterInTheProcess)
    {
        const std::string name = emptyFile();
        ASSERT_EQ(::link(name.c_str(), path("link.hvk").c_str()), 0);
        std::filesystem::create_directory(path("sub"));
        const std::string aliases[] = {name, path("./prefix.hvk"), path("sub/../prefix.hvk"), path("link.hvk")};
        auto writer = std::make_unique<CFile>(name, AccessType::READ_WRITE);
        for (const std::string &alias : aliases) {
            SCOPED_TRACE(alias);
            expectError<InternalException>([&] { CFile(alias, AccessType::READ_WRITE); },
                                           "Failed to aquire lock of: " + alias + ".lock");
            CFile reader(alias, AccessType::READ_ONLY);
        }
        CFile other(emptyFile("other.hvk"), AccessType::READ_WRITE);
        writer->close();
        {
            CFile after_close(aliases[3], AccessType::READ_WRITE);
            writer.reset();
        }
        CFile after_destruction(aliases[1], AccessType::READ_WRITE);
    }

    // A forked child is another process, which only the lock file keeps out: it holds none of
    // its parent's claims, and a file it inherited, when it goes, leaves the child's own claim.
    TEST_F(CFileTest, AForkedChildHoldsNoneOfItsParentsClaims)
    {
        const std::string name = emptyFile();
        auto inherited = std::make_unique<CFile>(name, AccessType::READ_WRITE);
        const pid_t pid = fork();
        if (pid == 0) {
            int status = 0;
            try {
                CFile own(name, AccessType::READ_WRITE);
                inherited.reset();
                try {
                    CFile(name, AccessType::READ_WRITE);
                    status = 2;
                } catch (const InternalException &) {
                }
            } catch (...) {
                status = 1;
            }
            _exit(status);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: refused in the child, 2: its claim was lost";
        expectError<InternalException>([&] { CFile(name, AccessType::READ_WRITE); },
                                       "Failed to aquire lock of: " + name + ".lock");
    }

    // Writers racing for one file under two names: each round exactly one opens. The losers
    // fail before any winner lets go, so the count does not depend on the schedule.
    TEST_F(CFileStressTest, WritersRacingForAFileAdmitOne)
    {
        const std::string name = emptyFile();
        ASSERT_EQ(::link(name.c_str(), path("link.hvk").c_str()), 0);
        const std::string aliases[] = {name, path("link.hvk")};
        constexpr unsigned c_threads = 4;
        for (int round = 0; round < 50; ++round) {
            std::latch start(c_threads);
            std::latch tried(c_threads);
            std::atomic<int> opened = 0;
            std::atomic<int> refused = 0;
            runThreads(c_threads, [&](unsigned t) {
                start.arrive_and_wait();
                std::unique_ptr<CFile> file;
                try {
                    file = std::make_unique<CFile>(aliases[t % 2], AccessType::READ_WRITE);
                    ++opened;
                } catch (const InternalException &) {
                    ++refused;
                }
                tried.arrive_and_wait();
            });
            ASSERT_EQ(opened, 1) << "round " << round;
            ASSERT_EQ(refused, static_cast<int>(c_threads) - 1) << "round " << round;
        }
    }

}
