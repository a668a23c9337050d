#include "bindings/python/EmbeddedPython.hpp"
#include "core/storage/FileFixture.hpp"
#include "support/FailNth.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <core/storage/BDevStorage.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::testing
{

    // The lock file goes through the Python package fasteners.
    class BDevStorageLockTest : public test::EmbeddedPythonTest
    {
    protected:
        void SetUp() override { m_files.SetUp(); }
        void TearDown() override { m_files.TearDown(); }

        // Another process opening the file for writing: 0 when it failed as it should, 1 when it
        // opened.
        static int writerInAnotherProcess(const std::string &path)
        {
            return runForked([&] {
                try {
                    BDevStorage storage(path, AccessType::READ_WRITE);
                    return 1;
                } catch (const InternalException &e) {
                    return e.getDesc() == "Failed to aquire lock of: " + path + ".lock\n" ? 0 : 2;
                } catch (...) {
                    return 3;
                }
            });
        }

        struct Files : FileFixture
        {
            using FileFixture::emptyFile;
            using FileFixture::path;
            using FileFixture::SetUp;
            using FileFixture::TearDown;
            void TestBody() override {}
        } m_files;
    };

    TEST_F(BDevStorageLockTest, ASecondWriterFailsWhileReadersOpen)
    {
        const std::string path = m_files.path();
        BDevStorage::create(path);
        expectError<IOException>([&] { BDevStorage::create(path); }, "File already exists: " + path);
        auto second = [&] { return writerInAnotherProcess(path); };
        {
            BDevStorage writer(path, AccessType::READ_WRITE);
            EXPECT_EQ(second(), 0);
            BDevStorage reader(path, AccessType::READ_ONLY);
            writer.write(0, 1, 4096, std::vector<std::uint8_t>(4096, 1).data());
            writer.flush();
            EXPECT_EQ(second(), 0);
            // closing gives the lock back
            writer.close();
            EXPECT_EQ(second(), 1);
        }
        BDevStorage again(path, AccessType::READ_WRITE);
        EXPECT_EQ(again.getMaxStateNum(), 1u);
    }

    // The lock file keeps out other processes only: a second writer in this process, under any
    // name of the file and with or without a lock file, is refused with the lock's words, and
    // is refused before it touches the lock, which a second lock of the same process would
    // give away. The first writer's pages survive; once it has closed, a writer opens again.
    TEST_F(BDevStorageLockTest, ASecondWriterInTheProcessIsRefused)
    {
        const std::string path = m_files.path();
        const std::string dotted = m_files.path("./prefix.hvk");
        BDevStorage::create(path);
        const std::vector<std::uint8_t> page(4096, 7);
        {
            BDevStorage writer(path, AccessType::READ_WRITE);
            writer.write(0, 1, 4096, page.data());
            for (const std::string &name : {path, dotted}) {
                for (const LockFlags &flags : {LockFlags{}, LockFlags{.skip_lock = true}}) {
                    SCOPED_TRACE(name + (flags.skip_lock ? " without a lock file" : ""));
                    expectError<InternalException>([&] { BDevStorage(name, AccessType::READ_WRITE, flags); },
                                                   "Failed to aquire lock of: " + name + ".lock");
                }
            }
            EXPECT_EQ(writerInAnotherProcess(path), 0) << "the lock was given away";
            BDevStorage reader(dotted, AccessType::READ_ONLY);
            writer.flush();
            writer.close();
        }
        BDevStorage again(dotted, AccessType::READ_WRITE);
        EXPECT_EQ(again.getMaxStateNum(), 1u);
        std::vector<std::uint8_t> back(4096);
        again.read(0, 1, 4096, back.data(), AccessOptions::read);
        EXPECT_EQ(back, page);
    }

    // An open that fails after the file was claimed (here the lock cannot be taken, or the file
    // is no prefix) lets the file go again.
    TEST_F(BDevStorageLockTest, AFailedOpenLetsTheFileGo)
    {
        const std::string path = m_files.path();
        BDevStorage::create(path);
        ASSERT_TRUE(runPython("import sys\n"
                              "_saved_fasteners = sys.modules.get('fasteners')\n"
                              "sys.modules['fasteners'] = None"));
        expectError<InternalException>([&] { BDevStorage(path, AccessType::READ_WRITE); },
                                       "Failed to load fasteners module");
        ASSERT_TRUE(runPython("del sys.modules['fasteners']\n"
                              "if _saved_fasteners is not None:\n"
                              "    sys.modules['fasteners'] = _saved_fasteners"));
        BDevStorage(path, AccessType::READ_WRITE).close();

        const std::string other = m_files.path("other.hvk");
        std::FILE *file = std::fopen(other.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("no prefix", file);
        std::fclose(file);
        expectError<IOException>([&] { BDevStorage(other, AccessType::READ_WRITE); }, "Not a halvek file: " + other);
        CFile(other, AccessType::READ_WRITE).close();
    }

    // An exclusive create takes no file that is there, not even an empty one, and leaves it as
    // it was; one that fails after making its file removes it. The plain create takes an empty
    // file (finishing a creation that a crash cut short) and leaves what it made on failure.
    TEST_F(BDevStorageLockTest, AnExclusiveCreateTakesNoExistingFile)
    {
        const std::string path = m_files.emptyFile();
        expectError<IOException>([&] { BDevStorage::create(path, {}, 4064, {}, {}, true); },
                                 "File already exists: " + path);
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
        BDevStorage::create(path);
        BDevStorage(path, AccessType::READ_ONLY).close();

        for (const bool exclusive : {true, false}) {
            SCOPED_TRACE(exclusive ? "exclusive" : "plain");
            const std::string other = m_files.path(exclusive ? "exclusive.hvk" : "plain.hvk");
            {
                const test::FailNth fail("create.header", 1);
                expectError<IOException>([&] { BDevStorage::create(other, {}, 4064, {}, {}, exclusive); },
                                         "injected failure at create.header");
            }
            EXPECT_EQ(CFile::exists(other), !exclusive);
        }
    }

}
