// PyObjectId: the record of the Python type halvek.ObjectId, the name of one stored object as
// an object_model::ObjectId (prefix UUID, unique address, storage class). Built from those
// three ints, it orders by them, shows its base32 id text as its repr and pickles as the
// three ints. The type itself is ObjectIdType (Types.hpp); the module also binds it as
// halvek.ObjectId, where pickling finds it.
// Not thread-safe: every use holds the interpreter's global lock. The id is set once, by the
// constructor.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <object_model/value/ObjectId.hpp>

namespace hvk::python
{

    struct PyObjectId
    {
        PyObject_HEAD
        object_model::ObjectId m_id;
    };

    // Whether object is a halvek.ObjectId (subclasses included).
    bool ObjectId_Check(PyObject *object) noexcept;

}
