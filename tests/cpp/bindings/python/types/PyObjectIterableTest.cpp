// Passes over queries of the process's workspace holder and its prefixes' iterator pools.
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstddef>

#include <bindings/python/PyQueryAPI.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/types/PyObjectIterable.hpp>
#include <object_model/tags/ObjectIteratorPool.hpp>
#include <workspace/Workspace.hpp>

#include "bindings/python/FrameSupport.hpp"

namespace hvk::python
{

    namespace
    {
        class PyObjectIterableTest : public test::WorkspaceTest
        {
        protected:
            void SetUp() override
            {
                WorkspaceTest::SetUp();
                PyToolkit::m_py_workspace.initWorkspace(m_root, nullptr, nullptr);
                PyToolkit::m_py_workspace.stopThreads();
            }
            void TearDown() override
            {
                PyToolkit::m_py_workspace.close();
                WorkspaceTest::TearDown();
            }
            static Workspace &workspace() { return PyToolkit::m_py_workspace.getWorkspace(); }
        };
    }

    // A pass is in its prefix's pool while its Python object lives, so that a detach pass reaches
    // it; its deallocation takes it out. One that outlives its prefix goes without error, and the
    // query of a closed prefix makes no pass.
    TEST_F(PyObjectIterableTest, APassIsInItsPrefixPoolWhileItLives)
    {
        GIL_Lock gil;
        swine_ptr<Fixture> head = workspace().open(PrefixName("p"), AccessType::READ_WRITE);
        const auto &pool = head->getResourceManager().select<object_model::ObjectIteratorPool>();
        const shared_py_object query = findIn(workspace(), nullptr, 0, nullptr, nullptr, false, false);
        ASSERT_TRUE(PyObjectIterable_Check(query.get()));

        shared_py_object first(PyObject_GetIter(query.get()));
        shared_py_object second(PyObject_GetIter(query.get()));
        ASSERT_TRUE(first && second);
        EXPECT_EQ(pool.size(), 2u);
        EXPECT_EQ(head->detachIterators(), 2u);
        first.reset();
        EXPECT_EQ(pool.size(), 1u);
        EXPECT_EQ(head->detachIterators(), 1u);

        head = {};
        ASSERT_TRUE(workspace().close(PrefixName("p")));
        second.reset();
        EXPECT_EQ(PyObject_GetIter(query.get()), nullptr);
        const test::PyError error = test::takePyError();
        EXPECT_EQ(error.m_type, PyExc_RuntimeError);
        EXPECT_EQ(error.m_text, "ObjectIterator is no longer accessible (prefix or snapshot closed)");
    }

}
