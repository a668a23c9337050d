// What the Python types of the stored collections share: the record and static type of each
// kind, the core a record holds, the empty records the toolkit fills when it unloads a stored
// collection, and the making of a new collection in a new record.
// Not thread-safe: used with the interpreter's global lock and the API lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>
#include <utility>

#include <bindings/python/CollectionRecords.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/get_type_name.hpp>
// the items of a collection may be memo objects
#include <object_model/object/Object.hpp>
#include <object_model/object/ObjectImmutableImpl.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    // The record and static type of a collection kind.
    template <typename CoreT> struct CollectionKind;
    template <> struct CollectionKind<PyToolkit::List>
    {
        using Record = ListRecord;
        static PyTypeObject &type() noexcept { return ListObjectType; }
    };
    template <> struct CollectionKind<PyToolkit::Tuple>
    {
        using Record = TupleRecord;
        static PyTypeObject &type() noexcept { return TupleObjectType; }
    };
    template <> struct CollectionKind<PyToolkit::ByteArray>
    {
        using Record = ByteArrayRecord;
        static PyTypeObject &type() noexcept { return ByteArrayObjectType; }
    };
    template <> struct CollectionKind<PyToolkit::Dict>
    {
        using Record = DictRecord;
        static PyTypeObject &type() noexcept { return DictObjectType; }
    };
    template <> struct CollectionKind<PyToolkit::Set>
    {
        using Record = SetRecord;
        static PyTypeObject &type() noexcept { return SetObjectType; }
    };
    template <> struct CollectionKind<PyToolkit::WeakSet>
    {
        using Record = WeakSetRecord;
        static PyTypeObject &type() noexcept { return WeakSetObjectType; }
    };
    template <> struct CollectionKind<PyToolkit::Index>
    {
        using Record = IndexRecord;
        static PyTypeObject &type() noexcept { return IndexObjectType; }
    };

    // A method table's entry for an entry point of any calling convention.
    template <typename F> PyCFunction methodOf(F *f) noexcept
    {
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
    }

    template <typename RecordT>
    using RecordCore = std::remove_reference_t<decltype(std::declval<RecordT &>().modifyExt())>;

    // The core of a collection's record. InternalException "Instance of type: " + the core's
    // name + " is no longer accessible" for a record that holds none (its type called
    // directly, or its collection released).
    template <typename RecordT> RecordCore<RecordT> &collectionOf(PyObject *object)
    {
        RecordT &record = *reinterpret_cast<RecordT *>(object);
        if (!record.hasExt()) {
            THROWF_COLD(InternalException, "Instance of type: ", object_model::get_type_name<RecordCore<RecordT>>(),
                        " is no longer accessible");
        }
        return record.modifyExt();
    }

    // The core of a collection's record whose prefix is open (a read of a closed one would
    // reach unmapped memory); InternalException "Object instance inaccessible" otherwise.
    [[noreturn]] void throwInaccessible();
    template <typename RecordT> RecordCore<RecordT> &liveCollectionOf(PyObject *object)
    {
        RecordCore<RecordT> &collection = collectionOf<RecordT>(object);
        if (!collection.hasOpenFixture()) {
            throwInaccessible();
        }
        return collection;
    }

    // New empty records of the kinds' types, for the toolkit to fill; MemoryException "Unable
    // to allocate " + the type's name when Python refuses.
    shared_py_object ListDefaultObject_new();
    shared_py_object TupleDefaultObject_new();
    shared_py_object ByteArrayDefaultObject_new();
    shared_py_object SetDefaultObject_new();
    shared_py_object WeakSetDefaultObject_new();

    // A new record of the kind holding the core made from the arguments, not yet cached.
    // A throwing constructor leaves nothing behind but the empty record, which goes.
    template <typename CoreT, typename... Args> shared_py_object newCollectionObject(Args &&...args)
    {
        shared_py_object object = allocateStatic(CollectionKind<CoreT>::type());
        reinterpret_cast<typename CollectionKind<CoreT>::Record *>(object.get())->makeNew(std::forward<Args>(args)...);
        return object;
    }

    // A new collection in a new record, made from the arguments and filled by fill(core),
    // which answers false with the Python error pending when it fails; then cached under its
    // address, so that reading it back gives the same object. A failure at any step drops the
    // new collection before the return, inside the caller's FixtureLock, the pending error kept.
    // Requires: the fixture held under a FixtureLock.
    template <typename CoreT, typename Fill, typename... Args>
    shared_py_object newFilledCollection(Fixture &fixture, Fill &&fill, Args &&...args)
    {
        shared_py_object object = newCollectionObject<CoreT>(std::forward<Args>(args)...);
        const auto drop = [&object] {
            PyObject *type = nullptr;
            PyObject *value = nullptr;
            PyObject *traceback = nullptr;
            PyErr_Fetch(&type, &value, &traceback);
            object.reset();
            PyErr_Restore(type, value, traceback);
        };
        try {
            CoreT &collection = collectionOf<typename CollectionKind<CoreT>::Record>(object.get());
            if (!fill(collection)) {
                drop();
                return {};
            }
            fixture.getLangCacheView().add(collection.getAddress(), object.get());
        } catch (...) {
            drop();
            throw;
        }
        return object;
    }

}
