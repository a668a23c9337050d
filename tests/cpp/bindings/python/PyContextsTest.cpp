// The locked entry point: a locked section opened through begin_locked reports its prefix.
#include "workspace/WorkspaceTestSupport.hpp"

#include <bindings/python/PyContexts.hpp>

namespace hvk
{

    using python::GIL_Lock;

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

}
