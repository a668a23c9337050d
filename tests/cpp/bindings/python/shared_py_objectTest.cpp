#include "bindings/python/EmbeddedPython.hpp"

#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    namespace
    {
        // Copies, borrowed takes and self-assignment of one holder form, over a fresh list whose
        // count is back to one at the end.
        template <typename Held> void checkCopies(PyObject *list)
        {
            {
                Held borrowed = Held::fromBorrowed(list);
                Held copy(borrowed);
                EXPECT_EQ(copy.get(), list);
                EXPECT_EQ(Py_REFCNT(list), 3);
                Held assigned;
                assigned = copy;
                const Held &same = assigned;
                assigned = same;
                EXPECT_EQ(Py_REFCNT(list), 4) << "self-assignment changed the count";
                assigned = Held();
                EXPECT_EQ(Py_REFCNT(list), 3);
                borrowed.reset(copy.release());
                EXPECT_EQ(Py_REFCNT(list), 2) << "reset kept the reference it replaced";
            }
            EXPECT_EQ(Py_REFCNT(list), 1);
        }
    }

    using SharedPyObjectTest = test::EmbeddedPythonTest;

    // The external-reference form counts Python references as the plain one does (its external
    // counts apply to memo objects only).
    TEST_F(SharedPyObjectTest, CopiesHoldOneReferenceEach)
    {
        GIL_Lock gil;
        PyObject *list = PyList_New(0);
        checkCopies<shared_py_object>(list);
        checkCopies<basic_shared_py_object<PyObject *, true>>(list);
        Py_DECREF(list);
    }

    // A static type lives for the process and is never counted; a heap type is.
    TEST_F(SharedPyObjectTest, OnlyHeapTypesAreCounted)
    {
        GIL_Lock gil;
        using HeldType = basic_shared_py_object<PyTypeObject *>;
        PyObject *const static_type = reinterpret_cast<PyObject *>(&PyList_Type);
        const Py_ssize_t static_refs = Py_REFCNT(static_type);
        {
            HeldType held(&PyList_Type);
            HeldType copy(held);
            HeldType borrowed = HeldType::fromBorrowed(&PyList_Type);
            EXPECT_EQ(Py_REFCNT(static_type), static_refs);
        }
        EXPECT_EQ(Py_REFCNT(static_type), static_refs);

        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyObject *heap_type = PyRun_String("type('Point', (), {})", Py_eval_input, globals, globals);
        ASSERT_NE(heap_type, nullptr);
        const Py_ssize_t heap_refs = Py_REFCNT(heap_type);
        {
            HeldType borrowed = HeldType::fromBorrowed(reinterpret_cast<PyTypeObject *>(heap_type));
            HeldType copy(borrowed);
            EXPECT_EQ(Py_REFCNT(heap_type), heap_refs + 2);
        }
        EXPECT_EQ(Py_REFCNT(heap_type), heap_refs);
        Py_DECREF(heap_type);
    }

}
