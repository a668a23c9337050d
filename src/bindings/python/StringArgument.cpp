/*
 * Turns a str or bytes argument into a C string that the object itself owns, so the caller frees
 * nothing; other types end in a TypeError.
 */
#include <bindings/python/StringArgument.hpp>

namespace hvk::python
{

    const char *parseStringLikeArgument(PyObject *object, const char *function, const char *argument)
    {
        if (PyUnicode_Check(object)) {
            return PyUnicode_AsUTF8(object);
        }
        if (PyBytes_Check(object)) {
            return PyBytes_AS_STRING(object);
        }
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or bytes, not %s", function, argument,
                     Py_TYPE(object)->tp_name);
        return nullptr;
    }

}
