/*
 * Gives dict views their length, iteration and lifetime. makeDictView ties a new view to the Dict
 * object it came from, and len and iter both reach the view through viewOf, which checks that dict
 * before the view is used.
 */
#include <bindings/python/collections/PyDictView.hpp>

#include <bindings/python/Types.hpp>
#include <bindings/python/collections/PyCollection.hpp>
#include <bindings/python/collections/PyIterator.hpp>
#include <bindings/python/runSafe.hpp>

namespace hvk::python
{

    namespace
    {
        using DictView = object_model::DictView<PyToolkit>;

        // The view, its dict's prefix open (the dict object the view holds cannot be gone).
        const DictView &viewOf(PyObject *self)
        {
            const DictView &view = collectionOf<DictViewRecord>(self);
            // Called for its check alone; the dict it returns is not needed.
            liveCollectionOf<DictRecord>(view.getOwner().get());
            return view;
        }

        Py_ssize_t PyAPI_DictViewObject_len(PyObject *self)
        {
            // -1 is what a length slot returns when an error is set.
            return runLocked<-1>([self] { return static_cast<Py_ssize_t>(viewOf(self).size()); });
        }

        PyObject *PyAPI_DictViewObject_iter(PyObject *self)
        {
            return runLocked([self] { return tryMakeIterator(DictIteratorObjectType, viewOf(self).getIterator()); });
        }

        PyMappingMethods DictViewObject_as_mapping = [] {
            PyMappingMethods methods{};
            methods.mp_length = PyAPI_DictViewObject_len;
            return methods;
        }();
    }

    void setDictViewSlots(PyTypeObject &type) noexcept
    {
        type.tp_basicsize = sizeof(DictViewRecord);
        type.tp_dealloc = deallocWrapper<DictViewRecord, true>;
        type.tp_as_mapping = &DictViewObject_as_mapping;
        type.tp_iter = PyAPI_DictViewObject_iter;
    }

    shared_py_object makeDictView(PyObject *owner, object_model::IteratorType type)
    {
        shared_py_object view = allocateStatic(DictViewObjectType);
        // If this throws, the local holder releases the record allocated above.
        const auto &dict = liveCollectionOf<DictRecord>(owner);
        // The view gets a reference of its own to the owner, which the caller only lends.
        reinterpret_cast<DictViewRecord *>(view.get())->makeNew(dict, shared_py_object::fromBorrowed(owner), type);
        return view;
    }

}
