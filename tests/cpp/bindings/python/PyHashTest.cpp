#include "bindings/python/EmbeddedPython.hpp"
#include "testing/ExpectError.hpp"

#include <cstdint>
#include <string>

#include <bindings/python/PyHash.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/utils/murmurhash.hpp>

namespace hvk::python
{

    using testing::expectError;

    class PyHashTest : public test::EmbeddedPythonTest
    {
    protected:
        static shared_py_object eval(const std::string &source)
        {
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            PyObject *object = PyRun_String(source.c_str(), Py_eval_input, globals, globals);
            if (!object) {
                PyErr_Print();
            }
            return shared_py_object(object);
        }
        static std::int64_t hashOf(const std::string &source) { return getPyHash({}, eval(source).get()); }
    };

    // Values that must hash alike, and the stable forms they hash to.
    TEST_F(PyHashTest, stableKindsHashByTheirValue)
    {
        GIL_Lock gil;
        struct Case
        {
            const char *a;
            const char *b;
        };
        const Case same[] = {
            {"'ab'", "'ab\\x00cd'"}, {"b'ab'", "b'ab\\x00cd'"}, {"(1, 'x')", "('x', 1)"},
            {"1", "True"},           {"1", "1.0"},              {"((), 'q')", "'q'"},
        };
        for (const Case &c : same) {
            EXPECT_EQ(hashOf(c.a), hashOf(c.b)) << c.a << " " << c.b;
        }
        EXPECT_EQ(hashOf("'ab'"), static_cast<std::int64_t>(murmurhash64A("ab", 2, 0)));
        EXPECT_EQ(hashOf("()"), 0);
        EXPECT_EQ(hashOf("12345678901"), 12345678901);
        EXPECT_NE(hashOf("'ab'"), hashOf("'ba'"));
    }

    TEST_F(PyHashTest, unhashableAndUnsupportedValues)
    {
        GIL_Lock gil;
        EXPECT_EQ(hashOf("[1]"), -1);
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
        PyErr_Clear();
        expectError<InputException>([] { hashOf("frozenset()"); }, "Type unsupported by halvek: frozenset");
        EXPECT_EQ(getPyHashAsPyObject({}, eval("{}").get()), nullptr);
        PyErr_Clear();
    }

}
