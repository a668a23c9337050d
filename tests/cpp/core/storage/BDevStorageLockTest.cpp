#include "bindings/python/EmbeddedPython.hpp"
#include "core/storage/FileFixture.hpp"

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

        struct Files : FileFixture
        {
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
        // another process opening for writing: 0 when it failed as it should, 1 when it opened
        auto second = [&] {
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
        };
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

}
