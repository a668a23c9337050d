/*
 * Walks a Python value and its stored layout side by side and turns each pending immutable memo
 * object found into a view of its stored bytes. The walkers for tuples, sets and dicts pair
 * elements with stored items and hand each pair to transformItem, which picks the next step by the
 * item's storage class and may recurse into another walker. Every path that finds an object ends
 * in transformEmbeddedObject, which filters out values that are not pending and looks up the class
 * before the switch in place. The same root goes down unchanged through all levels, so a deeply
 * nested view still refers to the outermost record.
 */
#include <bindings/python/types/PyEmbeddedTransform.hpp>

#include <utility>

#include <bindings/python/Memo.hpp>
#include <bindings/python/types/PyEmbeddedObject.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/bytes/ByteArray.hpp>
#include <object_model/dict/Dict.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/list/List.hpp>
#include <object_model/object/o_py_dict.hpp>
#include <object_model/object/o_py_set.hpp>
#include <object_model/object/o_py_tuple.hpp>
#include <object_model/object/o_tuple_item.hpp>
#include <object_model/set/Set.hpp>
#include <object_model/set/WeakSet.hpp>
#include <object_model/tuple/Tuple.hpp>

namespace hvk::python
{

    using object_model::o_tuple_item;
    using object_model::StorageClass;

    namespace
    {
        // Pending means that the record still has its core object, which has no handle yet and is
        // not dead. The type check must come first, as the cast is valid only for that record
        // type.
        bool isPending(PyObject *value)
        {
            if (!PyMemo_Check<MemoImmutableRecord>(value)) {
                return false;
            }
            const MemoImmutableRecord &memo = *reinterpret_cast<MemoImmutableRecord *>(value);
            return memo.hasExt() && memo.ext().getHandle().isNull() && !memo.ext().isDead();
        }

        // One element of a container value against its stored item.
        void transformItem(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *element,
                           const o_tuple_item &item)
        {
            // The stored kind and the Python type must agree before a container is entered. For
            // (5, [m]) with m pending, the integer matches no branch, the list is walked as an
            // embedded tuple, and m is then switched.
            const StorageClass kind = item.itemKind();
            if (kind == StorageClass::EMBEDDED_OBJECT) {
                transformEmbeddedObject(fixture, root, element,
                                        object_model::o_embedded_object::__const_ref(item.blobData()));
            } else if (kind == StorageClass::EMBEDDED_TUPLE && (PyTuple_Check(element) || PyList_Check(element))) {
                transformEmbeddedTuple(fixture, root, element, object_model::o_py_tuple::__const_ref(item.blobData()));
            } else if (kind == StorageClass::EMBEDDED_SET && PySet_Check(element)) {
                transformEmbeddedSet(fixture, root, element, object_model::o_py_set::__const_ref(item.blobData()));
            } else if (kind == StorageClass::EMBEDDED_DICT && PyDict_Check(element)) {
                transformEmbeddedDict(fixture, root, element, object_model::o_py_dict::__const_ref(item.blobData()));
            }
        }
    }

    void transformEmbeddedObject(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                 const object_model::o_embedded_object &layout)
    {
        if (!isPending(value)) {
            return;
        }
        // The class comes from the reference stored in the layout, resolved in the fixture that
        // holds it, not from the Python type.
        std::shared_ptr<object_model::Class> cls =
            object_model::getClassFactory(*fixture).getTypeByClassRef(layout.getClassRef()).m_class;
        transformMemoImmutableObjectToEmbedded(value, root, layout, std::move(cls));
    }

    void transformMemoImmutableObjectToEmbedded(PyObject *object, PyObject *root,
                                                const object_model::o_embedded_object &layout,
                                                std::shared_ptr<object_model::Class> cls)
    {
        // Making the shadow type can throw, so it comes before any change to the object.
        PyTypeObject *shadow = getEmbeddedMemoType(Py_TYPE(object));
        EmbeddedObjectRef ref(root, layout, std::move(cls));
        // The record is torn down and rebuilt in the same memory, so the cycle collector must not
        // visit the object meanwhile.
        if (PyObject_GC_IsTracked(object)) {
            PyObject_GC_UnTrack(object);
        }
        MemoImmutableRecord &memo = *reinterpret_cast<MemoImmutableRecord *>(object);
        // The initializer lives in the core object, so it has to be closed before destroy() ends
        // that object; only then can the ref be built in its place.
        memo.modifyExt().closeInitializer();
        memo.destroy();
        reinterpret_cast<EmbeddedMemoRecord *>(object)->makeNew(std::move(ref));
        PyTypeObject *pending_type = Py_TYPE(object);
        // An instance of a heap type owns a reference to its type. The new type's reference is
        // taken before the old one is given up, and the old type is read before it is overwritten.
        Py_INCREF(shadow);
        Py_SET_TYPE(object, shadow);
        Py_DECREF(pending_type);
        // Tracking resumes last, once record and type agree again.
        if (PyType_IS_GC(shadow)) {
            PyObject_GC_Track(object);
        }
    }

    void transformEmbeddedTuple(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                const object_model::o_tuple<false> &layout)
    {
        if (!PyTuple_Check(value) && !PyList_Check(value)) {
            return;
        }
        Py_ssize_t i = 0;
        const Py_ssize_t size = object_model::o_py_tuple::sequenceSize(value);
        // Stops at the shorter of the two: three stored items against two Python elements give two
        // pairs.
        for (auto item = layout.begin(); item != layout.end() && i < size; ++item, ++i) {
            transformItem(fixture, root, object_model::o_py_tuple::sequenceItem(value, i), *item);
        }
    }

    void transformEmbeddedSet(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                              const object_model::o_set &layout)
    {
        if (!PySet_Check(value)) {
            return;
        }
        Py_ssize_t position = 0;
        PyObject *element = nullptr;
        Py_hash_t hash = 0;
        // The layout's end is tested first, so the set's cursor moves only when there is a stored
        // item to pair with. The element is a borrowed reference.
        for (auto item = layout.begin(); item != layout.end() && _PySet_NextEntry(value, &position, &element, &hash);
             ++item) {
            transformItem(fixture, root, element, *item);
        }
    }

    void transformEmbeddedDict(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                               const object_model::o_dict &layout)
    {
        if (!PyDict_Check(value)) {
            return;
        }
        Py_ssize_t position = 0;
        PyObject *key = nullptr;
        PyObject *element = nullptr;
        // PyDict_Next lends its key and value and needs the dict's size to stay the same during
        // the walk; a switch alters the objects, not the dict's entries.
        for (auto pair = layout.begin(); pair != layout.end() && PyDict_Next(value, &position, &key, &element);
             ++pair) {
            transformItem(fixture, root, key, pair->key());
            transformItem(fixture, root, element, pair->value());
        }
    }

}
