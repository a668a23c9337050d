/*
 * Connects stored collections with their Python records in both directions. Unloading turns an
 * address into a Python object, preferring the one in the fixture's language cache and otherwise
 * making a new record around the stored core. Releasing goes the other way: it finds the kind from
 * the object's exact type, releases the core and destroys it within its record. The per-kind
 * record and type come from CollectionKind, so the same template code serves every kind listed
 * here.
 */
#include <bindings/python/collections/PyCollection.hpp>

namespace hvk::python
{

    namespace
    {
        // A record that holds no core is left alone, so an object made by calling its type
        // directly can be released without error. CoreT must match the object's real type, as the
        // cast is not checked.
        template <typename CoreT> void releaseIn(PyObject *object)
        {
            auto &record = *reinterpret_cast<typename CollectionKind<CoreT>::Record *>(object);
            if (!record.hasExt()) {
                return;
            }
            try {
                record.modifyExt().release();
            } catch (...) {
                // The core is destroyed even when its release throws, so that the record isn't
                // left holding it; the exception then goes on to the caller.
                record.destroy();
                throw;
            }
            record.destroy();
        }
    }

    void throwInaccessible() { THROWF_COLD(InternalException, "Object instance inaccessible"); }

    shared_py_object ListDefaultObject_new() { return allocateStatic(ListObjectType); }
    shared_py_object TupleDefaultObject_new() { return allocateStatic(TupleObjectType); }
    shared_py_object ByteArrayDefaultObject_new() { return allocateStatic(ByteArrayObjectType); }
    shared_py_object SetDefaultObject_new() { return allocateStatic(SetObjectType); }
    shared_py_object WeakSetDefaultObject_new() { return allocateStatic(WeakSetObjectType); }

    // Returns the object already cached for the address when there is one, which keeps the
    // identity of a collection read twice.
    template <typename CollectionT>
    shared_py_object PyToolkit::unloadStoredCollection(const swine_ptr<Fixture> &fixture, Address address,
                                                       AccessFlags access)
    {
        using Kind = CollectionKind<CollectionT>;
        LangCacheView &cache = fixture->getLangCacheView();
        shared_py_object cached(cache.get(address));
        if (cached) {
            decExtRef(cached.get());
            // The cache is keyed by address alone, so the type is compared before the object is
            // returned as this kind.
            if (Py_TYPE(cached.get()) == &Kind::type()) {
                return cached;
            }
        }
        shared_py_object object = newCollectionObject<CollectionT>(fixture, address, access);
        // With no_cache the new object is not entered, so a later unload of the address will not
        // find it through this call.
        if (!access[AccessOptions::no_cache]) {
            cache.add(address, object.get());
        }
        return object;
    }

    // The template's body is visible only in this source file, so each kind used elsewhere must be
    // instantiated here. A new kind needs a line here, a CollectionKind specialisation and a
    // branch in releaseCollection.
    template shared_py_object PyToolkit::unloadStoredCollection<PyToolkit::List>(const swine_ptr<Fixture> &, Address,
                                                                                 AccessFlags);
    template shared_py_object PyToolkit::unloadStoredCollection<PyToolkit::Tuple>(const swine_ptr<Fixture> &, Address,
                                                                                  AccessFlags);
    template shared_py_object PyToolkit::unloadStoredCollection<PyToolkit::ByteArray>(const swine_ptr<Fixture> &,
                                                                                      Address, AccessFlags);
    template shared_py_object PyToolkit::unloadStoredCollection<PyToolkit::Dict>(const swine_ptr<Fixture> &, Address,
                                                                                 AccessFlags);
    template shared_py_object PyToolkit::unloadStoredCollection<PyToolkit::Set>(const swine_ptr<Fixture> &, Address,
                                                                                AccessFlags);
    template shared_py_object PyToolkit::unloadStoredCollection<PyToolkit::WeakSet>(const swine_ptr<Fixture> &,
                                                                                    Address, AccessFlags);
    template shared_py_object PyToolkit::unloadStoredCollection<PyToolkit::Index>(const swine_ptr<Fixture> &, Address,
                                                                                  AccessFlags);

    // Compares exact types, because releaseIn casts to the record of the chosen kind. An object of
    // another type, a subclass included, ends in the exception and is not touched.
    void PyToolkit::releaseCollection(PyObject *object)
    {
        PyTypeObject *type = Py_TYPE(object);
        if (type == &ListObjectType) {
            releaseIn<List>(object);
        } else if (type == &TupleObjectType) {
            releaseIn<Tuple>(object);
        } else if (type == &ByteArrayObjectType) {
            releaseIn<ByteArray>(object);
        } else if (type == &DictObjectType) {
            releaseIn<Dict>(object);
        } else if (type == &SetObjectType) {
            releaseIn<Set>(object);
        } else if (type == &WeakSetObjectType) {
            releaseIn<WeakSet>(object);
        } else if (type == &IndexObjectType) {
            releaseIn<Index>(object);
        } else {
            THROWF_COLD(InternalException, "Not a stored collection: ", type->tp_name);
        }
    }

}
