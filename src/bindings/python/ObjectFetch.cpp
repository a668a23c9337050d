/*
 * Turns an id text or a memo type from Python into a stored object, or into a yes or no on whether
 * it is there. The PyAPI functions unpack the arguments and run a body through runLocked; fetch
 * and exists share one parser, then split by whether the identifier is a str or a type. An id
 * leads to its prefix and, by storage class, to a class or a memo object; a type leads to a prefix
 * by name and to the singleton there. The check for interned objects stands apart: it reads the
 * stored record directly and makes no Python object.
 */
#include <bindings/python/ObjectFetch.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <bindings/python/DataFilter.hpp>
#include <bindings/python/Memo.hpp>
#include <bindings/python/MemoTypeDecoration.hpp>
#include <bindings/python/PermissionException.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/types/PyClassObject.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/ObjectModel.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/object/ContentIndex.hpp>
#include <object_model/object/InternContent.hpp>
#include <object_model/value/ObjectId.hpp>
#include <object_model/value/StorageClassMapper.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    using object_model::Class;
    using object_model::ClassFactory;
    using object_model::ObjectId;
    using object_model::StorageClass;

    namespace
    {
        using MutableCore = object_model::Object<PyToolkit>;
        using ImmutableCore = object_model::ObjectImmutableImpl<PyToolkit>;

        Workspace &workspace() { return PyToolkit::m_py_workspace.getWorkspace(); }

        const ClassFactory &classFactoryOf(Fixture &fixture) { return object_model::getClassFactory(fixture); }

        // A null stays null, so an expected type that was left out goes through the cast as no
        // type.
        PyTypeObject *asType(PyObject *object) { return reinterpret_cast<PyTypeObject *>(object); }

        // Shared by the absent and the hidden cases, so that both give the same text. When called
        // from a catch block, the new InputException takes the place of the PermissionException
        // being handled.
        [[noreturn]] void missing() { THROWF_COLD(InputException, "Invalid UUID or object has been deleted"); }

        // References of both widths name their target the same way.
        StorageClass folded(StorageClass storage_class)
        {
            // The result serves the comparison alone; the callers' switches still see the id's own
            // storage class. An id with EMBEDDED_OBJECT_REF therefore passes the type check as
            // OBJECT_REF and then ends in the default branch of fetchObject or isExistingObject.
            switch (storage_class) {
            case StorageClass::EMBEDDED_OBJECT_REF: return StorageClass::OBJECT_REF;
            case StorageClass::OBJECT_LONG_WEAK_REF: return StorageClass::OBJECT_WEAK_REF;
            default: return storage_class;
            }
        }

        // Whether the id may name an instance of the type (any type for none); InputException
        // "Type unsupported by halvek: " + name for a type without a TypeId.
        bool checkObjectIdType(const ObjectId &id, PyTypeObject *type)
        {
            if (!type) {
                return true;
            }
            // This compares kinds of storage, not classes, and needs nothing from the prefix.
            // Whether the object is of the wanted class is settled later, once it has been
            // unloaded.
            const bindings::TypeId type_id = PyToolkit::getTypeManager().getTypeId(type);
            return object_model::StorageClassMapper::instance().getPreStorageClass(type_id, false) ==
                   folded(id.m_storage_class);
        }

        // The data filter's word on a memo object about to be handed out.
        void authorizeFetched(const swine_ptr<Fixture> &fixture, PyObject *object)
        {
            // The object has to be unloaded first, as both its class and its address are read from
            // it. A refusal arrives as PermissionException, which fetchObject turns into a missing
            // object and isExistingObject into false.
            authorizeDataFilterFetch(fixture, PyToolkit::getMemoType(object), PyToolkit::getMemoUniqueAddress(object));
        }

        // The memo object at the unique address: of any class for no type (or the memo base),
        // else of the type's class or one derived from it.
        shared_py_object fetchMemoObject(const swine_ptr<Fixture> &fixture, const ClassFactory &factory,
                                         UniqueAddress address, PyTypeObject *type)
        {
            // Without a class to compare against, the object is handed out as soon as the filter
            // lets it pass.
            if (!type || PyToolkit::getTypeManager().isMemoBase(type)) {
                shared_py_object object = PyToolkit::unloadAnyObject(fixture, address.getAddress(), factory, type,
                                                                     address.getInstanceId(), AccessFlags());
                authorizeFetched(fixture, object.get());
                return object;
            }
            // a class the prefix lacks is not made there: no object can be of it
            const std::shared_ptr<Class> wanted = factory.tryGetExistingType(type);
            if (!wanted) {
                THROWF(InputException) << "Object type mismatch";
            }
            // A class marked as no-cache has to be unloaded with the matching flag. The branch
            // above has no class to ask at this point and uses the default flags.
            const AccessFlags access = wanted->isNoCache() ? AccessFlags(AccessOptions::no_cache) : AccessFlags();
            // The wanted type is not passed on here (nullptr), because the object may be of a
            // derived class; the base class check below decides on what came back.
            shared_py_object object = PyToolkit::unloadAnyObject(fixture, address.getAddress(), factory, nullptr,
                                                                 address.getInstanceId(), access);
            // The filter is asked before the class is compared. In the other order a hidden object
            // of the wrong class would answer "Object type mismatch" and so reveal that it exists.
            authorizeFetched(fixture, object.get());
            if (!PyToolkit::getMemoType(object.get()).isBaseClass(*wanted)) {
                THROWF(InputException) << "Object type mismatch";
            }
            return object;
        }

        // Checks run from cheap to costly: the id's kind against the type first, then the storage
        // class, then the unload. The InputException of a class mismatch leaves the try block
        // untouched, since PermissionException alone is caught there.
        shared_py_object fetchObject(const swine_ptr<Fixture> &fixture, const ObjectId &id, PyTypeObject *type)
        {
            if (!checkObjectIdType(id, type)) {
                THROWF(InputException) << "Object ID type mismatch";
            }
            const ClassFactory &factory = classFactoryOf(*fixture);
            switch (id.m_storage_class) {
            case StorageClass::HVK_CLASS: return makeClass(factory.getTypeByAddr(id.m_address.getAddress()).m_class);
            case StorageClass::OBJECT_REF:
                try {
                    return fetchMemoObject(fixture, factory, id.m_address, type);
                } catch (const PermissionException &) {
                    // a hidden object looks exactly like a missing one
                    missing();
                }
            default: THROWF_COLD(InputException, "Invalid object ID");
            }
        }

        // The object fetch unloads at the unique address (the view of an embedded object at an
        // address inside its root's record), null where fetch finds none.
        shared_py_object tryUnloadFetched(const swine_ptr<Fixture> &fixture, const ClassFactory &factory,
                                          UniqueAddress address)
        {
            // Just these two exceptions mean that nothing is there. Others pass through, so a
            // failure of another sort is not reported as a missing object.
            try {
                return PyToolkit::unloadAnyObject(fixture, address.getAddress(), factory, address.getInstanceId(),
                                                  AccessFlags());
            } catch (const InputException &) {
                // no object there, or none of the instance id
                return {};
            } catch (const BadAddressException &) {
                // no embedded object at the offset
                return {};
            }
        }

        // Follows the steps of fetchObject with false in place of its exceptions, except that a
        // type without a TypeId still raises from checkObjectIdType.
        bool isExistingObject(const swine_ptr<Fixture> &fixture, const ObjectId &id, PyTypeObject *type)
        {
            if (!checkObjectIdType(id, type)) {
                return false;
            }
            const ClassFactory &factory = classFactoryOf(*fixture);
            switch (id.m_storage_class) {
            case StorageClass::HVK_CLASS: return factory.tryGetTypeByAddr(id.m_address.getAddress()).m_class != nullptr;
            case StorageClass::OBJECT_REF: {
                // The object is really unloaded, not just looked up by address, because the filter
                // and the class comparison below both need it.
                const shared_py_object object = tryUnloadFetched(fixture, factory, id.m_address);
                if (!object) {
                    return false;
                }
                try {
                    authorizeFetched(fixture, object.get());
                } catch (const PermissionException &) {
                    // what fetch hides does not exist either
                    return false;
                }
                if (!type) {
                    return true;
                }
                // the very class: an object of a derived one does not count
                const std::shared_ptr<Class> wanted = factory.tryGetExistingType(type);
                // Equality here against isBaseClass in fetchMemoObject: for a stored object of
                // class B derived from A, a fetch with A returns it, while exists with A gives
                // false. A class the prefix lacks gives a null and so false as well.
                return wanted && PyToolkit::getMemoType(object.get()) == *wanted;
            }
            default: return false;
            }
        }

        // The id's prefix: the open fixture, else the prefix the workspace knows by the UUID
        // opened read-only, brought up to what other processes committed.
        swine_ptr<Fixture> getIdFixture(Snapshot &snapshot, const ObjectId &id)
        {
            swine_ptr<Fixture> fixture = snapshot.getFixture(id.m_fixture_uuid, AccessType::READ_ONLY);
            fixture->refreshIfUpdated();
            return fixture;
        }

        // The prefix a singleton is looked for in: the one named, else the type's scope
        // prefix; an invalid name stands for the current prefix.
        PrefixName singletonPrefix(PyTypeObject *type, const char *prefix)
        {
            // Requires a memo type when no prefix is named, since the decoration is read from the
            // type. The callers check the type before they come here.
            return prefix ? PrefixName(prefix) : MemoTypeDecoration::get(type).getPrefixName();
        }

        // Only what the snapshot has open is looked in (a view opens its prefixes read-only).
        swine_ptr<Fixture> tryGetSingletonFixture(Snapshot &snapshot, const PrefixName &name)
        {
            // The prefix is asked for with the access the snapshot already has, so the lookup
            // demands no more than that. The id 0 selects the current prefix.
            return name.isValid() ? snapshot.tryGetFixture(name, snapshot.tryGetAccessType())
                                  : snapshot.tryGetFixture(0, snapshot.tryGetAccessType());
        }

        // A new Python instance over the stored singleton, past the language cache.
        shared_py_object fetchSingletonObject(Snapshot &snapshot, PyTypeObject *type, const char *prefix)
        {
            // Has to come before singletonPrefix, which reads the memo decoration of the type.
            if (!PyMemoType_Check<MemoRecord>(type)) {
                THROWF(InternalException) << "Memo type expected for: " << type->tp_name;
            }
            const PrefixName name = singletonPrefix(type, prefix);
            const swine_ptr<Fixture> fixture = tryGetSingletonFixture(snapshot, name);
            if (!fixture) {
                THROWF(InputException) << "Prefix: " << name << " not found";
            }
            // Throws when the prefix has no class for the type; isExistingSingleton uses the try
            // form instead and answers false.
            const std::shared_ptr<Class> cls = classFactoryOf(*fixture).getExistingType(type);
            if (!cls->isSingleton()) {
                THROWF(InputException) << "Not a halvek singleton type";
            }
            // Checked before the singleton's id is read for the filter below, as there is no
            // address to ask about until an instance is stored.
            if (!cls->isExistingSingleton()) {
                THROWF(InputException) << "Singleton instance does not exist";
            }
            // The filter gets the class and the stored address, so it can refuse before a Python
            // instance is made.
            try {
                authorizeDataFilterFetch(fixture, *cls, cls->getSingletonObjectId().m_address);
            } catch (const PermissionException &) {
                missing();
            }
            // The stub is a bare instance of the type without a core; makeBy below fills it. A
            // null is handed on as it is.
            shared_py_object object(MemoObjectStub_new(type));
            if (!object) {
                return object;
            }
            // unloadSingleton builds the core in the memory that makeBy supplies inside the new
            // instance. When it reports failure the stub is released by its holder and the caller
            // sees a missing object.
            if (!reinterpret_cast<MemoRecord *>(object.get())->makeBy([&](void *memory) {
                    return cls->unloadSingleton<MutableCore>(memory);
                })) {
                missing();
            }
            return object;
        }

        // Takes the same path as fetchSingletonObject up to the class, but a type that is no memo
        // type, a prefix that is not open and an unknown class give false instead of an exception.
        bool isExistingSingleton(Snapshot &snapshot, PyTypeObject *type, const char *prefix)
        {
            if (!PyMemoType_Check<MemoRecord>(type)) {
                return false;
            }
            const swine_ptr<Fixture> fixture = tryGetSingletonFixture(snapshot, singletonPrefix(type, prefix));
            if (!fixture) {
                return false;
            }
            const std::shared_ptr<Class> cls = classFactoryOf(*fixture).tryGetExistingType(type);
            return cls && cls->isExistingSingleton();
        }

        // find_singleton's prefix: the open one, else an existing file opened read-write; none
        // when there is no file, and none is made.
        swine_ptr<Fixture> tryOpenExisting(const PrefixName &name)
        {
            Workspace &open = workspace();
            if (swine_ptr<Fixture> fixture = open.tryFindFixture(name)) {
                return fixture;
            }
            // The catalog is asked before getFixture, so the read-write open below is reached just
            // for a prefix that already has a file.
            if (!open.getPrefixCatalog().exists(name)) {
                return {};
            }
            return open.getFixture(name, AccessType::READ_WRITE);
        }

        // Works on the head workspace, not on a snapshot, and reports absence as None, where fetch
        // raises.
        shared_py_object tryFindSingleton(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"type", "prefix", nullptr};
            PyObject *type = nullptr;
            const char *prefix = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|s", const_cast<char **>(keywords), &type, &prefix) ||
                !PyType_Check(type)) {
                // A failed parse leaves a Python error set. It is cleared so that the
                // InputException is the one error reported.
                PyErr_Clear();
                THROWF(InputException) << "Invalid argument type";
            }
            // Also guards singletonPrefix, which reads the memo decoration when no prefix is
            // given.
            if (!PyMemoType_IsSingleton(asType(type))) {
                THROWF(InputException) << "Type is not a singleton: " << asType(type)->tp_name;
            }
            const PrefixName name = singletonPrefix(asType(type), prefix);
            const swine_ptr<Fixture> fixture = name.isValid() ? tryOpenExisting(name) : workspace().getCurrentFixture();
            if (!fixture) {
                return shared_py_object::fromBorrowed(Py_None);
            }
            // Comes before the lookup, so that a singleton committed by another process is found.
            fixture->refreshIfUpdated();
            shared_py_object singleton = tryMemoObject_open_singleton(asType(type), fixture);
            // A null has two meanings: with no Python error set there is no singleton and the
            // answer is None; with one set the null goes back so that the error is raised.
            if (!singleton && !PyErr_Occurred()) {
                return shared_py_object::fromBorrowed(Py_None);
            }
            return singleton;
        }

        // Text that is no id, an id of another storage class and a prefix that cannot be had give
        // false. A type argument that is not a memo type is a caller's mistake and raises.
        bool tryCheckInterned(const char *text, PyObject *type)
        {
            ObjectId id;
            try {
                id = ObjectId::tryFromBase32(text);
            } catch (const InputException &) {
                return false;
            }
            // Both forms of failure have to be handled: tryFromBase32 can throw, and it can also
            // return an empty id.
            if (!id || id.m_storage_class != StorageClass::OBJECT_REF) {
                return false;
            }
            const swine_ptr<Fixture> fixture = workspace().tryGetFixture(id.m_fixture_uuid);
            if (!fixture) {
                return false;
            }
            const ClassFactory &factory = classFactoryOf(*fixture);
            // None counts as no type here, unlike in fetch and exists, where tryOrderFetchArgs
            // rejects it.
            if (!type || type == Py_None) {
                return checkInternedAddress(fixture, factory, id.m_address, nullptr);
            }
            if (!PyType_Check(type) || !PyAnyMemoType_Check(asType(type))) {
                THROWF(InputException) << "type must be a halvek memo type";
            }
            const std::shared_ptr<Class> cls = factory.tryGetExistingType(asType(type));
            if (!cls || !cls->isIntern() || !cls->hasContentIndex()) {
                return false;
            }
            return checkInternedAddress(fixture, factory, id.m_address, cls);
        }
    }

    // Finds the record that holds the address, picks the object at that address within it, and
    // asks the content index of the object's own class for the pair of content hash and address.
    // Equal content is thus not enough: the index has to hold this very address.
    bool checkInternedAddress(const swine_ptr<Fixture> &fixture, const ClassFactory &factory, UniqueAddress address,
                              const std::shared_ptr<Class> &cls)
    {
        try {
            // An embedded object has no allocation of its own, so the search gives the start of
            // the record around it. For a record starting at 4096 and the address 4144 the offset
            // below is 48; for a top-level object it is 0.
            const Address start = fixture->findAllocation(address.getAddress(), ImmutableCore::c_object_realm).first;
            // The root is unloaded with the instance id taken from the given address, so an
            // embedded object's address has to carry the id of its root.
            const std::optional<ImmutableCore::handle_type> record =
                ImmutableCore::tryUnloadStem(fixture, start, address.getInstanceId());
            if (!record || !(*record)->base().isImmutable()) {
                return false;
            }
            const std::uint64_t offset = address.getAddress() - start;
            // This has to precede the cast below: the offset index lists where embedded objects
            // begin, and at another offset the bytes would be read as an object that is not there.
            if (offset != 0 && !(*record)->getOffsetIndex().contains(offset)) {
                return false;
            }
            // Both branches refer into the record's own memory, so the reference is good as long
            // as record is held.
            const object_model::o_embedded_object &object =
                offset == 0 ? (*record)->getObject()
                            : object_model::o_embedded_object::__const_ref(
                                  reinterpret_cast<const std::uint8_t *>(&**record) + offset);
            // The class comes from the object itself, not from cls, so an embedded object is
            // judged by its own class and not by its root's.
            const std::shared_ptr<Class> stored = factory.getTypeByClassRef(object.getClassRef()).m_class;
            if (cls && cls->getAddress() != stored->getAddress()) {
                return false;
            }
            // The order matters: the content index is touched after hasContentIndex has confirmed
            // it. The hash is computed afresh from the stored content.
            return stored->isIntern() && stored->hasContentIndex() &&
                   stored->getContentIndex().contains(object_model::intern_hash(fixture, object), address);
        } catch (const AbstractException &) {
            // An exception thrown by one of the lookups above counts as a plain no.
            return false;
        }
    }

    // The results are borrowed from args and kwargs and stay good while the caller holds those.
    bool tryParseFetchArgs(PyObject *args, PyObject *kwargs, PyObject *&identifier, PyObject *&expected_type,
                           const char *&prefix, const char *const *keywords)
    {
        // The parser leaves the variable of an omitted optional argument as it was, so a null set
        // here is what marks it as not given.
        identifier = nullptr;
        expected_type = nullptr;
        prefix = nullptr;
        return PyArg_ParseTupleAndKeywords(args, kwargs, "O|Os", const_cast<char **>(keywords), &identifier,
                                           &expected_type, &prefix) &&
               tryOrderFetchArgs(identifier, expected_type);
    }

    bool tryOrderFetchArgs(PyObject *&identifier, PyObject *&expected_type)
    {
        // With a type first and a str second, the str is taken as the id. The call fetch(T, "x")
        // therefore looks for the id "x" with the expected type T; to name a prefix for the
        // singleton T, prefix has to be given by keyword or as the third argument.
        if (expected_type && PyType_Check(identifier) && PyUnicode_Check(expected_type)) {
            std::swap(identifier, expected_type);
        }
        // None is not a type either, so passing it as the expected type fails here; the argument
        // has to be left out instead.
        if (expected_type && !PyType_Check(expected_type)) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type: type");
            return false;
        }
        return true;
    }

    // A null return means that a Python error is already set; other failures are thrown. Requires
    // expected_type to be null or a type, as tryOrderFetchArgs ensures, because it is cast without
    // a check.
    shared_py_object tryFetchFrom(Snapshot &snapshot, PyObject *identifier, PyObject *expected_type, const char *prefix)
    {
        if (PyUnicode_Check(identifier)) {
            // The text belongs to the str object and must not be freed.
            const char *text = PyUnicode_AsUTF8(identifier);
            if (!text) {
                return {};
            }
            const ObjectId id = ObjectId::fromBase32(text);
            return fetchObject(getIdFixture(snapshot, id), id, asType(expected_type));
        }
        if (!PyType_Check(identifier)) {
            THROWF(InputException) << "Invalid argument type";
        }
        if (expected_type) {
            // The result is 1 for a subclass, 0 for none and -1 when the check itself raised, so
            // the negative case has to be told apart before the mismatch is reported.
            const int derived = PyObject_IsSubclass(identifier, expected_type);
            if (derived < 0) {
                return {};
            }
            if (!derived) {
                THROWF(InputException) << "Type mismatch";
            }
        }
        return fetchSingletonObject(snapshot, asType(identifier), prefix);
    }

    bool tryExistsIn(Snapshot &snapshot, PyObject *identifier, PyObject *expected_type, const char *prefix)
    {
        if (PyUnicode_Check(identifier)) {
            const char *text = PyUnicode_AsUTF8(identifier);
            if (!text) {
                // a text that is not even UTF-8 names nothing
                PyErr_Clear();
                return false;
            }
            // Declared outside the try so that it outlives it. An empty id is tested separately
            // below, since bad text does not have to throw.
            ObjectId id;
            try {
                id = ObjectId::tryFromBase32(text);
            } catch (const InputException &) {
                // a cut id text
                return false;
            }
            if (!id) {
                return false;
            }
            return isExistingObject(getIdFixture(snapshot, id), id, asType(expected_type));
        }
        if (!PyType_Check(identifier)) {
            THROWF(InputException) << "Invalid argument type";
        }
        if (expected_type) {
            const int derived = PyObject_IsSubclass(identifier, expected_type);
            if (derived <= 0) {
                return false;
            }
        }
        return isExistingSingleton(snapshot, asType(identifier), prefix);
    }

    namespace
    {
        // The body under the API lock with the parsed arguments of fetch or exists.
        template <typename Body> PyObject *withFetchArgs(PyObject *args, PyObject *kwargs, Body &&body)
        {
            PyObject *identifier = nullptr;
            PyObject *expected_type = nullptr;
            const char *prefix = nullptr;
            if (!tryParseFetchArgs(args, kwargs, identifier, expected_type, prefix)) {
                return nullptr;
            }
            // The head workspace is passed as the Snapshot, which lets the same bodies serve other
            // snapshots. Capturing by reference is enough, as the body runs before this returns.
            return runLocked([&] { return body(workspace(), identifier, expected_type, prefix); });
        }
    }

    PyObject *PyAPI_fetch(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return withFetchArgs(args, kwargs, tryFetchFrom);
    }

    PyObject *PyAPI_exists(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return withFetchArgs(args, kwargs, [](Snapshot &snapshot, PyObject *identifier, PyObject *expected_type,
                                              const char *prefix) {
            return PyBool_fromBool(tryExistsIn(snapshot, identifier, expected_type, prefix));
        });
    }

    PyObject *PyAPI_findSingleton(PyObject *, PyObject *args, PyObject *kwargs)
    {
        // The arguments are parsed inside the locked body because tryFindSingleton reports bad
        // ones by throwing, and a C++ exception must not cross into the interpreter.
        return runLocked([args, kwargs] { return tryFindSingleton(args, kwargs); });
    }

    PyObject *PyAPI_checkInterned(PyObject *, PyObject *args)
    {
        const char *text = nullptr;
        PyObject *type = nullptr;
        if (!PyArg_ParseTuple(args, "s|O", &text, &type)) {
            // Replaces the parser's own message with one text for a wrong count and a wrong kind
            // of argument alike.
            PyErr_SetString(PyExc_TypeError, "Invalid argument type");
            return nullptr;
        }
        return runLocked([text, type] { return PyBool_fromBool(tryCheckInterned(text, type)); });
    }

}
