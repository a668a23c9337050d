#include <bindings/python/types/PyClassObject.hpp>

#include <utility>

#include <bindings/python/Types.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk::python
{

    shared_py_object makeClass(std::shared_ptr<object_model::Class> cls)
    {
        // the allocator comes with readying
        const bool ready = (ClassObjectType.tp_flags & Py_TPFLAGS_READY) || PyType_Ready(&ClassObjectType) == 0;
        shared_py_object object(ready ? ClassObjectType.tp_alloc(&ClassObjectType, 0) : nullptr);
        if (!object) {
            PyErr_Clear();
            THROWF(MemoryException) << "Unable to allocate halvek.Class";
        }
        // a fresh record's zero-filled pointer is an empty one
        reinterpret_cast<ClassObject *>(object.get())->m_ext = std::move(cls);
        return object;
    }

    bool PyClassObject_Check(PyObject *object) noexcept { return object && Py_TYPE(object) == &ClassObjectType; }

    void PyAPI_ClassObject_del(PyObject *self) noexcept { deallocWrapper<ClassObject, true>(self); }

}
