/*
 * Walks two iterations in step and stops at the first difference, end or error.
 */
#include <bindings/python/collections/PyElementsSame.hpp>

#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk::python
{

    std::optional<bool> has_all_elements_same(PyObject *collection, PyObject *other_iterator)
    {
        const shared_py_object own(PyObject_GetIter(collection));
        if (!own) {
            PyErr_Clear();
            THROWF(InputException) << "argument must be an iterable";
        }
        for (;;) {
            const shared_py_object b(PyIter_Next(other_iterator));
            if (!b && PyErr_Occurred()) {
                return std::nullopt;
            }
            // Stepped even when the other side has ended: [1, 2] against [1] has b null and a = 2
            // in the second round, so the answer is false.
            const shared_py_object a(PyIter_Next(own.get()));
            if (!a && PyErr_Occurred()) {
                return std::nullopt;
            }
            if (!b || !a) {
                return !a && !b;
            }
            // Two references to one object count as equal without a call to its comparison.
            const int differ = PyObject_RichCompareBool(a.get(), b.get(), Py_NE);
            if (differ < 0) {
                return std::nullopt;
            }
            if (differ) {
                return false;
            }
        }
    }

}
