// The module's static Python types. Each has its name, doc string and the default flags (not
// subclassable); the six embedded-view types also carry the collector's flag. Slots and
// methods come with each type's behaviour: until then a type called directly gives an empty
// object with nothing behind it, its basic size the bare object header. The embedded object,
// tuple, set and dict views and the set and dict views' iterators have their records and slots
// (types/PyEmbeddedObject.hpp, types/PyEmbeddedCollections.hpp) and cannot be called. The stored collections'
// and the range index's types already have their records (CollectionRecords.hpp): the record's
// size and a deallocation that lets the collection go. ObjectIdType has its slots
// (types/PyObjectId.hpp), and so have the query types (types/PyObjectIterable.hpp,
// types/PyObjectIterator.hpp) and Snapshot (PySnapshot.hpp). WeakProxy has its record and
// deallocation (PyWeakProxy.hpp), MemoExpiredRef its record and attribute slots (MemoExpiredRef.hpp).
// Start-up readies staticTypes() and adds each to the types sub-module under its tp_name;
// DictViewObjectType and MemoExpiredRefType are neither readied nor added.
// Not thread-safe: start-up readies them on the importing thread, under the global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    extern PyTypeObject ObjectIdType;
    extern PyTypeObject ListObjectType;
    extern PyTypeObject ListIteratorObjectType;
    extern PyTypeObject IndexObjectType;
    extern PyTypeObject SetObjectType;
    extern PyTypeObject SetIteratorObjectType;
    extern PyTypeObject WeakSetObjectType;
    extern PyTypeObject WeakSetIteratorObjectType;
    extern PyTypeObject TupleObjectType;
    extern PyTypeObject TupleIteratorObjectType;
    extern PyTypeObject DictObjectType;
    extern PyTypeObject DictIteratorObjectType;
    extern PyTypeObject PyObjectTagManagerType;
    extern PyTypeObject EmbeddedObjectType;
    extern PyTypeObject EmbeddedTupleType;
    extern PyTypeObject EmbeddedSetType;
    extern PyTypeObject EmbeddedSetIteratorType;
    extern PyTypeObject EmbeddedDictType;
    extern PyTypeObject EmbeddedDictIteratorType;
    extern PyTypeObject PySnapshotObjectType;
    extern PyTypeObject PyObjectIterableType;
    extern PyTypeObject PyObjectIteratorType;
    extern PyTypeObject PyJoinIterableType;
    extern PyTypeObject PyJoinIteratorType;
    extern PyTypeObject ByteArrayObjectType;
    extern PyTypeObject PyEnumType;
    extern PyTypeObject PyEnumValueType;
    extern PyTypeObject PyEnumValueReprType;
    extern PyTypeObject PyClassFieldsType;
    extern PyTypeObject PyFieldDefType;
    extern PyTypeObject ClassObjectType;
    extern PyTypeObject TagSetType;
    extern PyTypeObject PyAtomicType;
    extern PyTypeObject PyTagType;
    extern PyTypeObject PyCompositeTagType;
    extern PyTypeObject PyLockedType;
    extern PyTypeObject PyReadOnlyType;
    extern PyTypeObject PyWeakProxyType;

    // Allocated directly by their users, never readied.
    extern PyTypeObject DictViewObjectType;
    extern PyTypeObject MemoExpiredRefType;

    // The 38 types start-up readies, in the order it readies them.
    std::span<PyTypeObject *const> staticTypes() noexcept;

    // A new zero-filled instance of the static type, readied first when it is not yet (its
    // allocator comes with readying). MemoryException "Unable to allocate " + the type's name
    // when Python refuses (its error cleared).
    shared_py_object allocateStatic(PyTypeObject &type);

}
