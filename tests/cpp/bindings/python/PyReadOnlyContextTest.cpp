// Read-only sections from their entry points: a section refuses the core's mutations in its
// Python context and not on a thread outside it, nested ones count apart and a closed one ends
// once; a refused begin leaves the context variable and the process-wide total as they were;
// threads opening and closing sections at once each see their own alone.
#include "workspace/WorkspaceTestSupport.hpp"

#include <thread>
#include <vector>

#include <bindings/python/PyReadOnlyContext.hpp>
#include <bindings/python/Types.hpp>
#include <support/ApiMutex.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/ReadOnlyContext.hpp>

namespace hvk
{

    using python::GIL_Lock;
    using python::shared_py_object;
    using testing::expectError;

    class PyReadOnlyContextTest : public test::WorkspaceTest
    {
    protected:
        void SetUp() override
        {
            test::WorkspaceTest::SetUp();
            const GIL_Lock gil;
            ASSERT_EQ(python::initReadOnlyContextSupport(), 0);
            ASSERT_EQ(python::initReadOnlyContextSupport(), 0) << "a second call does nothing";
            ASSERT_EQ(PyType_Ready(&python::PyReadOnlyType), 0);
        }

        static shared_py_object begin() { return shared_py_object(python::PyAPI_beginReadOnly(nullptr, nullptr, 0)); }

        static void close(const shared_py_object &section)
        {
            const shared_py_object result(PyObject_CallMethod(section.get(), "close", nullptr));
            ASSERT_TRUE(result);
        }
    };

    TEST_F(PyReadOnlyContextTest, ASectionRefusesMutationsInItsContextOnly)
    {
        const std::shared_ptr<Workspace> workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        {
            const GIL_Lock gil;
            const shared_py_object outer = begin();
            const shared_py_object inner = begin();
            ASSERT_TRUE(outer && inner);
            EXPECT_EQ(ReadOnlyContext::depth(), 2u);
            expectError<InputException>([&] { addText(a, "refused"); }, "halvek read_only context forbids mutation");
            std::thread([] { EXPECT_FALSE(ReadOnlyContext::isActive()); }).join();
            close(inner);
            close(inner);
            EXPECT_EQ(ReadOnlyContext::depth(), 1u);
            EXPECT_TRUE(ReadOnlyContext::isActive());
            close(outer);
            EXPECT_FALSE(ReadOnlyContext::isActive());
        }
        addText(a, "allowed");
        EXPECT_EQ(countOf(*a, "allowed"), 1u);
        EXPECT_EQ(countOf(*a, "refused"), 0u);
        expectError<InternalException>([] { ReadOnlyContext::exitExternal(); }, "read_only total depth underflow");
    }

    TEST_F(PyReadOnlyContextTest, ReadOnlySectionsOfManyThreadsStress)
    {
        std::vector<std::thread> threads;
        // each begin takes the API mutex, which this thread holds between tests
        const testing::ApiMutexReleased released;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([] {
                for (int i = 0; i < 200; ++i) {
                    const GIL_Lock gil;
                    EXPECT_FALSE(ReadOnlyContext::isActive());
                    const shared_py_object section = begin();
                    ASSERT_TRUE(section);
                    EXPECT_TRUE(ReadOnlyContext::isActive());
                    close(section);
                    EXPECT_FALSE(ReadOnlyContext::isActive());
                }
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        expectError<InternalException>([] { ReadOnlyContext::exitExternal(); }, "read_only total depth underflow");
    }

}
