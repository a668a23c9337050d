/*
 * Keeps the process-wide registry that ties Python type objects to TypeIds, and converts Python
 * values to C++ ones. The constructor starts the interpreter if needed and fills the id tables
 * with built-in and module types; memo types and enums are added later, under up to four name
 * variants each. Lookups read those tables, and the extract methods turn a Python error into a C++
 * exception after clearing it. The maps hold owned references, so the work here needs the GIL, and
 * destruction takes one of two paths depending on whether the interpreter is still usable.
 */
#include <bindings/python/PyTypeManager.hpp>

#include <datetime.h>

#include <cstring>
#include <optional>
#include <string_view>

#include <bindings/python/Memo.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/types/PyDatetime.hpp>
#include <bindings/python/types/PyDecimal.hpp>
#include <bindings/python/types/PyEmbeddedObject.hpp>
#include <bindings/python/types/PyEnumData.hpp>
#include <bindings/python/Types.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/utils/ProcessTimer.hpp>
#include <object_model/ClassFactory.hpp>

namespace hvk::python
{

    // Each string has its own heap array, so the pointers handed out by getPooledString stay valid
    // when the vector grows and moves its elements. Nothing here removes an entry, and being
    // static the pool does not belong to a single manager.
    std::vector<std::unique_ptr<char[]>> PyTypeManager::m_string_pool;

    PyTypeManager &PyToolkit::getTypeManager()
    {
        // Built on the first call, with the language guarding against two threads building it at
        // once. If the constructor throws, the static counts as not built and the next call runs
        // the constructor again.
        static PyTypeManager manager;
        return manager;
    }

    namespace
    {
        using TypeId = bindings::TypeId;

        PyObject *asObject(PyTypeObject *type) noexcept { return reinterpret_cast<PyObject *>(type); }

        // Py_NewRef, which 3.9 lacks.
        PyObject *newRef(PyObject *object) noexcept
        {
            Py_INCREF(object);
            return object;
        }

        // Accepts null, so the extract methods can name the offending object in their error text
        // without a separate check.
        const char *typeName(PyObject *object) noexcept { return object ? Py_TYPE(object)->tp_name : "null"; }

        // A new reference to module.name.
        shared_py_object importAttribute(const char *module, const char *name)
        {
            shared_py_object imported(PyImport_ImportModule(module));
            // A failed import gives a null attribute too, so the single test below covers both
            // failures.
            shared_py_object attribute(imported ? PyObject_GetAttrString(imported.get(), name) : nullptr);
            if (!attribute) {
                // The failure travels on as a C++ exception. A Python error left pending would
                // surface in some later, unrelated Python call.
                PyErr_Clear();
                THROWF(InternalException) << "Unable to import " << module << "." << name;
            }
            return attribute;
        }

        // The name must have the form module.Class, because PyErr_NewException rejects one without
        // a dot. The null base makes the new type derive from Exception.
        shared_py_object newException(const char *name)
        {
            shared_py_object type(PyErr_NewException(name, nullptr, nullptr));
            if (!type) {
                PyErr_Clear();
                THROWF(InternalException) << "Unable to create exception type " << name;
            }
            return type;
        }

        // The module's own types and the TypeIds they stand for.
        const std::pair<PyTypeObject *, TypeId> MODULE_TYPES[] = {
            {&PyTagType, TypeId::HVK_TAG},
            {&PyCompositeTagType, TypeId::HVK_COMPOSITE_TAG},
            {&TagSetType, TypeId::HVK_TAG_SET},
            {&IndexObjectType, TypeId::HVK_INDEX},
            {&ListObjectType, TypeId::HVK_LIST},
            {&SetObjectType, TypeId::HVK_SET},
            {&WeakSetObjectType, TypeId::HVK_WEAK_SET},
            {&DictObjectType, TypeId::HVK_DICT},
            {&TupleObjectType, TypeId::HVK_TUPLE},
            {&ClassObjectType, TypeId::HVK_CLASS},
            {&PyObjectIterableType, TypeId::OBJECT_ITERABLE},
            {&PyObjectIteratorType, TypeId::OBJECT_ITERATOR},
            {&ByteArrayObjectType, TypeId::HVK_BYTEARRAY},
            {&PyEnumType, TypeId::HVK_ENUM},
            {&PyEnumValueType, TypeId::HVK_ENUM_VALUE},
            {&PyEnumValueReprType, TypeId::HVK_ENUM_VALUE_REPR},
            {&PyFieldDefType, TypeId::HVK_FIELD_DEF},
            {&PyWeakProxyType, TypeId::HVK_WEAK_PROXY},
            {&MemoExpiredRefType, TypeId::MEMO_EXPIRED_REF},
        };

        // The constructor sets one bit in m_simple_ids for each id listed. Containers and BYTES
        // are not among them.
        constexpr TypeId SIMPLE_IDS[] = {
            TypeId::INTEGER, TypeId::FLOAT,       TypeId::BOOLEAN, TypeId::NONE, TypeId::STRING,  TypeId::FUNCTION,
            TypeId::DATE,    TypeId::DATETIME,    TypeId::DATETIME_TZ, TypeId::TIME, TypeId::TIME_TZ, TypeId::DECIMAL,
        };
    }

    PyTypeManager::PyTypeManager()
    {
        // Everything below calls the Python API, so an interpreter must exist first. The argument
        // 0 keeps Python from installing its signal handlers in a host process that may have its
        // own.
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
        }
        // The table is read through a local pointer, so this code does not fill PyDateTimeAPI,
        // which macros such as PyDate_Check go through. Compare against the type members set below
        // instead.
        auto *datetime = static_cast<PyDateTime_CAPI *>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
        if (!datetime) {
            PyErr_Clear();
            THROWF(InternalException) << "Unable to import " << PyDateTime_CAPSULE_NAME;
        }
        m_date_type = datetime->DateType;
        m_datetime_type = datetime->DateTimeType;
        m_time_type = datetime->TimeType;
        // Built at run time because the date type is known only once the capsule is loaded.
        // NoneType is reached through Py_None since the C API has no public name for it. Several
        // types may share an id, as the FUNCTION rows do.
        const std::pair<PyTypeObject *, TypeId> builtins[] = {
            {&PyLong_Type, TypeId::INTEGER},     {&PyFloat_Type, TypeId::FLOAT},    {&PyBool_Type, TypeId::BOOLEAN},
            {Py_TYPE(Py_None), TypeId::NONE},    {&PyUnicode_Type, TypeId::STRING}, {&PyFunction_Type, TypeId::FUNCTION},
            {&PyType_Type, TypeId::FUNCTION},    {&PyModule_Type, TypeId::FUNCTION}, {&PyList_Type, TypeId::LIST},
            {&PySet_Type, TypeId::SET},          {&PyDict_Type, TypeId::DICT},      {&PyTuple_Type, TypeId::TUPLE},
            {&PyBytes_Type, TypeId::BYTES},      {datetime->DateType, TypeId::DATE},
        };
        for (const auto &[type, id] : builtins) {
            addStaticType(type, id);
        }
        // The temporary drops its reference at the end of this statement. The type stays alive
        // because addStaticType takes references of its own.
        addStaticType(importAttribute("decimal", "Decimal").get(), TypeId::DECIMAL);
        for (const auto &[type, id] : MODULE_TYPES) {
            addStaticType(type, id);
            // MEMO_OBJECT gets its bit later, in addMemoType, since the memo base type is not
            // known yet at this point.
            m_halvek_ids.set(static_cast<std::size_t>(id));
        }
        for (const TypeId id : SIMPLE_IDS) {
            m_simple_ids.set(static_cast<std::size_t>(id));
        }
        m_bad_prefix_error = newException("halvek.BadPrefixError");
        m_class_not_found_error = newException("halvek.ClassNotFoundError");
        m_reference_error = newException("halvek.ReferenceError");
    }

    PyTypeManager::~PyTypeManager()
    {
        // Once the interpreter is unusable, the references are dropped without lowering their
        // counts. That also leaves the members null, so their own destructors, which run after
        // this body, have nothing to release.
        if (!PyToolkit::isValid()) {
            // releasing would touch an interpreter that is gone or going
            forgetReferences();
            return;
        }
        // Lowering reference counts needs the GIL. The members are destroyed only after this lock
        // has gone out of scope, so every owning map and slot has to be emptied here, and a new
        // owning member needs a line here and in forgetReferences.
        GIL_Lock gil;
        m_enums.clear();
        m_embedded_types.clear();
        m_decorations.clear();
        m_memo_types.clear();
        m_ids_by_type.clear();
        for (auto &type : m_types_by_id) {
            type.reset();
        }
        m_bad_prefix_error.reset();
        m_class_not_found_error.reset();
        m_reference_error.reset();
    }

    // Here release() gives up the pointer without a decrement, unlike reset() in the destructor.
    // The map entries themselves remain and are freed as plain C++ memory.
    void PyTypeManager::forgetReferences() noexcept
    {
        const auto forget = [](auto &map) {
            for (auto &entry : map) {
                entry.second.release();
            }
        };
        forget(m_embedded_types);
        forget(m_memo_types);
        forget(m_enums);
        // the decorations forget their own references once the interpreter is gone
        for (auto &entry : m_decorations) {
            entry.second.m_type.release();
        }
        for (auto &entry : m_ids_by_type) {
            entry.second.m_type.release();
        }
        for (auto &type : m_types_by_id) {
            type.release();
        }
        m_bad_prefix_error.release();
        m_class_not_found_error.release();
        m_reference_error.release();
    }

    // Takes two references, one for each direction of the lookup. Registering a type again
    // overwrites its id, and when several types share an id, the slot for that id keeps the one
    // registered last, so the order of calls matters.
    void PyTypeManager::addStaticType(PyObject *object, TypeId id)
    {
        // the map's node first: a failing allocation changes nothing
        m_ids_by_type.insert_or_assign(reinterpret_cast<PyTypeObject *>(object),
                                       TypeEntry{id, shared_py_object::fromBorrowed(object)});
        m_types_by_id[static_cast<std::size_t>(id)] = shared_py_object::fromBorrowed(object);
    }

    void PyTypeManager::addStaticType(PyTypeObject *type, TypeId id) { addStaticType(asObject(type), id); }

    void PyTypeManager::unsupported(PyTypeObject *type)
    {
        THROWF_COLD(InputException, "Type unsupported by halvek: ", type ? type->tp_name : "null");
    }

    // The macro reads a flag straight from the object's struct without checking its type, so the
    // caller must already know that this is a datetime or time object.
    bool PyTypeManager::hasTzInfo(PyObject *object) noexcept { return _PyDateTime_HAS_TZINFO(object); }

    // The result is a new reference and not null: an id out of range or without a type gives None.
    // Use getTypeObject when a missing type should be an error.
    PyObject *PyTypeManager::tryGetTypeObject(TypeId id) const noexcept
    {
        const auto slot = static_cast<std::size_t>(id);
        PyObject *object = slot < bindings::TYPE_ID_SLOTS ? m_types_by_id[slot].get() : nullptr;
        return newRef(object ? object : Py_None);
    }

    PyObject *PyTypeManager::getTypeObject(TypeId id) const
    {
        const auto slot = static_cast<std::size_t>(id);
        if (slot >= bindings::TYPE_ID_SLOTS || !m_types_by_id[slot]) {
            THROWF(InputException) << "Type with id: " << slot << " could not be resolved";
        }
        return newRef(m_types_by_id[slot].get());
    }

    // The code is not a truth value: 0 gives None, 1 gives False and 2 gives True. Each result is
    // a new reference, so the caller releases it like any other object.
    PyObject *PyTypeManager::getLangConstant(unsigned int code) const
    {
        switch (code) {
            case 0:
                return newRef(Py_None);
            case 1:
                return newRef(Py_False);
            case 2:
                return newRef(Py_True);
            default:
                THROWF_COLD(InputException, "Invalid value code: ", code);
        }
    }

    std::string PyTypeManager::getLangTypeName(PyTypeObject *type) const
    {
        // Building a std::string from a null pointer is undefined, hence the test on tp_name. The
        // type itself must not be null.
        return type->tp_name ? std::string(type->tp_name) : std::string();
    }

    // Registers a type, or registers it again with a new decoration. The work is ordered so that
    // names are computed and memory is reserved before m_memo_types is touched.
    void PyTypeManager::addMemoType(PyTypeObject *type, const char *type_id, MemoTypeDecoration &&decoration)
    {
        // The decoration first: the module name of a type of __main__ comes from its file.
        auto entry = m_decorations.find(type);
        // Remembered for the catch block, which may erase only an entry that this call created,
        // not one left by an earlier registration.
        const bool added = entry == m_decorations.end();
        if (added) {
            entry = m_decorations
                        .emplace(type, MemoTypeEntry{shared_py_object::fromBorrowed(asObject(type)), std::move(decoration)})
                        .first;
        } else {
            entry->second.m_decoration = std::move(decoration);
        }
        // Everything else that may fail comes before the registries change.
        std::unordered_map<std::string, shared_py_object> names;
        try {
            for (int n = 0; n < 4; ++n) {
                // A variant may be absent, and two variants may be equal. The local map folds
                // equal ones into one entry, so a type may end up with fewer than four names.
                if (auto name = object_model::getNameVariant(type, type_id, n)) {
                    names.emplace(std::move(*name), shared_py_object::fromBorrowed(asObject(type)));
                }
            }
            // no rehash below, so the node moves cannot fail
            m_memo_types.reserve(m_memo_types.size() + names.size());
        } catch (...) {
            if (added) {
                m_decorations.erase(entry);
            }
            throw;
        }
        // Wrapping the id in a string_view compares the text rather than the pointers. m_memo_base
        // is a plain pointer and owns nothing; the references held by m_decorations and the id
        // tables keep the type alive.
        if (type_id && std::string_view(type_id) == MEMO_BASE_TYPE_ID) {
            addStaticType(type, TypeId::MEMO_OBJECT);
            m_memo_base = type;
            m_halvek_ids.set(static_cast<std::size_t>(TypeId::MEMO_OBJECT));
        }
        // Each extract shrinks the local map, which ends the loop. A name already registered
        // passes to the new type and the old reference is dropped; otherwise the node itself is
        // moved over, with no allocation.
        while (!names.empty()) {
            auto node = names.extract(names.begin());
            const auto found = m_memo_types.find(node.key());
            if (found != m_memo_types.end()) {
                found->second = std::move(node.mapped());
            } else {
                m_memo_types.insert(std::move(node));
            }
        }
    }

    MemoTypeDecoration &PyTypeManager::getMemoTypeDecoration(PyTypeObject *type)
    {
        const auto found = m_decorations.find(type);
        if (found == m_decorations.end()) {
            THROWF_COLD(InputException, "Not a registered memo type: ", getLangTypeName(type));
        }
        return found->second.m_decoration;
    }

    // MemoRecord types give MEMO_OBJECT, while immutable records and embedded types share one id.
    // Otherwise the flag is false and the NULL_OBJECT beside it is only a filler, so test the flag
    // first.
    std::pair<bool, TypeId> PyTypeManager::tryGetMemoTypeId(PyTypeObject *type) noexcept
    {
        if (PyMemoType_Check<MemoRecord>(type)) {
            return {true, TypeId::MEMO_OBJECT};
        }
        if (PyMemoType_Check<MemoImmutableRecord>(type) || PyEmbeddedMemoType_Check(type)) {
            return {true, TypeId::MEMO_IMMUTABLE_OBJECT};
        }
        return {false, TypeId::NULL_OBJECT};
    }

    // Returns a borrowed pointer, kept alive by the map, unlike tryFindEnum and the memo base
    // getters, which return new references. The name may be any variant stored by addMemoType.
    PyTypeObject *PyTypeManager::findType(const std::string &name) const noexcept
    {
        const auto found = m_memo_types.find(name);
        return found == m_memo_types.end() ? nullptr : reinterpret_cast<PyTypeObject *>(found->second.get());
    }

    // Null until addMemoType has seen the type whose id is MEMO_BASE_TYPE_ID. getMemoBaseType
    // throws in that case.
    PyObject *PyTypeManager::tryGetMemoBaseType() const noexcept
    {
        return m_memo_base ? newRef(asObject(m_memo_base)) : nullptr;
    }

    PyObject *PyTypeManager::getMemoBaseType() const
    {
        if (!m_memo_base) {
            THROWF(InternalException) << "MemoBase type not found";
        }
        return newRef(asObject(m_memo_base));
    }

    // Creates the shadow type on first request and caches it under the memo type. The result is
    // borrowed from the map, so it must not be used after close() unless the caller holds a
    // reference.
    PyTypeObject *PyTypeManager::getEmbeddedMemoType(PyTypeObject *memo_type, ShadowTypeFactory factory)
    {
        const auto found = m_embedded_types.find(memo_type);
        if (found != m_embedded_types.end()) {
            return reinterpret_cast<PyTypeObject *>(found->second.get());
        }
        shared_py_object shadow(asObject(factory(memo_type)));
        if (!shadow) {
            // A failure is not cached, so the next request calls the factory again.
            return nullptr;
        }
        // Read before the move below, which leaves shadow empty.
        PyTypeObject *result = reinterpret_cast<PyTypeObject *>(shadow.get());
        m_embedded_types.emplace(memo_type, std::move(shadow));
        return result;
    }

    const char *PyTypeManager::getPooledString(const std::string &text)
    {
        // The extra byte holds the terminating zero, which c_str() supplies: "abc" takes 4 bytes.
        // Equal texts are not shared, so each call adds a new copy.
        auto copy = std::make_unique<char[]>(text.size() + 1);
        std::memcpy(copy.get(), text.c_str(), text.size() + 1);
        m_string_pool.push_back(std::move(copy));
        return m_string_pool.back().get();
    }

    const char *PyTypeManager::getPooledString(const char *text) { return text ? getPooledString(std::string(text)) : nullptr; }

    void PyTypeManager::close(ProcessTimer *timer)
    {
        // Stays empty without a parent timer. Otherwise the nested timer lives until this method
        // returns and so spans all the steps below.
        std::optional<ProcessTimer> timing;
        if (timer) {
            timing.emplace("PyTypeManager::close", timer);
        }
        // Only the embedded types are dropped. Memo types and enums have their contents closed but
        // stay registered, so findType and tryFindEnum still find them afterwards.
        m_embedded_types.clear();
        for (auto &entry : m_decorations) {
            entry.second.m_decoration.close();
        }
        for (auto &entry : m_enums) {
            reinterpret_cast<PyEnumRecord *>(entry.second.get())->modifyExt().close();
        }
    }

    void PyTypeManager::addEnum(PyObject *enum_object)
    {
        const PyEnumData &data = reinterpret_cast<PyEnumRecord *>(enum_object)->ext();
        // every key checked and its node made before any is registered
        std::unordered_map<std::string, shared_py_object> keys;
        // If any variant is taken, the throw leaves m_enums as it was. Equal variants of the same
        // enum do not clash, because they meet only in the local map, where emplace ignores the
        // second.
        for (int n = 0; n < 4; ++n) {
            if (auto key = getEnumKeyVariant(data.getDef(), n)) {
                if (m_enums.count(*key)) {
                    THROWF(InputException) << "Enum with name '" << *key << "' already exists";
                }
                keys.emplace(std::move(*key), shared_py_object::fromBorrowed(enum_object));
            }
        }
        // With room reserved, merge needs no rehash and just relinks the nodes. The check above
        // ensured that no key is present already, so none is left behind in the local map.
        m_enums.reserve(m_enums.size() + keys.size());
        m_enums.merge(keys);
    }

    PyObject *PyTypeManager::tryFindEnum(const std::string &key) const noexcept
    {
        const auto found = m_enums.find(key);
        return found == m_enums.end() ? nullptr : newRef(found->second.get());
    }

    PyObject *PyTypeManager::tryFindEnum(const object_model::EnumDef &def) const
    {
        // Variants are tried from 0 to 3 and the first match wins, using the same keys that
        // addEnum stored. The result is a new reference.
        for (int n = 0; n < 4; ++n) {
            if (const auto key = getEnumKeyVariant(def, n)) {
                if (PyObject *found = tryFindEnum(*key)) {
                    return found;
                }
            }
        }
        return nullptr;
    }

    std::int64_t PyTypeManager::extractInt64(PyObject *object) const
    {
        // Python's bool derives from int, so True passes this check and gives 1.
        if (!object || !PyLong_Check(object)) {
            THROWF(InputException) << "Expected an integer object, got " << typeName(object);
        }
        int overflow = 0;
        // Overflow is reported through the flag and not as a Python error, so there is nothing to
        // clear. For example, 2**63 sets the flag to 1 and -2**63 - 1 sets it to -1.
        const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow) {
            THROWF(InputException) << "Integer out of range for Int64";
        }
        return value;
    }

    // The id alone picks the conversion and is not checked against the object, so the caller must
    // pass the id that belongs to it.
    std::uint64_t PyTypeManager::extractUInt64(TypeId id, PyObject *object) const
    {
        switch (id) {
            case TypeId::INTEGER: {
                const unsigned long long value = PyLong_AsUnsignedLongLong(object);
                // The value -1 converts to 2**64 - 1, which is also a valid result, so only a
                // pending Python error tells failure from that number. Negative integers fail here
                // as well.
                if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                    PyErr_Clear();
                    THROWF(InputException) << "Integer out of range for UInt64";
                }
                return value;
            }
            case TypeId::DATETIME:
                return pyDateTimeToToUint64(object);
            case TypeId::DATETIME_TZ:
                return pyDateTimeWithTzToUint64(object);
            case TypeId::DATE:
                return pyDateToUint64(object);
            case TypeId::TIME:
                return pyTimeToUint64(object);
            case TypeId::TIME_TZ:
                return pyTimeWithTzToUint64(object);
            case TypeId::DECIMAL: {
                const std::uint64_t value = pyDecimalToUint64(object);
                // a value that is not finite has no packed form: nothing is stored for it
                if (PyErr_Occurred()) {
                    PyErr_Clear();
                    // Leaves the switch for the common throw at the end, as an id without a
                    // conversion does.
                    break;
                }
                return value;
            }
            default:
                break;
        }
        THROWF_COLD(InputException, "Unable to convert object of type ", typeName(object), " to UInt64");
    }

    const char *PyTypeManager::extractString(PyObject *object) const
    {
        if (!object || !PyUnicode_Check(object)) {
            THROWF(InputException) << "Expected a string object, got " << typeName(object);
        }
        // The UTF-8 text is cached inside the string object: do not free it, and do not use it
        // after the object is gone. Encoding fails for lone surrogates such as U+D800.
        const char *text = PyUnicode_AsUTF8(object);
        if (!text) {
            PyErr_Clear();
            THROWF(InputException) << "Unable to encode Python string as UTF-8";
        }
        return text;
    }

    std::string_view PyTypeManager::extractStringView(PyObject *object) const
    {
        if (!object || !PyUnicode_Check(object)) {
            THROWF(InputException) << "Expected a string object, got " << typeName(object);
        }
        Py_ssize_t size = 0;
        // The size counts UTF-8 bytes, not characters, so "é" gives 2, and zeros inside the text
        // are kept. The view has the same lifetime as the string object.
        const char *text = PyUnicode_AsUTF8AndSize(object, &size);
        if (!text) {
            PyErr_Clear();
            THROWF(InputException) << "Unable to encode Python string as UTF-8";
        }
        return std::string_view(text, static_cast<std::size_t>(size));
    }

    object_model::ObjectAnyImpl &PyTypeManager::extractObject(PyObject *object) const
    {
        object_model::ObjectAnyImpl *found = PyToolkit::tryGetImmutableObject(object);
        if (!found) {
            THROWF(InputException) << "Expected a memo object";
        }
        return *found;
    }

    std::pair<const char *, Py_ssize_t> PyTypeManager::extractBytes(PyObject *object) const
    {
        if (!object || !PyBytes_Check(object)) {
            THROWF(InputException) << "Expected a bytes object, got " << typeName(object);
        }
        char *data = nullptr;
        Py_ssize_t size = 0;
        // Passing a size pointer lets bytes with embedded zeros through, which would otherwise be
        // an error. The data is the object's own buffer, not a copy, so it lives only as long as
        // the object.
        if (PyBytes_AsStringAndSize(object, &data, &size) < 0) {
            PyErr_Clear();
            THROWF(InputException) << "Unable to read Python bytes";
        }
        return {data, size};
    }

}
