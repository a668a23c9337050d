// GIL_Lock and PyToolkit: the interpreter services the core calls: its global lock, whether
// it is still usable, the process-wide API mutex, typed reads of configuration dictionaries
// and the memo decoration of a type. PyToolkit has only static members; its functions are
// callable from any thread (the decoration reads with the global lock held).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/utils/SafeRMutex.hpp>

namespace hvk
{
    class Fixture;
    class FixtureLock;
    class LangCacheView;
}

namespace hvk::pools
{
    class RC_LimitedStringPool;
}

namespace hvk::object_model
{
    class Class;
    class ClassFactory;
    class CompositeTagDef;
    class EnumTypeDef;
    class EnumValue;
    class EnumValueRepr;
    class ObjectAnyImpl;
    class Index;
    template <typename LangToolkitT> class Object;
    template <typename LangToolkitT> class ObjectImmutableImpl;
    template <typename LangToolkitT> class List;
    template <typename LangToolkitT> class Tuple;
    template <typename LangToolkitT> class ByteArray;
    template <typename LangToolkit> class Dict;
    template <typename LangToolkit> class Set;
    template <typename LangToolkit> class WeakSet;
    enum class StorageClass : std::uint8_t;
    struct FieldDef;
    class TagDef;
    class TagSet;
    class ObjectIterable;
    class o_tuple_item;
    class o_embedded_object;
    template <bool compact> class o_tuple;
    class o_set;
    class o_dict;
    class Index;
    template <typename LangToolkitT> class Object;
    template <typename LangToolkitT> class ObjectImmutableImpl;
    template <typename LangToolkitT> class List;
    template <typename LangToolkitT> class Tuple;
    template <typename LangToolkitT> class Dict;
    template <typename LangToolkitT> class Set;
    template <typename LangToolkitT> class WeakSet;
    template <typename LangToolkitT> class ByteArray;
}

namespace hvk::bindings
{
    enum class TypeId : std::uint16_t;
}

namespace hvk::python
{

    class PyToolkit;
    template <typename T, bool ExtRef> class basic_shared_py_object;
    using shared_py_object = basic_shared_py_object<PyObject *, false>;

    // ObjectHooks: what the core asks of memo objects and of the module's tag-kind objects
    // (enum values and reprs, field definitions, classes, tags, queries), answered by whoever provides
    // those Python objects (their types install a table; tests install test objects). Each
    // entry takes the Python object; the extractors return what the object holds, valid while
    // it lives, or null when it is not of that kind. A null entry stands for objects that do
    // not exist yet: the PyToolkit call raises InputException "Expected a memo object" (the
    // extractors: "Expected an EnumValue object", "Expected an EnumValueRepr object",
    // "Expected a FieldDef object", "Expected a Class object", "Expected a Tag object",
    // "Expected a TagSet object", "Expected a CompositeTag object", "Expected an ObjectIterable
    // object"); without m_is_embedded no object is an embedded view.
    struct ObjectHooks
    {
        bool (*m_has_instance)(PyObject *) = nullptr;
        UniqueAddress (*m_unique_address)(PyObject *) = nullptr;
        std::uint64_t (*m_fixture_uuid)(PyObject *) = nullptr;
        bool (*m_is_dead)(PyObject *) = nullptr;
        bool (*m_is_dropped)(PyObject *) = nullptr;
        bool (*m_has_any_refs)(PyObject *) = nullptr;
        void (*m_inc_ref)(bool tag, PyObject *) = nullptr;
        // True when no reference is left.
        bool (*m_dec_ref)(bool tag, PyObject *) = nullptr;
        object_model::Class *(*m_memo_type)(PyObject *) = nullptr;
        // The handle of an immutable memo object (pending or stored), null for other objects.
        object_model::ObjectAnyImpl *(*m_immutable_object)(PyObject *) = nullptr;
        // The memo object's fixture (empty once it is gone).
        swine_ptr<Fixture> (*m_fixture)(PyObject *) = nullptr;
        bool (*m_is_embedded)(PyObject *) = nullptr;
        bool (*m_has_tag_refs)(PyObject *) = nullptr;
        const object_model::EnumValue *(*m_enum_value)(PyObject *) = nullptr;
        const object_model::EnumValueRepr *(*m_enum_value_repr)(PyObject *) = nullptr;
        const object_model::FieldDef *(*m_field_def)(PyObject *) = nullptr;
        object_model::Class *(*m_class)(PyObject *) = nullptr;
        object_model::TagDef *(*m_tag)(PyObject *) = nullptr;
        const object_model::TagSet *(*m_tag_set)(PyObject *) = nullptr;
        const object_model::CompositeTagDef *(*m_composite_tag)(PyObject *) = nullptr;
        // The query a query object holds.
        const object_model::ObjectIterable *(*m_object_iterable)(PyObject *) = nullptr;
        // Writes a pending memo object: the unique address of an equal stored object an
        // interning class found instead, else none.
        std::optional<UniqueAddress> (*m_post_init)(FixtureLock &, PyObject *) = nullptr;
    };

    // Holds the interpreter's global lock for its lifetime, taken re-entrantly, so a thread
    // that already holds it may make another. Destroyed on the thread that made it, nested
    // ones in reverse order of making.
    // Requires: the interpreter is initialised.
    class GIL_Lock
    {
    public:
        GIL_Lock() noexcept;
        ~GIL_Lock();
        GIL_Lock(const GIL_Lock &) = delete;
        GIL_Lock &operator=(const GIL_Lock &) = delete;

    private:
        PyGILState_STATE m_state;
    };

    // Lets the interpreter's global lock go for its lifetime and takes it back at the end, so
    // that other Python threads run while the caller waits outside Python.
    // Requires: the calling thread holds the global lock; destroyed on that thread.
    class WithGIL_Unlocked
    {
    public:
        WithGIL_Unlocked() noexcept : m_state(PyEval_SaveThread()) {}
        ~WithGIL_Unlocked() { PyEval_RestoreThread(m_state); }
        WithGIL_Unlocked(const WithGIL_Unlocked &) = delete;
        WithGIL_Unlocked &operator=(const WithGIL_Unlocked &) = delete;

    private:
        PyThreadState *const m_state;
    };

    class PyTypeManager;
    class PyWorkspace;

    // Raise and lower the count of a memo object's references that the store itself holds (the
    // language cache's, for one). No effect on other objects, nor on a memo object that has no
    // core object yet. Requires: the global lock.
    void incExtRef(PyObject *object) noexcept;
    void decExtRef(PyObject *object) noexcept;

    template <typename T, bool ExtRef> class basic_shared_py_object;

    class PyToolkit
    {
    public:
        // What the object model is built with.
        using ObjectPtr = PyObject *;
        using ObjectSharedPtr = basic_shared_py_object<PyObject *, false>;
        using TypeObjectPtr = PyTypeObject *;
        using MemoObject = object_model::Object<PyToolkit>;
        using MemoImmutableObject = object_model::ObjectImmutableImpl<PyToolkit>;
        using List = object_model::List<PyToolkit>;
        using Tuple = object_model::Tuple<PyToolkit>;
        using Dict = object_model::Dict<PyToolkit>;
        using Set = object_model::Set<PyToolkit>;
        using WeakSet = object_model::WeakSet<PyToolkit>;
        using ByteArray = object_model::ByteArray<PyToolkit>;
        using Index = object_model::Index;

        // The global lock taken, or empty when the interpreter is not initialised.
        static std::unique_ptr<GIL_Lock> ensureLocked();
        // True while the interpreter is initialised and not finalising.
        static bool isValid() noexcept;
        // Raises the Python exception type with the number as its argument.
        // Requires: the global lock.
        static void setError(PyObject *type, std::uint64_t value) noexcept;

        // The value of a dictionary's entry: none when the key is absent (or the dictionary is
        // null). InputException "Invalid type of object. Dictionary expected" for another object
        // than a dict; for a value of another type "Invalid type of: " + key + ". Integer
        // expected but got: " + the value's type name, ". Boolean expected" (an int is no bool),
        // ". String expected"; "Invalid value of: " + key + ". Integer out of range" for an
        // integer past a long or an unsigned long long. getUnsignedInt keeps the low 32 bits of
        // an unsigned long. Each takes the global lock for its calls.
        // Requires: the interpreter is initialised.
        static std::optional<long> getLong(PyObject *dict, const std::string &key);
        static std::optional<unsigned long long> getUnsignedLongLong(PyObject *dict, const std::string &key);
        static std::optional<unsigned int> getUnsignedInt(PyObject *dict, const std::string &key);
        static std::optional<bool> getBool(PyObject *dict, const std::string &key);
        static std::optional<std::string> getString(PyObject *dict, const std::string &key);
        static bool hasKey(PyObject *dict, const std::string &key);

        // Every module call and the workspace threads hold it while they reach a fixture.
        static SafeRMutex m_api_mutex;
        // The holder of the process's workspace.
        static PyWorkspace m_py_workspace;

        // Holds of the API mutex. lockApi takes it as it is, for threads that do not hold the
        // global lock. lockPyApi is the hold of an entry point: empty for a nested entry (the
        // calling thread holds the mutex already; the outer entry releases it), else taken at
        // once when it is free, else waited for with the global lock let go (when the calling
        // thread holds it), so that a holder waiting for the global lock cannot deadlock with
        // the caller; while another thread owns open atomic sections it waits for their end
        // (unless the interpreter is finalising); then it ends the contexts of the calling
        // thread that were dropped on other threads (DroppedContexts). lockPyApiMutex is that
        // hold without the wait for atomic sections, for the deallocation of a context, which
        // may be the section waited for.
        using SafeRLock = std::unique_lock<SafeRMutex>;
        static SafeRLock lockApi();
        static SafeRLock lockPyApiMutex()
        {
            if (m_api_mutex.heldByThisThread()) {
                return {};
            }
            // Uncontended, the mutex is had without handing the global lock over and back.
            SafeRLock lock(m_api_mutex, std::try_to_lock);
            if (!lock) {
                waitForApi(lock);
            }
            return lock;
        }
        static SafeRLock lockPyApi()
        {
            SafeRLock lock = lockPyApiMutex();
            if (lock) {
                enterOutermost(lock);
            }
            return lock;
        }

        // True when the object has more than n Python references; the language cache asks with
        // n = 1, its own. Requires: the global lock.
        static bool hasAnyLangRefs(PyObject *object, Py_ssize_t n) noexcept { return Py_REFCNT(object) > n; }

        // Python equality, the first object the left operand. InputException "Comparison
        // failed" when the comparison raises (the Python error cleared). Requires: the global
        // lock.
        static bool compare(PyObject *lhs, PyObject *rhs);

        // The memo-type readers, from the decoration the type was wrapped with. Those of one
        // memo type raise the type manager's "Not a registered memo type: " for any other type;
        // the flag readers give 0 for it. Requires: the global lock.
        static bool isAnyMemoType(PyTypeObject *type) noexcept;
        // The type's tp_name, as used in messages.
        static std::string getTypeName(PyTypeObject *type);
        // The name a memo type's class is stored and found under: the type's __qualname__ (the
        // class's, "A.Item" for a class nested in A), its tp_name when it has none.
        static std::string getMemoClassName(PyTypeObject *type);
        // The type's __module__ when it is a str; for "__main__", a memo type's file name without
        // folders and extension (none without a file), none for other types.
        static std::optional<std::string> tryGetModuleName(PyTypeObject *type);
        // The type id and the scope prefix name, null when none; valid for the process's life.
        static const char *getMemoTypeID(PyTypeObject *type);
        static const char *getPrefixName(PyTypeObject *type);
        // The UUID of the prefix a memo type belongs to: its scope prefix (resolved once, opened
        // read-only when not open), 0 (the current prefix) for an unscoped type and for a type
        // that is not a memo type. Requires: a workspace is held, for a scoped type.
        static std::uint64_t getFixtureUUID(PyTypeObject *type);
        static std::vector<std::string> getInitVars(PyTypeObject *type);
        // The flag word: bit 0 no default tags, 1 no cache, 2 immutable, 3 protect fields,
        // 4 intern, 5 access control.
        static std::uint32_t getMemoFlags(PyTypeObject *type);
        static bool isSingleton(PyTypeObject *type) noexcept;
        static bool isNoDefaultTags(PyTypeObject *type) { return getMemoFlags(type) & 1u; }
        static bool isNoCache(PyTypeObject *type) { return getMemoFlags(type) & 2u; }
        static bool isImmutable(PyTypeObject *type) { return getMemoFlags(type) & 4u; }
        static bool isProtectFields(PyTypeObject *type) { return getMemoFlags(type) & 8u; }
        static bool isIntern(PyTypeObject *type) { return getMemoFlags(type) & 16u; }
        static bool isAccessControl(PyTypeObject *type) { return getMemoFlags(type) & 32u; }
        // The memo type of the class's own base: the base of the type's base when that is a
        // memo type (borrowed), else null.
        static PyTypeObject *getBaseMemoType(PyTypeObject *type) noexcept;

        // The process's one type registry, made on first use (thread-safe) and destroyed at
        // exit. Requires: the global lock.
        static PyTypeManager &getTypeManager();

        // Finds the Python object stored at an address of a fixture: a new reference to the one
        // whose instance id is the given one (whichever is there for 0), or null when the address
        // holds no such object. The queries' results and intern references are found this way:
        // by unloadStoredObject unless a test sets a loader over its test objects (null sets
        // unloadStoredObject back).
        using AnyObjectLoader = PyObject *(*)(Fixture &fixture, Address address, object_model::ClassFactory &,
                                              PyTypeObject *lang_type, std::uint16_t instance_id, AccessFlags);
        static void setAnyObjectLoader(AnyObjectLoader loader) noexcept
        {
            m_any_object_loader = loader ? loader : &unloadStoredObject;
        }
        // The object the loader finds (a new reference), null when there is none (a query skips
        // such a result). Requires: the global lock.
        static PyObject *tryUnloadAnyObject(Fixture &fixture, Address address, object_model::ClassFactory &factory,
                                            PyTypeObject *lang_type, std::uint16_t instance_id, AccessFlags access)
        {
            return m_any_object_loader(fixture, address, factory, lang_type, instance_id, access);
        }
        // The memo object at the start of the object-realm allocation that holds the address, as
        // tryUnloadObject gives it, or null when there is none; at an address inside it, the
        // embedded object's view as unloadAnyObject gives it. Requires: the global lock; the
        // caller holds the fixture.
        static PyObject *unloadStoredObject(Fixture &fixture, Address address, object_model::ClassFactory &factory,
                                            PyTypeObject *lang_type, std::uint16_t instance_id, AccessFlags access);

        // Replaces the table of object hooks (see ObjectHooks); the previous one is returned.
        // Requires: the API lock.
        static ObjectHooks setObjectHooks(const ObjectHooks &hooks) noexcept;

        // Memo objects through the hooks; each raises as ObjectHooks says without a hook.
        // Requires: the global lock.
        // Whether the object's core instance exists (false while it is initialised).
        static bool hasMemoInstance(PyObject *object);
        static UniqueAddress getMemoUniqueAddress(PyObject *object);
        // The UUID of the memo object's prefix.
        static std::uint64_t getFixtureUUID(PyObject *object);
        // Dropped or defunct; dropped; any persistent reference.
        static bool isMemoDead(PyObject *object);
        static bool isMemoDropped(PyObject *object);
        static bool hasMemoAnyRefs(PyObject *object);
        // One persistent reference more or less (a tag reference with tag); decRefMemo is
        // true when none is left.
        static void incRefMemo(bool tag, PyObject *object);
        static bool decRefMemo(bool tag, PyObject *object);
        static object_model::Class &getMemoType(PyObject *object);
        // The handle of an immutable memo object, null for any other object (or without a hook).
        static object_model::ObjectAnyImpl *tryGetImmutableObject(PyObject *object);
        static bool isMemoImmutableObject(PyObject *object) { return tryGetImmutableObject(object) != nullptr; }
        // The fixture of a memo object or embedded view; InternalException "Object instance
        // inaccessible" once it is gone.
        static swine_ptr<Fixture> extractObjectFixture(PyObject *object);
        // An embedded view of an immutable object (false without the hook).
        static bool isEmbeddedMemoObject(PyObject *object);
        // Whether any tag references the memo object.
        static bool hasTagRefs(PyObject *object);
        // What a tag-kind object holds.
        static const object_model::EnumValue &extractEnumValue(PyObject *object);
        static const object_model::EnumValueRepr &extractEnumValueRepr(PyObject *object);
        static const object_model::FieldDef &extractFieldDef(PyObject *object);
        static object_model::Class &extractConstClass(PyObject *object);
        static object_model::TagDef &extractTag(PyObject *object);
        static const object_model::TagSet &extractTagSet(PyObject *object);
        static const object_model::CompositeTagDef &extractCompositeTag(PyObject *object);
        static const object_model::ObjectIterable &extractObjectIterable(PyObject *object);
        // The query of a predicate object: InputException "Predicate object must be an
        // ObjectIterable" for an object that holds none, "Predicate object must be created with
        // hvk.predicate" for a query that is not predicate-only.
        static const object_model::ObjectIterable &getPredicateIterable(PyObject *object);

        // The pool handle of a str: addTagFromString adds it with one reference (added set)
        // when absent, getTagFromString gives 0 then. InputException "Unable to resolve object
        // as tag" for anything but a str. Requires: the global lock; a writable pool for add.
        static std::uint32_t addTagFromString(PyObject *object, pools::RC_LimitedStringPool &pool, bool &added);
        static std::uint32_t getTagFromString(PyObject *object, const pools::RC_LimitedStringPool &pool);

        // Type queries, names, sequences, errors and the conversions and makers the core's
        // templates (object_model::MemberDispatch and the collections) are built against.
        // Every call requires the global lock.
        // Kind tests. isType: a type object; isString: a str or a subclass; isIterable: the
        // type has tp_iter (__getitem__ alone does not count); isSequence: PySequence_Check.
        // The module's kinds test the type registered under their TypeId.
        static bool isType(PyObject *object) noexcept { return PyType_Check(object); }
        static bool isString(PyObject *object) noexcept { return PyUnicode_Check(object); }
        static bool isIterable(PyObject *object) noexcept { return Py_TYPE(object)->tp_iter != nullptr; }
        static bool isSequence(PyObject *object) noexcept { return PySequence_Check(object); }
        static bool isEnumValue(PyObject *object);
        static bool isFieldDef(PyObject *object);
        static bool isClassObject(PyObject *object);
        static bool isTag(PyObject *object);
        static bool isExpiredRef(PyObject *object);
        static bool isWeakProxy(PyObject *object);
        // A mutable memo object; either kind or an embedded view.
        static bool isMemoObject(PyObject *object);
        static bool isAnyMemoObject(PyObject *object);
        // False only for a memo object whose record is not written yet.
        static bool isMaterialized(PyObject *object);
        static bool isNoCache(PyObject *object) { return isNoCache(Py_TYPE(object)); }
        static PyTypeObject *getBaseType(PyTypeObject *type) noexcept { return type->tp_base; }
        static PyTypeObject *getTypeObject(PyObject *object) noexcept { return reinterpret_cast<PyTypeObject *>(object); }
        // The tp_name of the object's type.
        static std::string getTypeName(PyObject *object) { return getTypeName(Py_TYPE(object)); }
        // InputException "Could not get module name for class " + tp_name without one.
        static std::string getModuleName(PyTypeObject *type);
        static bindings::TypeId getTypeId(PyObject *object);
        // A stored memo object of another prefix than the fixture's is kept as a long weak
        // reference, an embedded view as an embedded reference (InputException "Embedded
        // immutable object references cannot cross prefixes" for one of another prefix).
        static object_model::StorageClass getStorageClass(object_model::StorageClass storage_class,
                                                          const swine_ptr<Fixture> &fixture, PyObject *object);

        // The stored text of a function, class or module: "module.qualname", or a module's
        // name. InputException "Null function object", "Failed to get module name", "Failed to
        // decode module name as UTF-8", "Methods are not allowed as CALLABLE members",
        // "Built-in C functions are not allowed as CALLABLE members", "Failed to get function
        // name, qualname, or module", "Failed to decode function attributes as UTF-8", "Lambda
        // functions are not allowed as CALLABLE members", "Decorated or nested functions are
        // not allowed as CALLABLE members" (no Python error left pending).
        static std::string getFullyQualifiedName(PyObject *object);
        // The object a stored text names: its first part imported as a module, each further
        // part an attribute (a trailing dot ends the walk). InputException "Failed to unload
        // CALLABLE: " + the Python error ("could not import module", "attribute missing"
        // without one).
        static ObjectSharedPtr getFunctionFromFullyQualifiedName(const char *data, std::size_t size);

        // Sequences and iteration. Each failure is an InputException: "Unable to get iterator",
        // "Unable to get sequence length", "Unable to get sequence item at index " + index,
        // "Unable to get mapping item", "Invalid type in unpackTuple"; next raises "Iteration
        // failed: " + the error the iterator raised and gives null only at the end.
        static ObjectSharedPtr getIterator(PyObject *object);
        static ObjectSharedPtr next(PyObject *iterator);
        static std::size_t length(PyObject *object);
        static ObjectSharedPtr getItem(PyObject *sequence, std::size_t index);
        static ObjectSharedPtr getMappingItem(PyObject *mapping, PyObject *key);
        // A new tuple of the items, each given a new reference.
        static ObjectSharedPtr makeTuple(const std::vector<ObjectSharedPtr> &items);
        // The tuple's items (borrowed).
        static PyObject *const *unpackTuple(PyObject *object);

        // Always raises InputException: the message followed by str() of the pending Python
        // error (fetched, so cleared; "Unknown Python error" when str() fails), else by fallback.
        [[noreturn]] static void throwErrorWithPyErrorCheck(const char *message, const char *fallback);
        // str() of the pending Python error, which is cleared. Requires: an error is pending.
        static std::string getLastError();

        // What the core's templates read of a value, each raising its InputException with no
        // Python error left pending: an int's signed value, a float's, a str's UTF-8 bytes
        // (valid while it lives), a bytes object's content, the packed form of a date, time or
        // Decimal; isTrue: the object is True.
        static std::int64_t getInt64(PyObject *object);
        static double getDouble(PyObject *object);
        static std::string_view getString(PyObject *object);
        static std::pair<const char *, Py_ssize_t> getBytes(PyObject *object);
        static std::uint64_t extractUInt64(PyObject *object);
        static bool isTrue(PyObject *object) noexcept { return object == Py_True; }
        // Appends the serialised query of an ObjectIterable.
        static void serializeObjectIterable(PyObject *object, std::vector<std::uint8_t> &bytes);

        // New values, null (no Python error left pending) when Python refuses one. makePacked
        // unpacks a date, datetime, time (with or without zone) or Decimal of its storage class;
        // getLangConstant gives None, False or True for codes 0, 1, 2; getLangObject the type
        // itself, empty for none.
        static ObjectSharedPtr makeInt64(std::int64_t value);
        static ObjectSharedPtr makeDouble(double value);
        static ObjectSharedPtr makeString(const char *data, std::size_t size);
        static ObjectSharedPtr makeBytes(const void *data, std::size_t size);
        static ObjectSharedPtr makePacked(object_model::StorageClass storage_class, std::uint64_t value);
        static ObjectSharedPtr getLangConstant(unsigned code);
        static ObjectSharedPtr getLangObject(PyTypeObject *type);

        // The target of a stored weak reference: a memo object of either kind, what the member
        // dispatch reads of it. Valid while the object lives.
        class WeakTarget
        {
        public:
            explicit WeakTarget(object_model::ObjectAnyImpl &object) noexcept : m_object(&object) {}
            swine_ptr<Fixture> getFixture() const;
            UniqueAddress getUniqueAddress() const;

        private:
            object_model::ObjectAnyImpl *m_object;
        };

        // The handles of memo objects: InputException "Expected a memo object" for another
        // object. extractObject follows a weak proxy and takes either kind.
        static MemoObject &extractMutableObject(PyObject *object);
        static MemoImmutableObject &extractImmutableObject(PyObject *object);
        static WeakTarget extractObject(PyObject *object);
        static swine_ptr<Fixture> getMemoFixture(PyObject *object);
        // An embedded memo object: its root's fixture, its own unique address, a reference
        // counted on its root. Requires: isEmbeddedMemo.
        static bool isEmbeddedMemo(PyObject *object) { return isEmbeddedMemoObject(object); }
        static swine_ptr<Fixture> getEmbeddedMemoFixture(PyObject *object);
        static UniqueAddress getEmbeddedMemoUniqueAddress(PyObject *object);
        static void incEmbeddedMemoRef(PyObject *object, bool tag);
        // Writes a pending memo object (see ObjectHooks::m_post_init).
        static std::optional<UniqueAddress> postInit(FixtureLock &lock, PyObject *object);
        // The references the store's caches hold of the object: 1 for an object that is not a
        // memo object. hasLangRefs: Python code holds the object beyond those.
        static std::uint32_t getExtRefcount(PyObject *object);
        static bool hasLangRefs(PyObject *object) { return Py_REFCNT(object) > Py_ssize_t(getExtRefcount(object)); }
        static void decExtRef(PyObject *object) noexcept { python::decExtRef(object); }

        // The collection (or range index) in its record, marked modified: the type manager's
        // extractMutable form of the kind, with its errors. One instance per kind.
        template <typename CollectionT> static CollectionT &extractMutable(PyObject *object);
        // A new persistent List in the fixture holding the items of the plain object (any
        // iterable), made under a FixtureLock and cached under its address; null with the
        // Python error set when the items cannot be stored.
        static ObjectSharedPtr tryMake_HVKList(const swine_ptr<Fixture> &fixture, PyObject *object,
                                               AccessFlags access);
        // The Tuple made for a plain tuple stored as a member (collections/PyTuple.cpp).
        static ObjectSharedPtr tryMake_HVKTuple(const swine_ptr<Fixture> &, PyObject *, AccessFlags);
        // A new persistent Dict in the fixture holding the pairs of the plain object (what
        // update takes: a mapping or an iterable of pairs), made as tryMake_HVKList makes a List
        // (collections/PyDict.cpp).
        static ObjectSharedPtr tryMake_HVKDict(const swine_ptr<Fixture> &fixture, PyObject *object,
                                               AccessFlags access);
        // The Set made for a plain set stored as a member (collections/PySet.cpp).
        static ObjectSharedPtr tryMake_HVKSet(const swine_ptr<Fixture> &, PyObject *, AccessFlags);
        // The one Python object of the stored List, Tuple, ByteArray, Dict, Set, WeakSet or Index
        // at the address: the cached one, else a new record of the kind's type opened from the
        // address, cached under it unless the access options say no_cache (an Index always,
        // holding itself while its index has unflushed changes: collections/PyIndex.hpp). Owned
        // is the holder, named as a parameter so that it need be complete only where used.
        template <typename CollectionT, typename Owned = ObjectSharedPtr>
        static Owned unloadCollection(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access)
        {
            if constexpr (std::is_same_v<CollectionT, Index>) {
                return unloadIndex(fixture, address, access);
            } else {
                return unloadStoredCollection<CollectionT>(fixture, address, access);
            }
        }
        template <typename CollectionT>
        static ObjectSharedPtr unloadStoredCollection(const swine_ptr<Fixture> &fixture, Address address,
                                                      AccessFlags access);
        static ObjectSharedPtr unloadIndex(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access);
        // The collection object lets its handle go (the collector drops an unreferenced
        // record) and is left defunct: its operations raise "no longer accessible".
        static void releaseCollection(PyObject *object);
        static ObjectSharedPtr tryWeakProxy(PyObject *object);
        static ObjectSharedPtr deserializeObjectIterable(const swine_ptr<Fixture> &fixture,
                                                         const std::vector<std::uint8_t> &bytes);
        // The language objects of enum values: a new "halvek.EnumValue" holding a copy of the
        // value, a new "halvek.EnumValueRepr" of the definition and name.
        static ObjectSharedPtr makeEnumValue(const object_model::EnumValue &value);
        static ObjectSharedPtr makeEnumValueRepr(const std::shared_ptr<object_model::EnumTypeDef> &type_def,
                                                 const std::string &name);
        // Serialised enum values and representations read in the fixture's workspace (see
        // object_model::EnumValue::deserialize, EnumValueRepr::deserialize).
        static ObjectSharedPtr deserializeEnumValue(const swine_ptr<Fixture> &fixture,
                                                    const std::vector<std::uint8_t> &bytes);
        static ObjectSharedPtr deserializeEnumValueRepr(const swine_ptr<Fixture> &fixture,
                                                        const std::vector<std::uint8_t> &bytes);
        // The views onto an immutable record's embedded objects (types/PyEmbeddedObject.hpp):
        // of the memo type's shadow type, or the generic view for a type that is no immutable
        // memo type; MemoryException "Unable to allocate an embedded view" when Python refuses
        // one. And the switch of a written object's pending values to views of their copies
        // (types/PyEmbeddedTransform.hpp).
        static ObjectSharedPtr makeEmbeddedMemoObject(PyObject *root, const object_model::o_embedded_object &layout,
                                                      const std::shared_ptr<object_model::Class> &cls,
                                                      const basic_shared_py_object<PyTypeObject *, false> &type);
        static ObjectSharedPtr makeEmbeddedObject(PyObject *root, const object_model::o_embedded_object &layout,
                                                  const std::shared_ptr<object_model::Class> &cls);
        static void transformEmbeddedObject(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                            const object_model::o_embedded_object &layout);
        static void transformEmbeddedTuple(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                           const object_model::o_tuple<false> &layout);
        static void transformEmbeddedDict(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                          const object_model::o_dict &layout);
        static void transformEmbeddedSet(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                         const object_model::o_set &layout);

        // Unloading stored objects (PyToolkitUnload.cpp). Each gives a new reference to the one
        // Python object that stands for a stored object, asked of the fixture's language cache
        // first. A cached object counts only when it stands for the object asked for: a live memo
        // object whose record carries the instance id (any, for 0), or, for a dead reference, a
        // placeholder of the same unique address; the memo unloads replace anything else cached
        // at the address by the object the record gives. Requires: the global lock.

        // Memo objects. tryUnloadObject: the object whose record at the address carries the
        // instance id (any for 0), or null when the address holds no such record;
        // unloadObject raises InputException "Invalid UUID or object has been deleted" instead.
        // A new object is of the type bound to its stored class, else the factory's type for
        // it, else lang_type, else the memo base type (InternalException "MemoBase type not
        // found" without one); it is cached under its address unless the access options say
        // no_cache. InputException "Invalid object type: " + name + " (Memo expected)" when that
        // type's instances are not records of the record's kind (mutable or immutable); a
        // record cut by its allocation raises BadAddressException "Invalid address access".
        static shared_py_object tryUnloadObject(const swine_ptr<Fixture> &fixture, Address address,
                                                const object_model::ClassFactory &factory, PyTypeObject *lang_type,
                                                std::uint16_t instance_id, AccessFlags access);
        static shared_py_object tryUnloadObject(const swine_ptr<Fixture> &fixture, Address address,
                                                const object_model::ClassFactory &factory, std::uint16_t instance_id,
                                                AccessFlags access);
        static shared_py_object unloadObject(const swine_ptr<Fixture> &fixture, Address address,
                                             const object_model::ClassFactory &factory, PyTypeObject *lang_type,
                                             std::uint16_t instance_id, AccessFlags access);
        static shared_py_object unloadObject(const swine_ptr<Fixture> &fixture, Address address,
                                             const object_model::ClassFactory &factory, std::uint16_t instance_id,
                                             AccessFlags access);
        // With the fixture's class factory.
        static shared_py_object unloadObject(const swine_ptr<Fixture> &fixture, Address address,
                                             PyTypeObject *lang_type, std::uint16_t instance_id, AccessFlags access);
        // With the class as a hint: the cached object (raising as tryUnloadObjectFromCache with
        // the class), else a new one of lang_type (when null, the factory's type for the class,
        // else the memo base type) that takes the record's own class when it is another, and
        // then the factory's type for that (the fixture's factory when null).
        static shared_py_object unloadObject(const swine_ptr<Fixture> &fixture, Address address,
                                             const std::shared_ptr<object_model::Class> &cls, PyTypeObject *lang_type,
                                             AccessFlags access, const object_model::ClassFactory *factory);
        // The object at any address of an allocation: the memo object at its start (with a
        // class, as the hint form gives it); at an address inside an immutable record, the view
        // of the embedded object there (unloadEmbeddedObject), the record's memo object its root.
        // unloadEmbeddedObject: the view cached under the address (which must carry the
        // instance id when one is given), else a new one over the root unloaded from the
        // allocation's start, cached unless its class is no_cache. InputException "Invalid UUID
        // or object has been deleted" when the allocation holds no immutable record of the
        // instance id, BadAddressException "Invalid embedded immutable object offset: " + offset
        // for an address at no embedded object of the record.
        static shared_py_object unloadAnyObject(const swine_ptr<Fixture> &fixture, Address address,
                                                const object_model::ClassFactory &factory, PyTypeObject *lang_type,
                                                std::uint16_t instance_id, AccessFlags access);
        static shared_py_object unloadAnyObject(const swine_ptr<Fixture> &fixture, Address address,
                                                const object_model::ClassFactory &factory, std::uint16_t instance_id,
                                                AccessFlags access);
        static shared_py_object unloadAnyObject(const swine_ptr<Fixture> &fixture, Address address,
                                                const std::shared_ptr<object_model::Class> &cls,
                                                PyTypeObject *lang_type, std::uint16_t instance_id, AccessFlags access);
        static shared_py_object unloadEmbeddedObject(const swine_ptr<Fixture> &fixture, Address address,
                                                     const object_model::ClassFactory &factory,
                                                     std::uint16_t instance_id, AccessFlags access);
        // The placeholder of a weak reference whose target is gone: the cached one, else a new
        // one cached under the address; a new uncached one when another object is cached there.
        static shared_py_object unloadExpiredRef(const swine_ptr<Fixture> &fixture, Address address,
                                                 std::uint64_t prefix_uuid, UniqueAddress unique_address);
        // Whether the address holds the stored object of the instance id (any for 0) and it is
        // still referenced: by Python code, while it is cached, else by the store.
        static bool isExistingObject(const swine_ptr<Fixture> &fixture, Address address, std::uint16_t instance_id);

        // The value of one inline item of an immutable record or of its embedded tuple, set or
        // dict; root is the record's memo object, or null. InputException "Unsupported
        // embedded immutable member storage class: " + kind for a kind no item has. Kinds 249
        // to 252 give a new view over the root (types/PyEmbeddedCollections.hpp,
        // types/PyEmbeddedObject.hpp); they raise "Embedded <tuple|set|dict|object> retrieval
        // requires a root memo object" without a root, "Expected a memo object" for a root that
        // is no immutable memo object.
        static shared_py_object unloadEmbeddedInstance(const swine_ptr<Fixture> &fixture, PyObject *root,
                                                       const object_model::o_tuple_item &item);

    private:
        static inline AnyObjectLoader m_any_object_loader = &unloadStoredObject;
        static ObjectHooks m_object_hooks;

        // Waits for the mutex that another thread holds, with the global lock let go meanwhile
        // when the calling thread holds it. Requires: the lock is of the API mutex, not held.
        static void waitForApi(SafeRLock &lock);
        // While another thread owns the open atomic sections and the interpreter is usable,
        // lets the mutex go, waits for their end and takes the mutex again; then ends the
        // calling thread's dropped contexts. Requires: the lock holds the API mutex.
        static void enterOutermost(SafeRLock &lock);
    };

    // The object cached under the address as a new reference (the external count the lookup
    // took given back), or null. With a class: InputException "Invalid object type: " + its type
    // name + " (Memo expected)" for a cached object that is not a memo object, "Memo type
    // mismatch" for a memo object of another class. Requires: the global lock.
    shared_py_object tryUnloadObjectFromCache(LangCacheView &cache, Address address,
                                              const std::shared_ptr<object_model::Class> &cls);

    // A new reference to the dictionary's value, null when the key is absent; InputException
    // "Invalid type of object. Dictionary expected" for an object that is not a dict.
    // Requires: the global lock.
    shared_py_object getValue(PyObject *dict, const std::string &key);
    // A new reference to True or False.
    PyObject *PyBool_fromBool(bool value) noexcept;
    // The file name without folders and extension: after the last '/' (without one, after the
    // last '\\'), cut before its last '.'.
    std::string getModuleNameFromFileName(std::string_view path);

    // The object is of exactly the module's CompositeTag type (the type registered under its
    // TypeId). Requires: the global lock.
    bool PyCompositeTag_Check(PyObject *object);


}
