// MemberTestToolkit: the language toolkit the member dispatch is tested with, over the embedded
// interpreter, until the module's memo objects and collections exist. Plain values are Python's
// own; memo objects are the collector tests' records (in the object realm), the collections
// the store's own (list, tuple, byte array, set, weak set, dict), each behind a Python capsule,
// one capsule per loaded record, cached in the fixture's language cache as the real wrappers
// are; a memo object stands for its own weak proxy; enum values are the enum stand-in's tuples,
// registered with the EnumValue they stand for; an expired reference is the tuple ("expired",
// prefix UUID, unique address). Plain sets and dicts become persistent ones under Python's own
// hashes; a range index is the real one in a capsule.
// Requires: the interpreter's global lock for every call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workspace/CollectorTestSupport.hpp"

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/bytes/ByteArray.hpp>
#include <object_model/dict/Dict.hpp>
#include <object_model/list/List.hpp>
#include <object_model/tuple/Tuple.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <object_model/set/Set.hpp>
#include <object_model/set/WeakSet.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/index/IndexToolkit.hpp>
#include <object_model/value/StorageClass.hpp>
#include <workspace/AtomicContext.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/GC0.hpp>

namespace hvk::test
{

    // A collector test record as the dispatch sees a memo object or a collection.
    template <typename RecordT> class DispatchHandle
    {
    public:
        // Realm and storage class come from the record type, so one handle template serves both
        // memo kinds and each keeps its record's values.
        static constexpr std::uint8_t c_realm = RecordT::c_realm;
        static constexpr object_model::StorageClass c_storage_class = RecordT::c_storage_class;

        // The first constructor makes a new record in the fixture, as makeNew uses it; the second
        // opens the record already at the address, as tryUnload does.
        explicit DispatchHandle(const swine_ptr<Fixture> &fixture) : m_record(fixture) {}
        DispatchHandle(const swine_ptr<Fixture> &fixture, Address address) : m_record(fixture, address) {}

        swine_ptr<Fixture> getFixture() const { return m_record.getFixture(); }
        Address getAddress() const { return m_record.getAddress(); }
        UniqueAddress getUniqueAddress() const { return m_record.getUniqueAddress(); }
        bool hasRefs() const { return m_record.hasRefs(); }
        // Liveness is no flag of the handle's own: it is whether the record still has a valid
        // address.
        bool isLive() const { return m_record.getAddress().isValid(); }
        // The flag the dispatch passes is ignored here and in decRef, so both of its values count
        // on the record's single counter.
        void incRef(bool) { m_record.incRef(); }
        void decRef(bool) { m_record.decRef(); }
        void beginModify(PyObject *object) const { m_record.beginModify(object); }
        void moveTo(const swine_ptr<Fixture> &target) { m_record.moveTo(target); }
        // The lock is not used inside; taking it by reference makes the caller hold one while the
        // record goes.
        void dropInstance(FixtureLock &)
        {
            // The order matters: the record is released first and destroyed after, and both calls
            // act on the same m_record.
            m_record.release(true);
            m_record.destroy();
        }
        // What the collection's wrapper does when it lets its handle go: the collector drops
        // the record when it is unreferenced.
        void release() { m_record.release(); }

    private:
        RecordT m_record;
    };


    // The collections are templates over this very struct, which is still incomplete where the
    // aliases name them. That works because an alias instantiates nothing, and the bodies of the
    // member functions are compiled as if they stood after the closing brace.
    struct MemberTestToolkit : python::PyToolkit
    {
        using ObjectPtr = PyObject *;
        using ObjectSharedPtr = python::shared_py_object;
        using MemoObject = DispatchHandle<TestMemo>;
        using MemoImmutableObject = DispatchHandle<TestImmutableMemo>;
        using List = object_model::List<MemberTestToolkit>;
        using Tuple = object_model::Tuple<MemberTestToolkit>;
        using ByteArray = object_model::ByteArray<MemberTestToolkit>;
        using Dict = object_model::Dict<MemberTestToolkit>;
        using Set = object_model::Set<MemberTestToolkit>;
        using WeakSet = object_model::WeakSet<MemberTestToolkit>;

        using Index = object_model::Index;

        // The collector tests' types, then the collections, registered once per process, and
        // the index's members bound to this toolkit.
        static void registerTypes()
        {
            // Stands outside the once block, so it runs at every call and must bear repetition;
            // the collections below register after it.
            registerTestCollectables();
            static std::once_flag once;
            // Concurrent callers wait here until the first one has finished. Should a registration
            // throw, the flag stays unset and the next call starts the block again from its first
            // line.
            std::call_once(once, [] {
                GC0::registerSingleType<List>();
                GC0::registerSingleType<Tuple>();
                GC0::registerSingleType<ByteArray>();
                GC0::registerSingleType<Set>();
                GC0::registerSingleType<WeakSet>();
                GC0::registerSingleType<Dict>();
                object_model::bindIndexMembers<MemberTestToolkit>();
                // The detach function receives a bare Python object, so it goes through extract,
                // which raises if the object is not an index capsule.
                AtomicContext::registerDetachFunctions(bindings::TypeId::HVK_INDEX, [](PyObject *object) {
                    extract<Index>(object).detach();
                });
            });
        }

        static python::PyTypeManager &types() { return getTypeManager(); }
        // Takes over a new reference from a Python call. A null result becomes an empty pointer
        // and the pending Python error is cleared, so it cannot surface in a later, unrelated
        // call; callers have only the empty pointer to tell them of the failure.
        static ObjectSharedPtr owned(PyObject *object)
        {
            if (!object) {
                PyErr_Clear();
            }
            return ObjectSharedPtr(object);
        }

        // Conversions.
        static std::int64_t getInt64(PyObject *object) { return types().extractInt64(object); }
        static double getDouble(PyObject *object)
        {
            const double value = PyFloat_AsDouble(object);
            // PyFloat_AsDouble returns -1.0 both for a failure and for a true -1.0, so only the
            // pending error tells them apart: a float of -1.0 passes through, a string raises. The
            // error is cleared before the C++ exception replaces it.
            if (value == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                THROWF(InputException) << "Expected a float object";
            }
            return value;
        }
        // The view owns no characters, so it must not outlive the Python string it was taken from.
        static std::string_view getString(PyObject *object) { return types().extractStringView(object); }
        static std::pair<const char *, Py_ssize_t> getBytes(PyObject *object) { return types().extractBytes(object); }
        // Identity with the True singleton, not Python truthiness: the integer 1 or a non-empty
        // list gives false.
        static bool isTrue(PyObject *object) { return object == Py_True; }
        static std::uint64_t extractUInt64(PyObject *object) { return types().extractUInt64(object); }
        // Joins module and qualified name with a dot: a function f at the top of module m gives
        // "m.f", which getFunctionFromFullyQualifiedName can resolve again. A method f of class C
        // gives "m.C.f", which it cannot, since it would import "m.C" as a module.
        static std::string getFullyQualifiedName(PyObject *object)
        {
            const ObjectSharedPtr module(PyObject_GetAttrString(object, "__module__"));
            const ObjectSharedPtr name(PyObject_GetAttrString(object, "__qualname__"));
            if (!module || !name) {
                PyErr_Clear();
                THROWF(InputException) << "Unable to name the callable";
            }
            return std::string(PyUnicode_AsUTF8(module.get())) + "." + PyUnicode_AsUTF8(name.get());
        }
        // The kinds whose language objects do not exist yet.
        [[noreturn]] static void unsupported(const char *what)
        {
            THROWF(InputException) << "Not available yet: " << what;
            // A [[noreturn]] function must not reach its closing brace; this ends the path for a
            // compiler that cannot tell that the throw above leaves.
            std::abort();
        }
        static void serializeObjectIterable(PyObject *, std::vector<std::uint8_t> &) { unsupported("query iterable"); }

        // Makers.
        static ObjectSharedPtr makeInt64(std::int64_t value) { return owned(PyLong_FromLongLong(value)); }
        static ObjectSharedPtr makeDouble(double value) { return owned(PyFloat_FromDouble(value)); }
        // The size counts bytes, not characters, and the bytes must be UTF-8; a sequence Python
        // cannot decode gives an empty pointer by way of owned.
        static ObjectSharedPtr makeString(const char *data, std::size_t size)
        {
            return owned(PyUnicode_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
        }
        static ObjectSharedPtr makeBytes(const void *data, std::size_t size)
        {
            return owned(PyBytes_FromStringAndSize(static_cast<const char *>(data), static_cast<Py_ssize_t>(size)));
        }
        // Packed values have no language object here: the result is empty whatever the storage
        // class and value.
        static ObjectSharedPtr makePacked(object_model::StorageClass, std::uint64_t) { return {}; }
        static ObjectSharedPtr getLangConstant(unsigned code) { return ObjectSharedPtr(types().getLangConstant(code)); }
        static ObjectSharedPtr getLangObject(PyTypeObject *type)
        {
            // The type belongs to the caller, so the shared pointer takes a reference of its own
            // instead of consuming the caller's.
            return ObjectSharedPtr::fromBorrowed(reinterpret_cast<PyObject *>(type));
        }
        // module.name, one dot deep.
        static ObjectSharedPtr getFunctionFromFullyQualifiedName(const char *data, std::size_t size)
        {
            const std::string name(data, size);
            // The split is at the last dot: "pkg.mod.f" imports "pkg.mod" and looks up "f" in it.
            // The two failures differ: a module that cannot be imported raises, while a missing
            // attribute returns an empty pointer.
            const std::size_t dot = name.rfind('.');
            const ObjectSharedPtr module(PyImport_ImportModule(name.substr(0, dot).c_str()));
            if (!module) {
                PyErr_Clear();
                THROWF(InputException) << "Module not found: " << name;
            }
            return owned(PyObject_GetAttrString(module.get(), name.substr(dot + 1).c_str()));
        }
        static ObjectSharedPtr deserializeObjectIterable(const swine_ptr<Fixture> &, const std::vector<std::uint8_t> &)
        {
            unsupported("query iterable");
        }

        // The store's objects: a capsule named by its kind holds the handle.
        static constexpr const char *c_memo = "memo";
        static constexpr const char *c_immutable = "immutable";
        static constexpr const char *c_list = "list";
        static constexpr const char *c_tuple = "tuple";
        static constexpr const char *c_bytearray = "bytearray";
        static constexpr const char *c_set = "set";
        static constexpr const char *c_weak_set = "weak_set";
        static constexpr const char *c_dict = "dict";
        static constexpr const char *c_index = "index";

        // Maps a handle type to its capsule name at compile time, so wrap and extract cannot
        // disagree about it. A new kind needs a branch here, and one in each run-time chain that
        // should know it: releaseCollection, getTypeId and getTypeName.
        template <typename HandleT> static const char *kindOf()
        {
            if constexpr (std::is_same_v<HandleT, MemoObject>) {
                return c_memo;
            } else if constexpr (std::is_same_v<HandleT, MemoImmutableObject>) {
                return c_immutable;
            } else if constexpr (std::is_same_v<HandleT, Index>) {
                return c_index;
            } else if constexpr (std::is_same_v<HandleT, List>) {
                return c_list;
            } else if constexpr (std::is_same_v<HandleT, Tuple>) {
                return c_tuple;
            } else if constexpr (std::is_same_v<HandleT, ByteArray>) {
                return c_bytearray;
            } else if constexpr (std::is_same_v<HandleT, Set>) {
                return c_set;
            } else if constexpr (std::is_same_v<HandleT, WeakSet>) {
                return c_weak_set;
            } else {
                // The last branch checks its type, so a handle type with no branch fails to
                // compile instead of passing for a dict.
                static_assert(std::is_same_v<HandleT, Dict>);
                return c_dict;
            }
        }

        // A new capsule owning the handle, cached under its address.
        template <typename HandleT> static ObjectSharedPtr wrap(std::unique_ptr<HandleT> handle)
        {
            // Address and fixture are read first, as the unique pointer is null once the capsule
            // has taken the handle over.
            const Address address = handle->getAddress();
            const swine_ptr<Fixture> fixture = handle->getFixture();
            // The capsule erases the handle's type, but this destructor is made per HandleT and so
            // deletes with the right one. It captures nothing, as Python needs a plain function
            // pointer, and it asks for the pointer under the capsule's own name because Python
            // refuses a name that does not match.
            ObjectSharedPtr object(PyCapsule_New(handle.get(), kindOf<HandleT>(), [](PyObject *capsule) {
                delete static_cast<HandleT *>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
            }));
            // From here the capsule alone owns the handle; were the unique pointer to keep it, the
            // handle would be deleted twice.
            handle.release();
            // Later unloads of this address find this capsule, which keeps a record from getting
            // two handles.
            fixture->getLangCacheView().add(address, object.get());
            return object;
        }

        // A new record of the kind, its wrapper cached. Requires: a fixture lock.
        template <typename HandleT> static ObjectSharedPtr makeNew(const swine_ptr<Fixture> &fixture)
        {
            return wrap(std::make_unique<HandleT>(fixture));
        }

        static bool isKind(PyObject *object, const char *kind)
        {
            // The capsule test has to come first: for any other object PyCapsule_GetName returns
            // null and sets an error, and a string view cannot be built from null. The names are
            // compared as text, not as pointers.
            return PyCapsule_CheckExact(object) && std::string_view(PyCapsule_GetName(object)) == kind;
        }

        // Gives the handle inside a capsule of exactly this kind and raises for anything else; the
        // message speaks of a memo object even when a collection was wanted. The reference points
        // into the capsule, so the caller must keep that object alive while using it.
        template <typename HandleT> static HandleT &extract(PyObject *object)
        {
            if (!isKind(object, kindOf<HandleT>())) {
                THROWF(InputException) << "Expected a memo object";
            }
            return *static_cast<HandleT *>(PyCapsule_GetPointer(object, kindOf<HandleT>()));
        }

        static MemoObject &extractMutableObject(PyObject *object) { return extract<MemoObject>(object); }
        static MemoImmutableObject &extractImmutableObject(PyObject *object)
        {
            return extract<MemoImmutableObject>(object);
        }
        // A weak proxy is the object itself here.
        static MemoObject &extractObject(PyObject *object) { return extract<MemoObject>(object); }
        template <typename CollectionT> static CollectionT &extractMutable(PyObject *object)
        {
            return extract<CollectionT>(object);
        }

        static bool isMemoObject(PyObject *object) { return isKind(object, c_memo); }
        static bool isMemoImmutableObject(PyObject *object) { return isKind(object, c_immutable); }
        // This and the answers below are fixed: an object counts as materialized from the start
        // and none is embedded, so the embedded getters return empty values, the reference call
        // does nothing and postInit has no address to report.
        static bool isMaterialized(PyObject *) { return true; }
        static bool isEmbeddedMemo(PyObject *) { return false; }
        static swine_ptr<Fixture> getEmbeddedMemoFixture(PyObject *) { return {}; }
        static UniqueAddress getEmbeddedMemoUniqueAddress(PyObject *) { return {}; }
        static void incEmbeddedMemoRef(PyObject *, bool) {}
        static std::optional<UniqueAddress> postInit(FixtureLock &, PyObject *) { return std::nullopt; }
        static bool isNoCache(PyObject *) { return false; }

        // A plain list gives a new persistent list of its items; null for anything else. An
        // item that cannot be stored raises, and the new list goes.
        static ObjectSharedPtr tryMake_HVKList(const swine_ptr<Fixture> &fixture, PyObject *object,
                                               AccessFlags access_mode)
        {
            // An exact type check: an instance of a subclass of list is refused too, with an empty
            // result. This comes before the lock, so an object of another type costs none.
            if (!PyList_CheckExact(object)) {
                return {};
            }
            FixtureLock lock(fixture);
            // Until wrap takes it, the unique pointer owns the handle, so an append that raises
            // destroys the handle and leaves nothing in the language cache.
            auto list = std::make_unique<List>(fixture, access_mode);
            // The size is read anew at every step, so the loop stays within the list even if its
            // length changes while an item is being stored. The items are borrowed from the list.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
                list->append(lock, PyList_GET_ITEM(object, i));
            }
            return wrap(std::move(list));
        }
        // The same for a plain tuple.
        static ObjectSharedPtr tryMake_HVKTuple(const swine_ptr<Fixture> &fixture, PyObject *object,
                                                AccessFlags access_mode)
        {
            if (!PyTuple_CheckExact(object)) {
                return {};
            }
            FixtureLock lock(fixture);
            const auto size = static_cast<std::uint32_t>(PyTuple_GET_SIZE(object));
            // Unlike the list, the tuple is created at its full size and then filled by index: (a,
            // b, c) makes three slots and sets 0, 1 and 2. An empty tuple skips the loop and still
            // gives a persistent tuple of size 0.
            auto tuple = std::make_unique<Tuple>(fixture, object_model::tag_new_tuple(), size, access_mode);
            for (std::uint32_t i = 0; i < size; ++i) {
                tuple->setItem(lock, i, PyTuple_GET_ITEM(object, i));
            }
            return wrap(std::move(tuple));
        }
        // A plain dict or set gives a new persistent one of its items; null for anything else.
        static ObjectSharedPtr tryMake_HVKDict(const swine_ptr<Fixture> &fixture, PyObject *object,
                                               AccessFlags access_mode)
        {
            if (!PyDict_CheckExact(object)) {
                return {};
            }
            FixtureLock lock(fixture);
            auto dict = std::make_unique<Dict>(fixture, access_mode);
            PyObject *key = nullptr;
            PyObject *value = nullptr;
            // PyDict_Next moves pos itself, hence the missing step in the loop header; pos is a
            // cursor and not an item count. Key and value are borrowed, and the dict must not gain
            // or lose keys during the walk.
            for (Py_ssize_t pos = 0; PyDict_Next(object, &pos, &key, &value);) {
                dict->setItem(lock, hashOf(key), key, value);
            }
            return wrap(std::move(dict));
        }
        static ObjectSharedPtr tryMake_HVKSet(const swine_ptr<Fixture> &fixture, PyObject *object,
                                              AccessFlags access_mode)
        {
            // A frozenset is not an exact set and gives an empty result.
            if (!PySet_CheckExact(object)) {
                return {};
            }
            FixtureLock lock(fixture);
            auto set = std::make_unique<Set>(fixture, access_mode);
            const ObjectSharedPtr items(PyObject_GetIter(object));
            // Each item arrives as a new reference, unlike in the list and dict loops; the pointer
            // declared in the condition drops it at the end of each pass, and a null item ends the
            // loop.
            while (const ObjectSharedPtr item{PyIter_Next(items.get())}) {
                set->append(lock, hashOf(item.get()), item.get());
            }
            return wrap(std::move(set));
        }
        // Python hashes are signed and the cast keeps their bits: -1 hashes to -2 in CPython,
        // which becomes 18446744073709551614. Values equal in Python, such as 1 and 1.0, share a
        // hash.
        static std::uint64_t hashOf(PyObject *object) { return static_cast<std::uint64_t>(PyObject_Hash(object)); }
        // The capsule has erased the type, so its name picks the handle type again. Only the
        // handle's release runs: the handle itself stays in the capsule and is deleted along with
        // it.
        static void releaseCollection(PyObject *object)
        {
            if (isKind(object, c_list)) {
                extract<List>(object).release();
            } else if (isKind(object, c_tuple)) {
                extract<Tuple>(object).release();
            } else if (isKind(object, c_bytearray)) {
                extract<ByteArray>(object).release();
            } else if (isKind(object, c_set)) {
                extract<Set>(object).release();
            } else if (isKind(object, c_weak_set)) {
                extract<WeakSet>(object).release();
            } else if (isKind(object, c_dict)) {
                extract<Dict>(object).release();
            } else {
                // Whatever matched no name above is taken for an index, so a memo object or a
                // plain value raises in extract.
                extract<Index>(object).release();
            }
        }

        // What the collections ask of their elements.
        static bindings::TypeId getTypeId(PyObject *object)
        {
            using bindings::TypeId;
            if (isKind(object, c_memo)) {
                return TypeId::MEMO_OBJECT;
            }
            if (isKind(object, c_immutable)) {
                return TypeId::MEMO_IMMUTABLE_OBJECT;
            }
            if (isKind(object, c_list)) {
                return TypeId::HVK_LIST;
            }
            if (isKind(object, c_tuple)) {
                return TypeId::HVK_TUPLE;
            }
            if (isKind(object, c_bytearray)) {
                return TypeId::HVK_BYTEARRAY;
            }
            if (isKind(object, c_set)) {
                return TypeId::HVK_SET;
            }
            if (isKind(object, c_weak_set)) {
                return TypeId::HVK_WEAK_SET;
            }
            if (isKind(object, c_dict)) {
                return TypeId::HVK_DICT;
            }
            // An expired reference is an ordinary Python tuple, so it has to be recognized before
            // the type manager is asked about plain values.
            return isExpiredRef(object) ? TypeId::MEMO_EXPIRED_REF : types().getTypeId(object);
        }
        // A memo object of another prefix is kept as a long weak reference.
        static object_model::StorageClass getStorageClass(object_model::StorageClass storage_class,
                                                          const swine_ptr<Fixture> &fixture, PyObject *object)
        {
            // The kind is tested first because getMemoFixture raises for anything but a memo
            // capsule. A memo of fixture A stored into fixture B becomes a long weak reference;
            // stored into A it keeps the class passed in, as immutable memos do in either case.
            if (isKind(object, c_memo) && *getMemoFixture(object) != *fixture) {
                return object_model::StorageClass::OBJECT_LONG_WEAK_REF;
            }
            return storage_class;
        }
        // Recognizes what unloadExpiredRef builds by its shape alone: an exact tuple of three
        // whose first item is the text "expired". The other two items are not looked at, so a
        // test's own tuple ("expired", 1, 2) counts as an expired reference as well.
        static bool isExpiredRef(PyObject *object)
        {
            // The size check also guards the access below, since PyTuple_GET_ITEM does no bounds
            // check.
            if (!PyTuple_CheckExact(object) || PyTuple_GET_SIZE(object) != 3) {
                return false;
            }
            PyObject *tag = PyTuple_GET_ITEM(object, 0);
            return PyUnicode_Check(tag) && PyUnicode_CompareWithASCIIString(tag, "expired") == 0;
        }
        static bool isWeakProxy(PyObject *object) { return isMemoObject(object); }
        // Returns the same object with a reference of its own, so the caller's reference stays the
        // caller's.
        static ObjectSharedPtr tryWeakProxy(PyObject *object) { return ObjectSharedPtr::fromBorrowed(object); }
        static swine_ptr<Fixture> getMemoFixture(PyObject *object) { return extractObject(object).getFixture(); }

        // The object must itself be a type: it is cast unchecked, and this does not look up the
        // type of an instance.
        static PyTypeObject *getTypeObject(PyObject *object) { return reinterpret_cast<PyTypeObject *>(object); }
        using PyToolkit::getTypeName;
        static std::string getTypeName(PyObject *object)
        {
            if (isKind(object, c_list)) {
                return "List";
            }
            if (isKind(object, c_tuple)) {
                return "Tuple";
            }
            if (isKind(object, c_bytearray)) {
                return "ByteArray";
            }
            if (isKind(object, c_set)) {
                return "Set";
            }
            if (isKind(object, c_weak_set)) {
                return "WeakSet";
            }
            if (isKind(object, c_dict)) {
                return "Dict";
            }
            if (isKind(object, c_index)) {
                return "Index";
            }
            // Calls the base toolkit's overload for type objects, which the using declaration
            // keeps visible, so this is no recursion. Memo capsules have no name above and end
            // here with Python's capsule type.
            return getTypeName(Py_TYPE(object));
        }
        // The namespace has to be spelled out: the bare name would find this function and call it
        // without end.
        static void decExtRef(PyObject *object) { python::decExtRef(object); }

        // The cached wrapper of a live record, else a new one.
        template <typename HandleT>
        static ObjectSharedPtr tryUnload(const swine_ptr<Fixture> &fixture, Address address, std::uint16_t instance_id)
        {
            // A cached wrapper is returned before any check, so on a hit the instance id is not
            // compared and HandleT plays no part.
            if (PyObject *cached = fixture->getLangCacheView().get(address)) {
                return ObjectSharedPtr(cached);
            }
            // Both memo kinds are checked through TestMemo. A refusal gives an empty pointer, not
            // an exception, and nothing is wrapped or cached.
            if (!TestMemo::checkUnload(*fixture, address, instance_id, false)) {
                return {};
            }
            return wrap(std::make_unique<HandleT>(fixture, address));
        }
        static ObjectSharedPtr tryUnloadObject(const swine_ptr<Fixture> &fixture, Address address,
                                               const object_model::ClassFactory &, std::uint16_t instance_id,
                                               AccessFlags)
        {
            return tryUnload<MemoObject>(fixture, address, instance_id);
        }
        // Behaves just as tryUnloadObject, so here too a record that cannot be unloaded gives an
        // empty pointer for the caller to test.
        static ObjectSharedPtr unloadObject(const swine_ptr<Fixture> &fixture, Address address,
                                            const object_model::ClassFactory &factory, std::uint16_t instance_id,
                                            AccessFlags access_mode)
        {
            return tryUnloadObject(fixture, address, factory, instance_id, access_mode);
        }
        // The same as the language type: the type is remembered (lastUnloadedAs) for tests to
        // read, as test memo objects have no type of their own.
        static ObjectSharedPtr unloadObject(const swine_ptr<Fixture> &fixture, Address address,
                                            const object_model::ClassFactory &factory, PyTypeObject *type,
                                            std::uint16_t instance_id, AccessFlags access_mode)
        {
            // Set before the attempt, so the type is remembered even when the unload gives
            // nothing.
            lastUnloadedAs() = type;
            return tryUnloadObject(fixture, address, factory, instance_id, access_mode);
        }
        // Returns a reference to the one static, so the same call serves for writing and reading.
        // It holds no Python reference and keeps its value from one test to the next until it is
        // set again.
        static PyTypeObject *&lastUnloadedAs()
        {
            static PyTypeObject *type = nullptr;
            return type;
        }
        static ObjectSharedPtr unloadAnyObject(const swine_ptr<Fixture> &fixture, Address address,
                                               const object_model::ClassFactory &, std::uint16_t instance_id,
                                               AccessFlags)
        {
            // An object of unspecified class is wrapped as an immutable memo, unless the cache
            // already has a wrapper for the address, which is returned whatever its kind.
            return tryUnload<MemoImmutableObject>(fixture, address, instance_id);
        }
        static ObjectSharedPtr unloadEmbeddedObject(const swine_ptr<Fixture> &, Address,
                                                    const object_model::ClassFactory &, std::uint16_t, AccessFlags)
        {
            return {};
        }
        template <typename CollectionT>
        static ObjectSharedPtr unloadCollection(const swine_ptr<Fixture> &fixture, Address address,
                                                AccessFlags access_mode)
        {
            // There is no instance id to check here, so the caller must know that the address
            // holds a CollectionT. On a hit the access mode has no effect.
            if (PyObject *cached = fixture->getLangCacheView().get(address)) {
                return ObjectSharedPtr(cached);
            }
            return wrap(std::make_unique<CollectionT>(fixture, address, access_mode));
        }
        static ObjectSharedPtr unloadExpiredRef(const swine_ptr<Fixture> &fixture, Address address,
                                                std::uint64_t prefix_uuid, UniqueAddress target)
        {
            if (PyObject *cached = fixture->getLangCacheView().get(address)) {
                return ObjectSharedPtr(cached);
            }
            // The arguments are variadic and carry no types, so the casts must give exactly the
            // unsigned long long that K reads; a 64-bit integer may be another type on some
            // platforms. Prefix 7 and target 42 give ("expired", 7, 42).
            ObjectSharedPtr expired(Py_BuildValue("(sKK)", "expired", static_cast<unsigned long long>(prefix_uuid),
                                                  static_cast<unsigned long long>(target.getValue())));
            // Cached under the address of the reference's own record, not that of its target, so
            // unloading it again gives the same tuple.
            fixture->getLangCacheView().add(address, expired.get());
            return expired;
        }

        // Enum values: the module's own objects.
        static const object_model::EnumValue &extractEnumValue(PyObject *object)
        {
            // Qualified with the base, as the unqualified name would be this function itself.
            return python::PyToolkit::extractEnumValue(object);
        }
        // Needs no return value to bind the reference to, because unsupported never returns.
        static const object_model::EnumValueRepr &extractEnumValueRepr(PyObject *) { unsupported("enum value repr"); }
    };

}
