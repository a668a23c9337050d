#include "core/storage/FileFixture.hpp"

#include <core/exception/Exceptions.hpp>
#include <core/storage/CFile.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::testing
{

    using CFileTest = FileFixture;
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
        try {
            reader.fsync();
            ADD_FAILURE() << "no exception";
        } catch (const IOException &e) {
            EXPECT_EQ(e.getDesc().rfind("Commit failed! errno=", 0), 0u) << e.getDesc();
        }
        writer.fsync();
    }

}
