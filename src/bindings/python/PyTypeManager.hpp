// PyTypeManager: the registry that tells the core what a Python value is. It maps each Python
// type the store understands to its bindings::TypeId and each TypeId back to a type, keeps the
// registries of memo types (by name variant), of embedded memo shadow types and of pooled
// strings, and owns the module's three exception types. It also converts plain values to the
// integers and texts the core stores.
// One process-wide instance, PyToolkit::getTypeManager(), made on first use and destroyed at
// exit; when the interpreter is no longer usable then, its references are forgotten, not
// released. Not thread-safe: every call holds the interpreter's global lock (entry points the
// API lock too). Registries only grow, but for close().
// Invariant: every object in the TypeId table maps back to its TypeId in the type map; a TypeId
// of several types (FUNCTION: function, type, module) holds the last registered.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <bindings/python/MemoTypeDecoration.hpp>
#include <bindings/python/TypeId.hpp>
#include <bindings/python/shared_py_object.hpp>

namespace hvk
{
    class ProcessTimer;
}

namespace hvk::object_model
{
    class EnumDef;
    class ObjectAnyImpl;
}

namespace hvk::python
{

    class PyTypeManager
    {
    public:
        using TypeId = bindings::TypeId;

        // The type id that makes a memo type the memo base.
        static constexpr const char *MEMO_BASE_TYPE_ID = "halvek-software/halvek/MemoBase";

        // Registers the built-in, datetime and decimal types and this module's types, and
        // creates the three exception types; starts the interpreter when it is not running.
        PyTypeManager();
        PyTypeManager(const PyTypeManager &) = delete;
        PyTypeManager &operator=(const PyTypeManager &) = delete;
        ~PyTypeManager();

        // The TypeId now resolves to the object (an earlier one under it is released) and the
        // object, a type, to the TypeId. Requires: id below TYPE_ID_SLOTS.
        void addStaticType(PyObject *object, TypeId id);
        void addStaticType(PyTypeObject *type, TypeId id);

        // The TypeId of a type: found only for an exactly registered type (subclasses are not).
        // A memo type gives the TypeId of its instances (MEMO_OBJECT, MEMO_IMMUTABLE_OBJECT), and
        // so does an embedded memo shadow type (MEMO_IMMUTABLE_OBJECT).
        std::pair<bool, TypeId> tryGetTypeId(PyTypeObject *type) const noexcept
        {
            const auto found = m_ids_by_type.find(type);
            if (found == m_ids_by_type.end()) {
                return tryGetMemoTypeId(type);
            }
            return {true, found->second.m_id};
        }
        // InputException "Type unsupported by halvek: " + the type's name ("null" for none) when
        // not found.
        TypeId getTypeId(PyTypeObject *type) const
        {
            const auto [found, id] = tryGetTypeId(type);
            if (!found) {
                unsupported(type);
            }
            return id;
        }
        // The TypeId of an object: NULL_OBJECT for null, DATETIME(_TZ) and TIME(_TZ) by the
        // object's tzinfo, MEMO_TYPE for a memo type object, else its type's.
        std::pair<bool, TypeId> tryGetTypeId(PyObject *object) const noexcept
        {
            if (!object) {
                return {true, TypeId::NULL_OBJECT};
            }
            PyTypeObject *type = Py_TYPE(object);
            // the commonest member values, without a lookup (registered so from the start)
            if (type == &PyLong_Type) {
                return {true, TypeId::INTEGER};
            }
            if (type == &PyUnicode_Type) {
                return {true, TypeId::STRING};
            }
            if (type == &PyFloat_Type) {
                return {true, TypeId::FLOAT};
            }
            if (type == &PyTuple_Type) {
                return {true, TypeId::TUPLE};
            }
            if (type == &PyList_Type) {
                return {true, TypeId::LIST};
            }
            if (type == &PyDict_Type) {
                return {true, TypeId::DICT};
            }
            if (type == &PySet_Type) {
                return {true, TypeId::SET};
            }
            if (type == &PyBool_Type) {
                return {true, TypeId::BOOLEAN};
            }
            if (object == Py_None) {
                return {true, TypeId::NONE};
            }
            if (type == m_date_type) {
                return {true, TypeId::DATE};
            }
            if (type == m_datetime_type) {
                return {true, hasTzInfo(object) ? TypeId::DATETIME_TZ : TypeId::DATETIME};
            }
            if (type == m_time_type) {
                return {true, hasTzInfo(object) ? TypeId::TIME_TZ : TypeId::TIME};
            }
            if (PyType_Check(object) && tryGetMemoTypeId(reinterpret_cast<PyTypeObject *>(object)).first) {
                return {true, TypeId::MEMO_TYPE};
            }
            return tryGetTypeId(type);
        }
        TypeId getTypeId(PyObject *object) const
        {
            const auto [found, id] = tryGetTypeId(object);
            if (!found) {
                unsupported(Py_TYPE(object));
            }
            return id;
        }

        bool ishalvekTypeId(TypeId id) const noexcept { return inSet(m_halvek_ids, id); }
        bool isSimplePyTypeId(TypeId id) const noexcept { return inSet(m_simple_ids, id); }
        // The same for the object's TypeId; raise as getTypeId for an unsupported object.
        bool ishalvekType(PyObject *object) const { return ishalvekTypeId(getTypeId(object)); }
        bool isSimplePyType(PyObject *object) const { return isSimplePyTypeId(getTypeId(object)); }

        // New references. getTypeObject: InputException "Type with id: " + id + " could not be
        // resolved" when none is registered; tryGetTypeObject gives None instead.
        PyObject *getTypeObject(TypeId id) const;
        PyObject *tryGetTypeObject(TypeId id) const noexcept;
        // The values of a stored 3-bit member slot as new references: 0 None, 1 False, 2 True;
        // InputException "Invalid value code: " + code above 2.
        PyObject *getLangConstant(unsigned int code) const;
        // The type's tp_name, empty when it has none.
        std::string getLangTypeName(PyTypeObject *type) const;
        // The core's object view and type view of one Python pointer.
        PyTypeObject *getTypeObject(PyObject *object) const noexcept { return reinterpret_cast<PyTypeObject *>(object); }
        PyObject *getLangObject(PyTypeObject *type) const noexcept { return reinterpret_cast<PyObject *>(type); }
        // True for null and None.
        bool isNull(PyObject *object) const noexcept { return !object || object == Py_None; }

        // Registers a memo type with its decoration (replacing an earlier one of the type) and
        // under each of its name variants (the type id when given; "cls:" + its qualified class
        // name, then ".pkg:" + its module when known), a later type replacing an earlier one
        // under the same name. The type id MEMO_BASE_TYPE_ID makes it the memo base, which
        // MEMO_OBJECT then resolves to.
        void addMemoType(PyTypeObject *type, const char *type_id, MemoTypeDecoration &&decoration);
        // InputException "Not a registered memo type: " + the type's name for a type that was
        // never registered.
        MemoTypeDecoration &getMemoTypeDecoration(PyTypeObject *type);
        // The memo type registered under the name (borrowed), or null.
        PyTypeObject *findType(const std::string &name) const noexcept;
        // Calls f with the type of every name entry (a type under two names twice).
        template <typename F> void forAllMemoTypes(F &&f) const
        {
            for (const auto &entry : m_memo_types) {
                f(reinterpret_cast<PyTypeObject *>(entry.second.get()));
            }
        }
        // New references; getMemoBaseType: InternalException "MemoBase type not found" while
        // none is registered.
        PyObject *tryGetMemoBaseType() const noexcept;
        PyObject *getMemoBaseType() const;
        bool isMemoBase(PyTypeObject *type) const noexcept { return m_memo_base && type == m_memo_base; }

        // Registers an Enum object under each of its definition's key variants 0 to 3, taking a
        // reference for each. InputException "Enum with name '" + key + "' already exists" when
        // one of the keys is registered, nothing registered then.
        // Requires: an Enum object (PyEnum_Check) holding its data.
        void addEnum(PyObject *enum_object);
        // New references to the Enum registered under the key, or under the first of the
        // definition's key variants 0 to 3 that is registered; null when none is.
        PyObject *tryFindEnum(const std::string &key) const noexcept;
        PyObject *tryFindEnum(const object_model::EnumDef &def) const;

        // The embedded shadow type of a memo type (borrowed): the cached one, else what the
        // factory makes (a new reference, kept when not null). Null with the factory's error.
        using ShadowTypeFactory = PyTypeObject *(*)(PyTypeObject *memo_type);
        PyTypeObject *getEmbeddedMemoType(PyTypeObject *memo_type, ShadowTypeFactory factory);

        // A copy of the text that lives until the process ends; equal texts give separate
        // copies. A null text gives null.
        static const char *getPooledString(const std::string &text);
        static const char *getPooledString(const char *text);

        // Borrowed; the module adds them as BadPrefixError, ClassNotFoundError, ReferenceError.
        PyObject *getBadPrefixError() const noexcept { return m_bad_prefix_error.get(); }
        PyObject *getClassNotFoundError() const noexcept { return m_class_not_found_error.get(); }
        PyObject *getReferenceError() const noexcept { return m_reference_error.get(); }

        // Forgets what belongs to the closing workspace: the embedded shadow types and the
        // prefixes the memo types and the enums resolved to. Memo types, enums, static types and
        // the memo base stay. With a timer, timed as "PyTypeManager::close".
        void close(ProcessTimer *timer = nullptr);

        // The signed value of an int (or a subclass, bool too); InputException "Expected an
        // integer object, got " + type name, "Integer out of range for Int64" past its range.
        std::int64_t extractInt64(PyObject *object) const;
        // The packed 64-bit form by the object's TypeId: an int's value, the stored form of a
        // date, datetime, time or Decimal (types/PyDatetime.hpp, types/PyDecimal.hpp, with their
        // errors); InputException "Unable to convert object of type " + type name + " to
        // UInt64" for a kind that has no such form (bool among them) or a Decimal that is not
        // finite, "Integer out of range for UInt64" for a negative or too large int.
        std::uint64_t extractUInt64(PyObject *object) const { return extractUInt64(getTypeId(object), object); }
        std::uint64_t extractUInt64(TypeId id, PyObject *object) const;
        // The UTF-8 text of a str (or a subclass), valid while the object lives; InputException
        // "Unable to encode Python string as UTF-8" (no Python error left pending), "Expected a
        // string object, got " + type name.
        const char *extractString(PyObject *object) const;
        // All the UTF-8 bytes of a str (zero characters included), valid while the object
        // lives; the errors of extractString.
        std::string_view extractStringView(PyObject *object) const;
        // The content of a bytes object (or a subclass), valid while it lives; InputException
        // "Unable to read Python bytes" (no Python error left pending), "Expected a bytes
        // object, got " + type name.
        std::pair<const char *, Py_ssize_t> extractBytes(PyObject *object) const;
        // The handle of an immutable memo object (PyToolkit::tryGetImmutableObject);
        // InputException "Expected a memo object" for any other object.
        object_model::ObjectAnyImpl &extractObject(PyObject *object) const;

        // The core objects of the module's records, each accepting exactly its record's type
        // (subtypes not) and raising InputException with its text for anything else. The
        // Mutable forms first call the core's beginModify with the object, so that an open
        // atomic section records it. The core lives in the record, valid while it does. A
        // record made by calling its type directly holds none: InternalException "Instance of
        // type: " + the core's type name + " is no longer accessible".
        // Memo objects, one instance per kind (CoreT: PyToolkit::MemoObject or
        // PyToolkit::MemoImmutableObject): "Expected a memo object"; a weak proxy raises
        // InternalException "Not built yet: WeakProxy" until proxies exist.
        template <typename CoreT> CoreT &extractObject(PyObject *object) const;
        template <typename CoreT> CoreT &extractMutableObject(PyObject *object) const;
        // Null for anything but a memo object of the kind with its core.
        template <typename CoreT> CoreT *tryExtractMutableObject(PyObject *object) const;
        // Either kind, in its untyped view; tryExtractObject gives null instead of raising.
        object_model::ObjectAnyImpl &extractAnyObject(PyObject *object) const;
        object_model::ObjectAnyImpl &extractMutableAnyObject(PyObject *object) const;
        object_model::ObjectAnyImpl *tryExtractObject(PyObject *object) const;
        // "Expected a list object", "Expected a set object", "Expected a weak set object",
        // "Expected a hvk.BytesArray object", "Expected a Tuple object", "Expected a Dict
        // object", "Expected an Index object".
        const PyToolkit::List &extractList(PyObject *object) const;
        PyToolkit::List &extractMutableList(PyObject *object) const;
        const PyToolkit::Set &extractSet(PyObject *object) const;
        PyToolkit::Set &extractMutableSet(PyObject *object) const;
        const PyToolkit::WeakSet &extractWeakSet(PyObject *object) const;
        PyToolkit::WeakSet &extractMutableWeakSet(PyObject *object) const;
        PyToolkit::ByteArray &extractMutableByteArray(PyObject *object) const;
        const PyToolkit::Tuple &extractTuple(PyObject *object) const;
        PyToolkit::Tuple &extractMutableTuple(PyObject *object) const;
        const PyToolkit::Dict &extractDict(PyObject *object) const;
        PyToolkit::Dict &extractMutableDict(PyObject *object) const;
        const PyToolkit::Index &extractIndex(PyObject *object) const;
        PyToolkit::Index &extractMutableIndex(PyObject *object) const;
        // InputException "Embedded immutable object references cannot cross prefixes" for an
        // embedded view; anything else passes (the core asks before it stores a reference to
        // an object of another prefix).
        void validateForeignObjectReference(PyObject *object) const;

    private:
        using IdSet = std::bitset<bindings::TYPE_ID_SLOTS>;

        static bool inSet(const IdSet &set, TypeId id) noexcept
        {
            const auto slot = static_cast<std::size_t>(id);
            return slot < bindings::TYPE_ID_SLOTS && set.test(slot);
        }

        [[noreturn]] static void unsupported(PyTypeObject *type);
        // Found for a memo type of either kind and for an embedded memo shadow type, whose
        // instances are immutable memo objects (by the deallocation slot).
        static std::pair<bool, TypeId> tryGetMemoTypeId(PyTypeObject *type) noexcept;
        // Requires: a datetime or a time object.
        static bool hasTzInfo(PyObject *object) noexcept;

        // Lets go of every reference without touching the interpreter.
        void forgetReferences() noexcept;

        // A registered type keeps its TypeId, and so its address, for the registry's life.
        struct TypeEntry
        {
            TypeId m_id;
            shared_py_object m_type;
        };

        // The datetime interface's types whose objects are told apart by their tzinfo, before
        // the type map is asked (it holds neither), and the date type, asked before the map too.
        PyTypeObject *m_date_type = nullptr;
        PyTypeObject *m_datetime_type = nullptr;
        PyTypeObject *m_time_type = nullptr;
        std::array<shared_py_object, bindings::TYPE_ID_SLOTS> m_types_by_id;
        std::unordered_map<PyTypeObject *, TypeEntry> m_ids_by_type;
        std::unordered_map<std::string, shared_py_object> m_memo_types;
        // A registered type stays alive with its decoration.
        struct MemoTypeEntry
        {
            shared_py_object m_type;
            MemoTypeDecoration m_decoration;
        };
        std::unordered_map<PyTypeObject *, MemoTypeEntry> m_decorations;
        std::unordered_map<PyTypeObject *, shared_py_object> m_embedded_types;
        // Enum objects by key variant; one object under up to three keys.
        std::unordered_map<std::string, shared_py_object> m_enums;
        shared_py_object m_bad_prefix_error;
        shared_py_object m_class_not_found_error;
        shared_py_object m_reference_error;
        // Borrowed: the TypeId table holds it under MEMO_OBJECT.
        PyTypeObject *m_memo_base = nullptr;
        IdSet m_halvek_ids;
        IdSet m_simple_ids;

        static std::vector<std::unique_ptr<char[]>> m_string_pool;
    };

}
