#include "bindings/python/EmbeddedPython.hpp"

#include <array>

#include <bindings/python/Module.hpp>
#include <bindings/python/Types.hpp>

#include "bindings/python/FrameSupport.hpp"

namespace hvk::python
{

    using ModuleTest = test::EmbeddedPythonTest;

    // A start-up whose type cannot be readied, after the sub-module and the types before it were
    // added, raises RuntimeError with the message and leaves nothing behind: a second attempt
    // fails the same way, and one with readiable types then succeeds.
    TEST_F(ModuleTest, StartUpThatFailsCanBeRetried)
    {
        GIL_Lock gil;
        // the collector's flag without a traverse function: readying refuses it; static, as the
        // interpreter may keep pointers to a type it tried to ready
        static PyTypeObject broken = [] {
            PyTypeObject type{};
            Py_SET_REFCNT(reinterpret_cast<PyObject *>(&type), 1);
            type.tp_name = "halvek.Broken";
            type.tp_basicsize = sizeof(PyObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
            return type;
        }();
        const std::array<PyTypeObject *, 2> types = {&ListObjectType, &broken};
        // readying takes references of its own
        ASSERT_EQ(PyType_Ready(&ListObjectType), 0);
        const Py_ssize_t list_refs = Py_REFCNT(reinterpret_cast<PyObject *>(&ListObjectType));
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            EXPECT_EQ(createModule(types), nullptr);
            const test::PyError error = test::takePyError();
            EXPECT_EQ(error.m_type, PyExc_RuntimeError);
            EXPECT_EQ(error.m_text, "Initialization of type halvek.Broken failed");
            EXPECT_EQ(Py_REFCNT(reinterpret_cast<PyObject *>(&ListObjectType)), list_refs)
                << "the failed module kept the types added to it";
        }
        shared_py_object module(createModule(staticTypes()));
        ASSERT_TRUE(module) << test::takePyError().m_text;
        shared_py_object submodule(PyObject_GetAttrString(module.get(), "types"));
        ASSERT_TRUE(submodule);
        EXPECT_EQ(PyDict_GetItemString(PyModule_GetDict(submodule.get()), "List"),
                  reinterpret_cast<PyObject *>(&ListObjectType));
    }

}
