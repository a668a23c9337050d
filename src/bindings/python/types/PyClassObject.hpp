// ClassObject: the "halvek.Class" object, a handle on one stored class of a prefix (a
// PySharedWrapper over a shared object_model::Class). Class objects are made only by makeClass;
// the type called directly gives an empty one, whose use raises.
// Not thread-safe: used with the interpreter's global lock held; the class goes under the API
// lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/class/Class.hpp>

namespace hvk::python
{

    using ClassObject = PySharedWrapper<object_model::Class>;

    // A new Class object sharing the class. MemoryException "Unable to allocate halvek.Class"
    // when the allocator fails.
    shared_py_object makeClass(std::shared_ptr<object_model::Class> cls);
    // The object's type is exactly the Class type.
    bool PyClassObject_Check(PyObject *object) noexcept;
    // The Class type's deallocation: the class reference goes under the API lock.
    void PyAPI_ClassObject_del(PyObject *self) noexcept;

}
