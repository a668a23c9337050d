// The copy of a prefix file into a new one: a file that appears at the output between the
// check and the create is never taken nor removed, and a failed create leaves no output.
#include "support/FailNth.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <bindings/python/PyCopyPrefix.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <core/exception/Exceptions.hpp>
#include <core/storage/BDevStorage.hpp>
#include <core/storage/CFile.hpp>
#include <core/utils/FailPoint.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::python
{

    class PyCopyPrefixTest : public test::WorkspaceTest
    {
    protected:
        // A prefix file with one committed page, opened as the copy reads it.
        std::unique_ptr<BDevStorage> source()
        {
            const std::string file = path("source.hvk");
            BDevStorage::create(file, 4096, 4064, 4 * 4096);
            {
                BDevStorage writer(file, AccessType::READ_WRITE);
                writer.write(0, 1, 4096, std::vector<std::uint8_t>(4096, 7).data());
                writer.close();
            }
            return std::make_unique<BDevStorage>(file, AccessType::READ_ONLY, LockFlags{}, std::nullopt,
                                                 StorageFlags(StorageOptions::NO_LOAD));
        }

        // Another process's file, written at the output just before the copy creates its own.
        static void makeOtherFile(const char *point, std::uint64_t)
        {
            if (std::strcmp(point, "create.file") == 0) {
                std::ofstream(s_output, std::ios::binary) << s_content;
            }
        }

        static inline std::string s_output;
        static inline std::string s_content;
    };

    TEST_F(PyCopyPrefixTest, AFileMadeBeforeTheCreateIsNeverTaken)
    {
        const auto storage = source();
        s_output = path("copy.hvk");
        for (const char *content : {"", "another process's"}) {
            SCOPED_TRACE(content);
            s_content = content;
            const GIL_Lock gil;
            g_fail_point_handler = &makeOtherFile;
            testing::expectError<IOException>([&] { tryCopyPrefixImpl(*storage, s_output, std::nullopt); },
                                     "File already exists: " + s_output);
            g_fail_point_handler = nullptr;
            EXPECT_TRUE(readFile("copy.hvk") == content) << "the other file was changed";
            CFile::remove(s_output);
        }
        storage->close();
    }

    // A create or a copy that fails leaves no output; the copy then succeeds at the same path.
    TEST_F(PyCopyPrefixTest, AFailedCopyLeavesNoOutput)
    {
        const auto storage = source();
        const std::string output = path("copy.hvk");
        const GIL_Lock gil;
        {
            const test::FailNth fail("create.header", 1);
            testing::expectError<IOException>([&] { tryCopyPrefixImpl(*storage, output, std::nullopt); },
                                     "injected failure at create.header");
        }
        EXPECT_FALSE(CFile::exists(output));
        // a step of one block makes a file without the extension space the copy needs
        testing::expectError<IOException>([&] { tryCopyPrefixImpl(*storage, output, 1); },
                                 "BDevStorage::copyTo: destination storage must have ext-space initialized");
        EXPECT_FALSE(CFile::exists(output));
        EXPECT_TRUE(tryCopyPrefixImpl(*storage, output, std::nullopt));
        storage->close();
        BDevStorage copy(output, AccessType::READ_ONLY);
        std::vector<std::uint8_t> page(4096);
        copy.read(0, 1, 4096, page.data(), AccessOptions::read);
        EXPECT_EQ(page, std::vector<std::uint8_t>(4096, 7));
    }

}
