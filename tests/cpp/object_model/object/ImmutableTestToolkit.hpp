// ImmutableTestToolkit: the member test toolkit with immutable memo objects, until memo types
// and embedded views exist: immutable memo objects are MemoStandIns (pending, stored, or views
// onto an object embedded in a record), and the embedded tuples, sets and dicts of a record read
// back as container views. A view holds a strong reference to its root (the stand-in of the
// record) and the offset of what it shows from the record's first byte, so it stays valid
// across commits. Scalars, strings and bytes unload as values.
// The stand-in parts are defined with MemoStandIns. Requires: the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>

#include <object_model/object/ObjectImmutableImpl.hpp>
#include <object_model/object/o_embedded_object.hpp>
#include <object_model/object/o_set.hpp>
#include <object_model/object/o_tuple.hpp>

#include "object_model/value/MemberTestToolkit.hpp"

namespace hvk::object_model::test
{

    struct ImmutableTestToolkit;
    using TestImmutable = ObjectImmutableImpl<ImmutableTestToolkit>;

    struct ImmutableTestToolkit : hvk::test::MemberTestToolkit
    {
        using MemoImmutableObject = TestImmutable;

        // Immutable memo objects: the stand-ins, views included.
        static bool isMemoImmutableObject(PyObject *object);
        static bool isMaterialized(PyObject *object);
        static TestImmutable &extractImmutableObject(PyObject *object);
        static std::optional<UniqueAddress> postInit(FixtureLock &lock, PyObject *object);
        static bool isNoCache(PyObject *) { return false; }
        static Class &getMemoType(PyObject *object);
        static ObjectSharedPtr unloadAnyObject(const swine_ptr<Fixture> &fixture, Address address,
                                               const ClassFactory &factory, std::uint16_t instance_id,
                                               AccessFlags access_mode);
        static ObjectSharedPtr unloadEmbeddedObject(const swine_ptr<Fixture> &fixture, Address address,
                                                    const ClassFactory &factory, std::uint16_t instance_id,
                                                    AccessFlags access_mode)
        {
            return unloadAnyObject(fixture, address, factory, instance_id, access_mode);
        }
        static bindings::TypeId getTypeId(PyObject *object)
        {
            return isMemoImmutableObject(object) ? bindings::TypeId::MEMO_IMMUTABLE_OBJECT
                                                 : MemberTestToolkit::getTypeId(object);
        }
        // A view of another prefix raises; one of this prefix is an embedded reference.
        static StorageClass getStorageClass(StorageClass storage_class, const swine_ptr<Fixture> &fixture,
                                            PyObject *object);

        // Embedded views.
        static bool isEmbeddedMemo(PyObject *object);
        static swine_ptr<Fixture> getEmbeddedMemoFixture(PyObject *object);
        static UniqueAddress getEmbeddedMemoUniqueAddress(PyObject *object);
        static void incEmbeddedMemoRef(PyObject *object, bool tag);
        static ObjectSharedPtr makeEmbeddedMemoObject(PyObject *root, const o_embedded_object &object,
                                                      const std::shared_ptr<Class> &, const TypeObjectSharedPtr &)
        {
            return makeView(root, &object);
        }
        static ObjectSharedPtr makeEmbeddedObject(PyObject *root, const o_embedded_object &object,
                                                  const std::shared_ptr<Class> &)
        {
            return makeView(root, &object);
        }
        // The language object of a stored item. InternalException "Embedded object retrieval
        // requires an initialized root language object" for a view without a root.
        static ObjectSharedPtr unloadEmbeddedInstance(const swine_ptr<Fixture> &fixture, PyObject *root,
                                                      const o_tuple_item &item);
        static void transformEmbeddedObject(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                            const o_embedded_object &stored);
        static void transformEmbeddedTuple(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                           const o_tuple<false> &stored);
        static void transformEmbeddedDict(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                          const o_dict &stored);
        // Set elements are stored in hash order: their pending objects stay as they are.
        static void transformEmbeddedSet(const swine_ptr<Fixture> &, PyObject *, PyObject *, const o_set &) {}

        // A view of the layout at that place of the root's record.
        static ObjectSharedPtr makeView(PyObject *root, const void *at);

        // While set, transforming a pending object raises InputException "Transform refused" (the
        // tests of a write that fails after the record exists).
        static inline bool s_refuse_transforms = false;
    };

}
