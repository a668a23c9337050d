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

    // The methods of the Class type. Each reaches the class and its prefix first (an empty
    // object or a closed prefix raises); reset_protect_fields mutates the prefix under a fixture
    // lock, so that its change is committed with the prefix's next commit.
    extern PyMethodDef ClassObject_methods[];

    // A new Class object sharing the class. MemoryException "Unable to allocate halvek.Class"
    // when the allocator fails.
    shared_py_object makeClass(std::shared_ptr<object_model::Class> cls);
    // The object's type is exactly the Class type.
    bool PyClassObject_Check(PyObject *object) noexcept;
    // The class a Class object holds; null for another object or an empty one.
    object_model::Class *PyClassObject_class(PyObject *object) noexcept;
    // The Class type's deallocation: the class reference goes under the API lock.
    void PyAPI_ClassObject_del(PyObject *self) noexcept;

}
