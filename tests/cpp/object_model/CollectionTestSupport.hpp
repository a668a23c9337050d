// CollectionTest: the fixture of the tests that store member values and collections: a prefix
// under test (named by the derived fixture, "items" by default) and "other" in a temporary root
// opened with the object model, the member test toolkit's types registered and the
// interpreter's global lock held throughout; reopen commits both, closes and opens them again.
#pragma once

#include "object_model/value/MemberTestToolkit.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <bindings/python/shared_py_object.hpp>
#include <object_model/object/o_object_base.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::test
{

    class CollectionTest : public WorkspaceTest
    {
    protected:
        using Toolkit = MemberTestToolkit;

        explicit CollectionTest(std::string prefix_name = "items") : m_prefix_name(std::move(prefix_name)) {}

        void SetUp() override
        {
            WorkspaceTest::SetUp();
            Toolkit::registerTypes();
            m_gil = std::make_unique<python::GIL_Lock>();
            open();
        }

        void TearDown() override
        {
            close();
            m_gil.reset();
            WorkspaceTest::TearDown();
        }

        void open()
        {
            m_workspace = makeCollectingWorkspace(m_root);
            m_other = m_workspace->open("other", AccessType::READ_WRITE);
            m_fixture = m_workspace->open(m_prefix_name, AccessType::READ_WRITE);
        }

        void close()
        {
            m_fixture = {};
            m_other = {};
            if (m_workspace) {
                m_workspace->close(false);
                m_workspace.reset();
            }
        }

        void reopen()
        {
            m_workspace->commit();
            close();
            open();
        }

        // The value of the expression, evaluated in __main__ (null, the error printed, when it
        // raised).
        static python::shared_py_object eval(const std::string &source)
        {
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            PyObject *object = PyRun_String(source.c_str(), Py_eval_input, globals, globals);
            if (!object) {
                PyErr_Print();
            }
            return python::shared_py_object(object);
        }

        static bool equal(PyObject *a, PyObject *b) { return a && b && PyObject_RichCompareBool(a, b, Py_EQ) == 1; }

        // A new memo object of the fixture, its wrapper cached.
        static python::shared_py_object makeMemo(const swine_ptr<Fixture> &fixture)
        {
            FixtureLock lock(fixture);
            return Toolkit::makeNew<Toolkit::MemoObject>(fixture);
        }

        static std::uint32_t objectRefsOf(PyObject *memo)
        {
            auto &handle = Toolkit::extract<Toolkit::MemoObject>(memo);
            const v_object<object_model::o_object_base, 0, 1> record(mptr(*handle.getFixture(), handle.getAddress()));
            return record->getHeader().getObjectRefs();
        }

        bool isLive(Address address, std::uint8_t realm = 0) const { return m_fixture->isAddressValid(address, realm); }

        const std::string m_prefix_name;
        std::unique_ptr<python::GIL_Lock> m_gil;
        std::unique_ptr<Workspace> m_workspace;
        swine_ptr<Fixture> m_fixture;
        swine_ptr<Fixture> m_other;
    };

}
