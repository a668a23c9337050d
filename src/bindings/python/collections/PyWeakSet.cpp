/*
 * Binds the shared set templates to the stored weak set type and fills in its type slots, method
 * table and iterator slots. Construction goes through the same templates, so behaviour changed
 * there also reaches this type.
 */
#include <bindings/python/collections/PyWeakSet.hpp>

#include <bindings/python/collections/PySetFamily.hpp>

namespace hvk::python
{

    namespace
    {
        using WeakSet = PyToolkit::WeakSet;
        using WeakSetIterator = object_model::WeakSetIterator<PyToolkit>;

        PyMethodDef WeakSetObject_methods[] = {
            {"add", methodOf(PyAPI_SetObject_add<WeakSet>), METH_FASTCALL, "Add an item to the weak set."},
            {"remove", methodOf(PyAPI_SetObject_remove<WeakSet, true>), METH_FASTCALL,
             "Remove an item from the weak set; raises KeyError if not present."},
            {"discard", methodOf(PyAPI_SetObject_remove<WeakSet, false>), METH_FASTCALL,
             "Discard an item from the weak set."},
            {"clear", methodOf(PyAPI_SetObject_clear<WeakSet>), METH_FASTCALL, "Clear all items from the weak set."},
            {"copy", methodOf(PyAPI_SetObject_copy<WeakSet>), METH_NOARGS, "Returns copy of weak set."},
            {nullptr, nullptr, 0, nullptr},
        };

        // Starts empty and is handed by reference to setSharedSetSlots; it is static because a
        // type object refers to its slot tables by pointer.
        PySequenceMethods WeakSetObject_as_sequence{};
    }

    bool WeakSetObject_Check(PyObject *object) noexcept { return Py_TYPE(object) == &WeakSetObjectType; }

    void setWeakSetSlots(PyTypeObject &type) noexcept
    {
        setSharedSetSlots<WeakSet>(type, WeakSetObject_as_sequence);
        // Set separately from the shared slots, since the method table belongs to this type alone.
        type.tp_methods = WeakSetObject_methods;
    }

    void setWeakSetIteratorSlots(PyTypeObject &type) noexcept { setIteratorSlots<WeakSetIterator>(type); }

    PyObject *PyAPI_makeWeakSet(PyObject *, PyObject *const *args, Py_ssize_t count)
    {
        return PyAPI_makeSetOf<WeakSet>(args, count);
    }

    shared_py_object tryMake_HVKWeakSet(const swine_ptr<Fixture> &fixture, PyObject *const *args, Py_ssize_t count,
                                        AccessFlags)
    {
        // The access flags parameter is left unnamed because nothing here uses it.
        return tryMakeSetIn<WeakSet>(fixture, args, count);
    }

}
