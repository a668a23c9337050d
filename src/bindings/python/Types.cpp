/*
 * Builds the module's static Python types at load time, by code instead of by aggregate
 * initialisers. makeType gives the common defaults, the other make functions add a record's size
 * and its slots, and withSlots lets a type's own setter finish the job. The results are still
 * unready: staticTypes hands them out for readying, and allocateStatic readies a type on demand
 * before allocating from it. As they are filled during static initialisation, code that runs in
 * another file's initialisers cannot count on them being filled yet.
 */
#include <bindings/python/Types.hpp>

#include <array>

#include <core/exception/ThrowIt.hpp>

#include <bindings/python/CollectionRecords.hpp>
#include <bindings/python/MemoExpiredRef.hpp>
#include <bindings/python/PyContexts.hpp>
#include <bindings/python/PyObjectTagManager.hpp>
#include <bindings/python/PySnapshot.hpp>
#include <bindings/python/PyTagsAPI.hpp>
#include <bindings/python/PyWeakProxy.hpp>
#include <bindings/python/collections/PyByteArray.hpp>
#include <bindings/python/collections/PyDict.hpp>
#include <bindings/python/collections/PyDictView.hpp>
#include <bindings/python/collections/PyIndex.hpp>
#include <bindings/python/collections/PyList.hpp>
#include <bindings/python/collections/PySet.hpp>
#include <bindings/python/collections/PyTuple.hpp>
#include <bindings/python/collections/PyWeakSet.hpp>
#include <bindings/python/iter/PyJoinIterable.hpp>
#include <bindings/python/iter/PyJoinIterator.hpp>
#include <bindings/python/types/PyClassFields.hpp>
#include <bindings/python/types/PyClassObject.hpp>
#include <bindings/python/types/PyEnum.hpp>
#include <bindings/python/types/PyEnumValue.hpp>
#include <bindings/python/types/PyFieldDef.hpp>
#include <bindings/python/types/PyTag.hpp>

namespace hvk::python
{

    namespace
    {
        // Returns the type by value, which is fine only before PyType_Ready: readying makes other
        // objects point at the type's address, so a readied type must not be copied. A dotted name
        // is split by Python at its last dot: "halvek.ListIterator" becomes ListIterator in module
        // halvek, while a plain "List" reports the module builtins.
        PyTypeObject makeType(const char *name, const char *doc)
        {
            // Value initialisation zeroes all slots, and a null slot is what tells PyType_Ready to
            // inherit from the base, here object.
            PyTypeObject type{};
            // Zeroing also left the reference count at zero. The one reference set here stands for
            // the static variable itself, so balanced counting does not bring it down to zero.
            Py_SET_REFCNT(reinterpret_cast<PyObject *>(&type), 1);
            type.tp_name = name;
            // Just the object header. A type whose instances carry a record must raise this,
            // because tp_alloc reserves this many bytes and the record's fields would otherwise
            // lie beyond the block.
            type.tp_basicsize = sizeof(PyObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_doc = doc;
            // Allocates a zero-filled instance and runs no C++ constructor. Types that need more
            // replace it, and TagSetType removes it.
            type.tp_new = PyType_GenericNew;
            return type;
        }

        // The type of a stored collection's record: its size, and a deallocation that lets the
        // collection go under the API lock.
        template <typename RecordT> PyTypeObject makeCollectionType(const char *name, const char *doc)
        {
            PyTypeObject type = makeType(name, doc);
            // Set from RecordT, the same type the deallocation is instantiated with, so that
            // allocation and release agree on the layout.
            type.tp_basicsize = sizeof(RecordT);
            type.tp_dealloc = deallocWrapper<RecordT, true>;
            return type;
        }

        // The type with the slots its setter fills in.
        PyTypeObject withSlots(PyTypeObject type, void (*set)(PyTypeObject &) noexcept)
        {
            set(type);
            // The setter has run last, on this local copy, so whatever it assigns replaces the
            // defaults of the make function.
            return type;
        }

        // The type of a tag's record: made empty when called, hashed and compared by its definition.
        template <typename RecordT>
        PyTypeObject makeTagType(const char *name, newfunc make, destructor dealloc, hashfunc hash,
                                 richcmpfunc compare)
        {
            PyTypeObject type = makeType(name, nullptr);
            type.tp_basicsize = sizeof(RecordT);
            type.tp_new = make;
            type.tp_dealloc = dealloc;
            // Hash and comparison belong together: Python makes a type unhashable when it has a
            // comparison but no hash, and tags that compare equal must hash equal to work as dict
            // keys or set members.
            type.tp_hash = hash;
            type.tp_richcompare = compare;
            return type;
        }

        // The type of a context's record, with its methods.
        template <typename RecordT>
        PyTypeObject makeContextType(const char *name, const char *doc, destructor dealloc, PyMethodDef *methods)
        {
            // The generic tp_new stays in place, so calling the type directly gives a zero-filled
            // record, and dealloc runs on such a record too.
            PyTypeObject type = makeType(name, doc);
            type.tp_basicsize = sizeof(RecordT);
            type.tp_dealloc = dealloc;
            // Python keeps this pointer and does not copy the array, so the methods must outlive
            // the type and end with an empty entry.
            type.tp_methods = methods;
            return type;
        }
    }

    // ObjectIdType: types/PyObjectId.cpp; PyReadOnlyType: PyReadOnlyContext.cpp; EmbeddedObjectType:
    // types/PyEmbeddedObject.cpp; EmbeddedTupleType, EmbeddedSetType, EmbeddedDictType and their
    // iterator types: types/PyEmbeddedCollections.cpp; PyObjectIterableType: types/PyObjectIterable.cpp;
    // PyObjectIteratorType: types/PyObjectIterator.cpp.
    PyTypeObject ListObjectType =
        withSlots(makeCollectionType<ListRecord>("List", "halvek indexed collection object"), setListSlots);
    // Iterators start from makeType, not makeCollectionType, so the size of an iterator's record
    // and its deallocation are left to the setter.
    PyTypeObject ListIteratorObjectType =
        withSlots(makeType("halvek.ListIterator", "halvek list iterator"), setListIteratorSlots);
    PyTypeObject IndexObjectType =
        withSlots(makeCollectionType<IndexRecord>("Index", "halvek indexing object"), setIndexSlots);
    PyTypeObject SetObjectType =
        withSlots(makeCollectionType<SetRecord>("Set", "halvek set collection object"), setSetSlots);
    PyTypeObject SetIteratorObjectType =
        withSlots(makeType("halvek.SetObjectIterator", "halvek typed query object iterator"), setSetIteratorSlots);
    PyTypeObject WeakSetObjectType =
        withSlots(makeCollectionType<WeakSetRecord>("WeakSet", "halvek weak-set collection object"), setWeakSetSlots);
    PyTypeObject WeakSetIteratorObjectType = withSlots(
        makeType("halvek.WeakSetObjectIterator", "halvek weak-set object iterator"), setWeakSetIteratorSlots);
    PyTypeObject TupleObjectType = withSlots(makeCollectionType<TupleRecord>("Tuple", "halvek tuple"), setTupleSlots);
    PyTypeObject TupleIteratorObjectType =
        withSlots(makeType("halvek.TupleIterator", "halvek tuple iterator"), setTupleIteratorSlots);
    PyTypeObject DictObjectType =
        withSlots(makeCollectionType<DictRecord>("Dict", "halvek dict collection object"), setDictSlots);
    PyTypeObject DictIteratorObjectType =
        withSlots(makeType("halvek.DictIterator", "halvek dict iterator"), setDictIteratorSlots);
    // The lambda is called on the spot, so the variable is initialised with a finished type. Only
    // the addresses of the number table and the method array are taken, which are valid whatever
    // the order in which files are initialised.
    PyTypeObject PyObjectTagManagerType = [] {
        PyTypeObject type = makeType("halvek.Tags", "halvek tag manager object");
        type.tp_basicsize = sizeof(PyTagManager);
        type.tp_new = PyObjectTagManager_new;
        type.tp_dealloc = PyAPI_PyObjectTagManager_del;
        type.tp_as_number = &PyObjectTagManager_as_number;
        type.tp_methods = PyObjectTagManager_methods;
        return type;
    }();
    PyTypeObject PySnapshotObjectType =
        withSlots(makeType("Snapshot", "halvek state snapshot object"), setSnapshotSlots);
    PyTypeObject PyJoinIterableType = withSlots(makeType("JoinIterable", "halvek join iterable"), setJoinIterableSlots);
    PyTypeObject PyJoinIteratorType = withSlots(makeType("JoinIterator", "halvek join iterator"), setJoinIteratorSlots);
    PyTypeObject ByteArrayObjectType =
        withSlots(makeCollectionType<ByteArrayRecord>("ByteArray", "halvek bytearray"), setByteArraySlots);
    PyTypeObject PyEnumType = withSlots(makeType("halvek.Enum", "Enum object"), setEnumSlots);
    PyTypeObject PyEnumValueType = withSlots(makeType("halvek.EnumValue", "Enum value object"), setEnumValueSlots);
    PyTypeObject PyEnumValueReprType =
        withSlots(makeType("halvek.EnumValueRepr", "Enum value object"), setEnumValueReprSlots);
    // The custom tp_getattro takes the place of object's generic lookup, so every attribute read
    // on an instance, methods included, goes through PyClassFields_getattro.
    PyTypeObject PyClassFieldsType = [] {
        PyTypeObject type = makeType("halvek.ClassFields", "ClassFields object");
        type.tp_basicsize = sizeof(ClassFieldsObject);
        type.tp_dealloc = PyAPI_ClassFields_del;
        type.tp_getattro = PyClassFields_getattro;
        return type;
    }();
    // Only size and deallocation differ from the defaults; with no methods or attribute slot set,
    // attribute access is what readying inherits from object.
    PyTypeObject PyFieldDefType = [] {
        PyTypeObject type = makeType("halvek.FieldDef", "FieldDef object");
        type.tp_basicsize = sizeof(FieldDefObject);
        type.tp_dealloc = PyFieldDef_del;
        return type;
    }();
    PyTypeObject ClassObjectType = [] {
        PyTypeObject type = makeType("halvek.Class", "halvek memo class object");
        type.tp_basicsize = sizeof(ClassObject);
        type.tp_dealloc = PyAPI_ClassObject_del;
        type.tp_methods = ClassObject_methods;
        return type;
    }();
    // A static type based directly on object does not inherit tp_new, so the null survives
    // readying and calling the type raises TypeError. Instances can still come from tp_alloc,
    // which does not look at tp_new.
    PyTypeObject TagSetType = [] {
        PyTypeObject type = makeType("TagSet", nullptr);
        type.tp_basicsize = sizeof(PyTagSet);
        // made by no() alone
        type.tp_new = nullptr;
        type.tp_dealloc = PyTagSet_del;
        return type;
    }();
    PyTypeObject PyAtomicType = makeContextType<PyAtomicContext>("halvek.AtomicContext", "halvek atomic operation context",
                                                                 PyAtomic_dealloc, PyAtomic_methods);
    // The constructor passed here replaces the generic one, so a tag made by calling the type is
    // set up by PyTagDefault_new and is not just zeroed memory.
    PyTypeObject PyTagType = makeTagType<PyTag>("halvek.Tag", PyTagDefault_new, PyTag_del, PyAPI_PyTag_hash,
                                                PyAPI_PyTag_richcompare);
    PyTypeObject PyCompositeTagType =
        makeTagType<PyCompositeTag>("halvek.CompositeTag", PyCompositeTagDefault_new, PyCompositeTag_del,
                                    PyAPI_PyCompositeTag_hash, PyAPI_PyCompositeTag_richcompare);
    PyTypeObject PyLockedType = makeContextType<PyLockedContext>("halvek.LockedContext", "halvek locked operation context",
                                                                 PyLocked_dealloc, PyLocked_methods);
    PyTypeObject PyWeakProxyType = [] {
        PyTypeObject type = makeType("WeakProxy", nullptr);
        type.tp_basicsize = sizeof(PyWeakProxy);
        type.tp_dealloc = PyWeakProxy_dealloc;
        return type;
    }();

    // Starts with the same name and doc string as DictObjectType, so the name does not tell a view
    // from a stored dict; compare type pointers instead.
    PyTypeObject DictViewObjectType = withSlots(makeType("Dict", "halvek dict collection object"), setDictViewSlots);
    // Both attribute slots are replaced, so reads go to one function and writes to the other.
    // Deletions arrive at the setter too, with a null value.
    PyTypeObject MemoExpiredRefType = [] {
        PyTypeObject type = makeType("MemoExpiredRef", nullptr);
        type.tp_basicsize = sizeof(MemoExpiredRef);
        type.tp_getattro = MemoExpiredRef_getattro;
        type.tp_setattro = MemoExpiredRef_setattro;
        return type;
    }();

    std::span<PyTypeObject *const> staticTypes() noexcept
    {
        // Keep the count in step with the list: a 39th entry does not compile, but listing 37
        // leaves a null pointer at the end for whoever walks the span. The array holds addresses
        // only, so it can be constexpr, and being static it outlives the returned span.
        static constexpr std::array<PyTypeObject *, 38> types = {
            &ObjectIdType,
            &ListObjectType,
            &ListIteratorObjectType,
            &IndexObjectType,
            &SetObjectType,
            &SetIteratorObjectType,
            &WeakSetObjectType,
            &WeakSetIteratorObjectType,
            &TupleObjectType,
            &TupleIteratorObjectType,
            &DictObjectType,
            &DictIteratorObjectType,
            &PyObjectTagManagerType,
            &EmbeddedObjectType,
            &EmbeddedTupleType,
            &EmbeddedSetType,
            &EmbeddedSetIteratorType,
            &EmbeddedDictType,
            &EmbeddedDictIteratorType,
            &PySnapshotObjectType,
            &PyObjectIterableType,
            &PyObjectIteratorType,
            &PyJoinIterableType,
            &PyJoinIteratorType,
            &ByteArrayObjectType,
            &PyEnumType,
            &PyEnumValueType,
            &PyEnumValueReprType,
            &PyClassFieldsType,
            &PyFieldDefType,
            &ClassObjectType,
            &TagSetType,
            &PyAtomicType,
            &PyTagType,
            &PyCompositeTagType,
            &PyLockedType,
            &PyReadOnlyType,
            &PyWeakProxyType,
        };
        return types;
    }

    shared_py_object allocateStatic(PyTypeObject &type)
    {
        // The flag is tested first, so a type that is ready is not readied again. Skipping this
        // step on a fresh type would mean a call through a null tp_alloc in the next line.
        const bool ready = (type.tp_flags & Py_TPFLAGS_READY) || PyType_Ready(&type) == 0;
        // Goes to tp_alloc and past tp_new, so it also works for TagSetType. No constructor runs,
        // so the caller fills in the record behind the header. A failed PyType_Ready gives null
        // here and shares the error path of a failed allocation.
        shared_py_object object(ready ? type.tp_alloc(&type, 0) : nullptr);
        if (!object) {
            // Python's own error is dropped so that the C++ exception alone reports the failure;
            // left set, it could surface later in an unrelated call.
            PyErr_Clear();
            THROWF(MemoryException) << "Unable to allocate " << type.tp_name;
        }
        return object;
    }

}
