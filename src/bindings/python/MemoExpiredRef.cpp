/*
 * Makes and recognises the placeholders and refuses attribute access on them. MemoExpiredRef_new
 * readies the type if that has not happened yet, then fills both fields; the two attribute slots
 * share refuseAccess to set the error and return the failure value their slot signature calls for.
 */
#include <bindings/python/MemoExpiredRef.hpp>

#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/Types.hpp>

namespace hvk::python
{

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
        // PyObject_New initialises only the object header, so both fields hold garbage until these
        // assignments; neither may be read earlier.
        expired->m_fixture_uuid = fixture_uuid;
        expired->m_unique_address = unique_address.getValue();
        return reinterpret_cast<PyObject *>(expired);
    }

    bool MemoExpiredRef_Check(PyObject *object) noexcept
    {
        return object && PyObject_TypeCheck(object, &MemoExpiredRefType);
    }

    namespace
    {
        void refuseAccess() noexcept
        {
            PyErr_SetString(PyToolkit::getTypeManager().getReferenceError(), "Memo instance expired");
        }
    }

    PyObject *MemoExpiredRef_getattro(PyObject *, PyObject *) noexcept
    {
        refuseAccess();
        return nullptr;
    }

    int MemoExpiredRef_setattro(PyObject *, PyObject *, PyObject *) noexcept
    {
        refuseAccess();
        return -1;
    }

}
