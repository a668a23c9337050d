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
#include <vector>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/utils/SafeRMutex.hpp>

namespace hvk
{
    class Fixture;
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
    class EnumValue;
    class EnumValueRepr;
    class ObjectAnyImpl;
    struct FieldDef;
    class TagDef;
    class TagSet;
    class ObjectIterable;
    class o_tuple_item;
}

namespace hvk::python
{

    // shared_py_object.hpp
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

    class PyToolkit
    {
    public:
        // The global lock taken, or empty when the interpreter is not initialised.
        static std::unique_ptr<GIL_Lock> ensureLocked();
        // True while the interpreter is initialised and not finalising.
        static bool isValid() noexcept;
        // Raises the Python exception type with the number as its argument.
        // Requires: the global lock.
        static void setError(PyObject *type, std::uint64_t value) noexcept;

        // The value of a dictionary's entry: none when the key is absent (or the dictionary is
        // null); InputException "Invalid type of: " + key + ". Integer expected but got: " + the
        // value's type name (". Boolean expected" for bool, ". String expected" for string) for
        // a value of another type, and "Invalid value of: " + key + ". Integer out of range" for
        // an integer the type cannot hold. Each takes the global lock for its calls.
        // Requires: a dict or null; the interpreter is initialised.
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
        // (unless the interpreter is finalising).
        using SafeRLock = std::unique_lock<SafeRMutex>;
        static SafeRLock lockApi();
        static SafeRLock lockPyApi()
        {
            if (m_api_mutex.heldByThisThread()) {
                return {};
            }
            // Uncontended, the mutex is had without handing the global lock over and back.
            SafeRLock lock(m_api_mutex, std::try_to_lock);
            if (!lock) {
                waitForApi(lock);
            }
            waitForAtomicOwner(lock);
            return lock;
        }

        // True when the object has more than n Python references; the language cache asks with
        // n = 1, its own. Requires: the global lock.
        static bool hasAnyLangRefs(PyObject *object, Py_ssize_t n) noexcept { return Py_REFCNT(object) > n; }

        // Python equality, the first object the left operand. InputException "Comparison
        // failed" when the comparison raises (the Python error cleared). Requires: the global
        // lock.
        static bool compare(PyObject *lhs, PyObject *rhs);

        // The memo decoration of a type. Until memo types exist, a memo type is a class whose
        // own __dict__ (not a base's) holds the dict "__hvk_memo__", with the optional keys
        // "type_id" (str), "prefix" (str), "init_vars" (list of str), "flags" (int, the flag
        // word), "singleton" (bool) and "file" (str, the file the type was declared in).
        // A wrong type of value raises as getString, getUnsignedInt and getBool do.
        // Requires: the global lock.
        static bool isAnyMemoType(PyTypeObject *type);
        // The type's tp_name, as used in messages and name variants.
        static std::string getTypeName(PyTypeObject *type);
        // The type's __module__; for "__main__", a memo type's file name without folders and
        // extension (none without a file), none for other types; none without the attribute.
        static std::optional<std::string> tryGetModuleName(PyTypeObject *type);
        // The type id and the static prefix name, null when none; valid while the decoration
        // holds them.
        static const char *getMemoTypeID(PyTypeObject *type);
        static const char *getPrefixName(PyTypeObject *type);
        // The UUID of the prefix a memo type belongs to: its static prefix, opened read-only when
        // not open, else the workspace's current prefix. Requires: a workspace is held.
        static std::uint64_t getFixtureUUID(PyTypeObject *type);
        static std::vector<std::string> getInitVars(PyTypeObject *type);
        // The flag word: bit 0 no default tags, 1 no cache, 2 immutable, 3 protect fields,
        // 4 intern, 5 access control, the others carried as they are; 0 for other types.
        static std::uint32_t getMemoFlags(PyTypeObject *type);
        static bool isSingleton(PyTypeObject *type);
        static bool isNoDefaultTags(PyTypeObject *type) { return getMemoFlags(type) & 1u; }
        static bool isImmutable(PyTypeObject *type) { return getMemoFlags(type) & 4u; }
        static bool isProtectFields(PyTypeObject *type) { return getMemoFlags(type) & 8u; }
        static bool isIntern(PyTypeObject *type) { return getMemoFlags(type) & 16u; }
        static bool isAccessControl(PyTypeObject *type) { return getMemoFlags(type) & 32u; }
        // The type's direct base when that is a memo type (borrowed), else null.
        static PyTypeObject *getBaseMemoType(PyTypeObject *type);

        // The process's one type registry, made on first use (thread-safe) and destroyed at
        // exit. Requires: the global lock.
        static PyTypeManager &getTypeManager();

        // Finds the Python object stored at an address of a fixture: a new reference to the one
        // whose instance id is the given one (whichever is there for 0), or null when the address
        // holds no such object. Until memo types exist, the embedding code sets the loader (the
        // tests set one over their test objects); with none set no address holds an object.
        using AnyObjectLoader = PyObject *(*)(Fixture &fixture, Address address, object_model::ClassFactory &,
                                              PyTypeObject *lang_type, std::uint16_t instance_id, AccessFlags);
        static void setAnyObjectLoader(AnyObjectLoader loader) noexcept { m_any_object_loader = loader; }
        // The object the loader finds (a new reference), null when there is none (a query skips
        // such a result). Requires: the global lock.
        static PyObject *tryUnloadAnyObject(Fixture &fixture, Address address, object_model::ClassFactory &factory,
                                            PyTypeObject *lang_type, std::uint16_t instance_id, AccessFlags access)
        {
            return m_any_object_loader ? m_any_object_loader(fixture, address, factory, lang_type, instance_id, access)
                                       : nullptr;
        }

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

        // Unloading stored objects (PyToolkitUnload.cpp). Each gives a new reference to the one
        // Python object that stands for a stored object, asked of the fixture's language cache
        // first. A cached object counts only when it stands for the object asked for: a memo
        // object whose record carries the instance id (any, for 0), or a placeholder of the same
        // unique address. Requires: the global lock.

        // The placeholder of a weak reference whose target is gone: the cached one, else a new
        // one cached under the address; a new uncached one when another object is cached there.
        static shared_py_object unloadExpiredRef(const swine_ptr<Fixture> &fixture, Address address,
                                                 std::uint64_t prefix_uuid, UniqueAddress unique_address);
        // The value of one inline item of an immutable record or of its embedded tuple, set or
        // dict; root is the record's memo object, or null. InputException "Unsupported
        // embedded immutable member storage class: " + kind for a kind no item has; kinds 249
        // to 252 raise "Embedded <tuple|set|dict|object> retrieval requires a root memo
        // object" without a root.
        static shared_py_object unloadEmbeddedInstance(const swine_ptr<Fixture> &fixture, PyObject *root,
                                                       const object_model::o_tuple_item &item);

        // A memo object of either kind.
        static bool isCachedMemo(PyObject *object);

    private:
        // The unique address of a live memo object of either kind or of an embedded memo
        // object; none for any other object.
        static std::optional<UniqueAddress> tryGetLiveMemoAddress(PyObject *object);

    public:

    private:
        static inline AnyObjectLoader m_any_object_loader = nullptr;
        static ObjectHooks m_object_hooks;

        // Waits for the mutex that another thread holds, with the global lock let go meanwhile
        // when the calling thread holds it. Requires: the lock is of the API mutex, not held.
        static void waitForApi(SafeRLock &lock);
        // While another thread owns the open atomic sections and the interpreter is usable,
        // lets the mutex go, waits for their end and takes the mutex again.
        // Requires: the lock holds the API mutex.
        static void waitForAtomicOwner(SafeRLock &lock);
    };

    // The object cached under the address as a new reference (the external count the lookup
    // took given back), or null. With a class: InputException "Invalid object type: " + its type
    // name + " (Memo expected)" for a cached object that is not a memo object, "Memo type
    // mismatch" for a memo object of another class. Requires: the global lock.
    shared_py_object tryUnloadObjectFromCache(LangCacheView &cache, Address address,
                                              const std::shared_ptr<object_model::Class> &cls);

    // The object is of exactly the module's CompositeTag type (the type registered under its
    // TypeId). Requires: the global lock.
    bool PyCompositeTag_Check(PyObject *object);

    // Raise and lower the count of a memo object's references that the store itself holds (the
    // language cache's, for one). No effect on other objects; every object is plain until the
    // memo types exist.
    inline void incExtRef(PyObject *) noexcept {}
    inline void decExtRef(PyObject *) noexcept {}

}
