// ClassPartsTest: a read-write prefix in a temporary root, opened with the object-model set-up,
// for the stored parts of a class (field masks, the field id mapper, the field safe): reopen()
// commits it, closes the workspace and opens the prefix again, so that what a test reads
// afterwards comes from the file.
#pragma once

#include "workspace/CollectorTestSupport.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <memory>

#include <core/memory/swine_ptr.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::test
{

    class ClassPartsTest : public WorkspaceTest
    {
    protected:
        void SetUp() override
        {
            WorkspaceTest::SetUp();
            registerTestCollectables();
            openPrefix();
        }

        void TearDown() override
        {
            closePrefix();
            WorkspaceTest::TearDown();
        }

        // Requires: the test holds no object of the prefix.
        void reopen()
        {
            m_fixture->commit();
            closePrefix();
            openPrefix();
        }

        swine_ptr<Fixture> m_fixture;

    private:
        void openPrefix()
        {
            m_workspace = makeCollectingWorkspace(m_root);
            m_fixture = m_workspace->open("classes", AccessType::READ_WRITE);
        }

        void closePrefix()
        {
            m_fixture = {};
            if (m_workspace) {
                m_workspace->close(false);
                m_workspace.reset();
            }
        }

        std::unique_ptr<Workspace> m_workspace;
    };

}
