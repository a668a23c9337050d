// Prefix arguments: the optional prefix keyword resolved to an open fixture of a workspace, and
// prefix specifications reduced to their names.
#include "workspace/WorkspaceTestSupport.hpp"

#include <optional>
#include <string>

#include <bindings/python/PrefixArgs.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/Exceptions.hpp>

namespace hvk::python
{

    using PrefixArgsTest = test::WorkspaceTest;

    namespace
    {
        // Evaluates the expression in the namespace of __main__. The caller must hold the GIL; a
        // failed evaluation gives a null object and leaves the Python error set.
        shared_py_object eval(const char *expression)
        {
            // The module and its dictionary are borrowed references and are not released here;
            // only the evaluation result is owned.
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            return shared_py_object(PyRun_String(expression, Py_eval_input, globals, nullptr));
        }
    }

    // The name, positional or by keyword, gives its open fixture; none gives the current one;
    // anything else is refused with no Python error left behind.
    TEST_F(PrefixArgsTest, GetPrefixFromArgs)
    {
        const auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open(PrefixName("a"), AccessType::READ_WRITE);
        // Opened after a, which makes b the current fixture that a call without a prefix has to
        // give.
        const swine_ptr<Fixture> b = workspace->open(PrefixName("b"), AccessType::READ_WRITE);
        struct Case
        {
            const char *m_args;
            const char *m_kwargs;
            // Null in the rows that expect an error, so getting an open fixture there fails the
            // comparison.
            Fixture *m_found;
            // A part of the expected message, or null where the call must succeed.
            const char *m_error;
        };
        for (const Case &c : {
                 Case{"()", "{}", b.get(), nullptr},
                 Case{"('a',)", "{}", a.get(), nullptr},
                 Case{"()", "{'prefix': 'a'}", a.get(), nullptr},
                 Case{"('nope',)", "{}", nullptr, "Prefix with name nope not found"},
                 Case{"(5,)", "{}", nullptr, "Invalid argument type"},
                 Case{"('a', 'b')", "{}", nullptr, "Invalid argument type"},
                 Case{"()", "{'other': 'a'}", nullptr, "Invalid argument type"},
             }) {
            SCOPED_TRACE(std::string(c.m_args) + c.m_kwargs);
            const GIL_Lock gil;
            const shared_py_object args = eval(c.m_args);
            const shared_py_object kwargs = eval(c.m_kwargs);
            try {
                const swine_ptr<Fixture> found = getPrefixFromArgs(*workspace, args.get(), kwargs.get(), "prefix");
                EXPECT_EQ(found.get(), c.m_found);
            } catch (const InputException &e) {
                // A row without an expected message must not throw; if it does, the test stops and
                // shows what was thrown.
                ASSERT_TRUE(c.m_error) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.m_error), std::string::npos) << e.what();
            }
            // Checked after success and refusal alike, since a leftover Python error would surface
            // in some later, unrelated call.
            EXPECT_FALSE(PyErr_Occurred());
        }
        workspace->close(false);
    }

    // Accepted are a str, or a tuple of exactly a str and an int; a list of the same items is not.
    // Everything else gives nullopt rather than an exception.
    TEST_F(PrefixArgsTest, TryExtractPrefixName)
    {
        const GIL_Lock gil;
        struct Case
        {
            const char *m_object;
            std::optional<std::string> m_name;
        };
        for (const Case &c : {
                 Case{"'p'", "p"},
                 Case{"'\\u00e9t\\u00e9'", "\xc3\xa9t\xc3\xa9"},
                 Case{"('p', 3)", "p"},
                 Case{"('p', True)", "p"},
                 Case{"('p', 'x')", std::nullopt},
                 Case{"(5, 3)", std::nullopt},
                 Case{"('p', 3, 4)", std::nullopt},
                 Case{"('p',)", std::nullopt},
                 Case{"['p', 3]", std::nullopt},
                 Case{"b'p'", std::nullopt},
                 Case{"None", std::nullopt},
                 Case{"'\\ud800'", std::nullopt},
                 Case{"('\\ud800', 1)", std::nullopt},
             }) {
            SCOPED_TRACE(c.m_object);
            const shared_py_object object = eval(c.m_object);
            // A null object means the expression itself failed to evaluate, which says nothing
            // about the extraction.
            ASSERT_TRUE(object);
            EXPECT_EQ(tryExtractPrefixName(object.get()), c.m_name);
            // Matters most for the surrogate rows, where encoding the name raises a Python error
            // that has to be cleared.
            EXPECT_FALSE(PyErr_Occurred());
        }
    }

}
