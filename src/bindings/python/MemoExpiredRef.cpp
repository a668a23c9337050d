#include <bindings/python/MemoExpiredRef.hpp>

#include <bindings/python/Types.hpp>

namespace hvk::python
{

    namespace
    {
        PyTypeObject makeMemoExpiredRefType()
        {
            PyTypeObject type{};
            Py_SET_REFCNT(reinterpret_cast<PyObject *>(&type), 1);
            type.tp_name = "MemoExpiredRef";
            type.tp_basicsize = sizeof(MemoExpiredRef);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_new = PyType_GenericNew;
            return type;
        }
    }

    PyTypeObject MemoExpiredRefType = makeMemoExpiredRefType();

    PyObject *MemoExpiredRef_new(std::uint64_t fixture_uuid, UniqueAddress unique_address) noexcept
    {
        // the default deallocation comes with readying
        if (!(MemoExpiredRefType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&MemoExpiredRefType) < 0) {
            return nullptr;
        }
        auto *expired = PyObject_New(MemoExpiredRef, &MemoExpiredRefType);
        if (!expired) {
            return nullptr;
        }
        expired->m_fixture_uuid = fixture_uuid;
        expired->m_unique_address = unique_address.getValue();
        return reinterpret_cast<PyObject *>(expired);
    }

    bool MemoExpiredRef_Check(PyObject *object) noexcept
    {
        return object && PyObject_TypeCheck(object, &MemoExpiredRefType);
    }

}
