// MemoTypesTest: the fixture of tests that make memo types and objects from Python source over
// the process's workspace holder: a workspace in the test's root folder with prefix "a" open
// read-write (m_fixture), the module's static types readied and its _wrap_memo_type bound in
// __main__ as _wrap; what the test leaves in __main__ goes after the workspace.
#pragma once

#include "workspace/WorkspaceTestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <bindings/python/PyAPI.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <workspace/Workspace.hpp>

#include "workspace/CollectorTestSupport.hpp"

namespace hvk::test
{

    class MemoTypesTest : public WorkspaceTest
    {
    protected:
        void SetUp() override
        {
            WorkspaceTest::SetUp();
            registerTestCollectables();
            m_gil = std::make_unique<python::GIL_Lock>();
            python::PyToolkit::m_py_workspace.initWorkspace(m_root, nullptr, nullptr);
            python::PyToolkit::m_py_workspace.stopThreads();
            m_fixture = workspace().open(PrefixName("a"), AccessType::READ_WRITE);
            for (PyTypeObject *type : python::staticTypes()) {
                ASSERT_EQ(PyType_Ready(type), 0);
            }
            bindModuleFunction("_wrap_memo_type", "_wrap");
        }

        // The objects the test left in __main__ outlive the workspace and go after it.
        void TearDown() override
        {
            m_fixture = {};
            python::PyToolkit::m_py_workspace.close();
            PyRun_SimpleString("for _name in [n for n in globals() if not n.startswith('__')]:\n"
                               "    del globals()[_name]\n");
            m_gil.reset();
            WorkspaceTest::TearDown();
        }

        static Workspace &workspace() { return python::PyToolkit::m_py_workspace.getWorkspace(); }

        // Runs source in __main__, where the memo types are bound by name.
        static bool run(const std::string &source)
        {
            if (PyRun_SimpleString(source.c_str()) != 0) {
                return false;
            }
            return true;
        }
        // Runs the statements in __main__; raises when they raised, the error cleared.
        static void exec(const std::string &source)
        {
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            const python::shared_py_object done(PyRun_String(source.c_str(), Py_file_input, globals, globals));
            if (!done) {
                PyErr_Clear();
                throw std::runtime_error("failed: " + source);
            }
        }
        static python::shared_py_object eval(const std::string &source)
        {
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            python::shared_py_object result(PyRun_String(source.c_str(), Py_eval_input, globals, globals));
            if (!result) {
                PyErr_Print();
            }
            return result;
        }
        static std::int64_t evalInt(const std::string &source) { return PyLong_AsLongLong(eval(source).get()); }
        // The module's function of the name, bound in __main__ as `as`.
        static void bindModuleFunction(const std::string &name, const std::string &as)
        {
            for (PyMethodDef *def = python::moduleFunctions(); def->ml_name; ++def) {
                if (name == def->ml_name) {
                    const python::shared_py_object function(PyCFunction_New(def, nullptr));
                    PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), as.c_str(), function.get());
                }
            }
        }
        // Class name of module memotests with the body (its lines indented by four), wrapped by
        // the module's _wrap_memo_type with the keywords and bound in __main__ as name; the
        // class itself as name + "_cls".
        static void bind(const std::string &name, const std::string &body = "pass", const std::string &keywords = "",
                         const std::string &bases = "")
        {
            std::string source = "import sys, types\nsys.modules.setdefault('memotests', types.ModuleType('memotests'))\n"
                                 "class " + name + "_cls(" + bases + "):\n    __module__ = 'memotests'\n";
            for (std::size_t at = 0; at < body.size();) {
                const std::size_t end = std::min(body.find('\n', at), body.size());
                source += "    " + body.substr(at, end - at) + "\n";
                at = end + 1;
            }
            source += name + " = _wrap(" + name + "_cls" + (keywords.empty() ? "" : ", " + keywords) + ")\n";
            ASSERT_TRUE(run(source)) << source;
        }

        std::unique_ptr<python::GIL_Lock> m_gil;
        swine_ptr<Fixture> m_fixture;
    };

}
