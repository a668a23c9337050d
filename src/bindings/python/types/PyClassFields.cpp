#include <bindings/python/types/PyClassFields.hpp>

#include <bindings/python/Types.hpp>
#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    PyObject *PyClassFields_create(PyTypeObject *memo_type)
    {
        if (!PyType_HasFeature(&PyClassFieldsType, Py_TPFLAGS_READY) && PyType_Ready(&PyClassFieldsType) < 0) {
            return nullptr;
        }
        shared_py_object fields(PyClassFieldsType.tp_alloc(&PyClassFieldsType, 0));
        if (!fields) {
            return nullptr;
        }
        reinterpret_cast<ClassFieldsObject *>(fields.get())->makeNew(memo_type);
        return fields.release();
    }

    void PyAPI_ClassFields_del(PyObject *self) { deallocWrapper<ClassFieldsObject, false>(self); }

}
