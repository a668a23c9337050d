// The locked and read-only entry points: a locked section opened through begin_locked reports
// its prefix; a read-only section counts in the current Python context, refuses mutations there
// and is not seen by a thread outside Python, and its exit ends it once.
#include "workspace/WorkspaceTestSupport.hpp"

#include <thread>

#include <bindings/python/PyContexts.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/ReadOnlyContext.hpp>

namespace hvk
{

    using python::GIL_Lock;
    using testing::expectError;

    using PyContextsTest = test::WorkspaceTest;

    TEST_F(PyContextsTest, ALockedSectionFromItsEntryPointReportsItsPrefix)
    {
        const std::shared_ptr<Workspace> workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        const GIL_Lock gil;
        const std::unique_ptr<LockedContext> outer = python::beginLocked(workspace);
        const std::unique_ptr<LockedContext> nested = python::beginLocked(workspace);
        addText(a, "changed");
        nested->close();
        outer->close();
        const LockedContext::Report expected{{"a", a->getStateNum()}};
        EXPECT_EQ(nested->getMutationLog(), expected);
        EXPECT_EQ(outer->getMutationLog(), expected);
    }

    TEST_F(PyContextsTest, AReadOnlySectionRefusesMutationsInItsContextOnly)
    {
        const std::shared_ptr<Workspace> workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        const GIL_Lock gil;
        {
            python::ReadOnlySection outer;
            python::ReadOnlySection inner;
            EXPECT_EQ(ReadOnlyContext::depth(), 2u);
            expectError<InputException>([&] { addText(a, "refused"); }, "halvek read_only context forbids mutation");
            std::thread([] { EXPECT_FALSE(ReadOnlyContext::isActive()); }).join();
            inner.exit();
            inner.exit();
            EXPECT_EQ(ReadOnlyContext::depth(), 1u);
            EXPECT_TRUE(ReadOnlyContext::isActive());
        }
        EXPECT_FALSE(ReadOnlyContext::isActive());
        addText(a, "allowed");
        EXPECT_EQ(countOf(*a, "allowed"), 1u);
        EXPECT_EQ(countOf(*a, "refused"), 0u);
    }

}
