#include <bindings/python/PyToolkit.hpp>

#include <cstring>
#include <limits>
#include <utility>

#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/TypeId.hpp>
#include <core/collections/pools/RC_LimitedStringPool.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/TagDef.hpp>
#include <workspace/AtomicContext.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    constinit SafeRMutex PyToolkit::m_api_mutex;

    PyToolkit::SafeRLock PyToolkit::lockApi() { return SafeRLock(m_api_mutex); }

    void PyToolkit::waitForApi(SafeRLock &lock)
    {
        if (isValid() && PyGILState_Check()) {
            WithGIL_Unlocked unlocked;
            lock.lock();
        } else {
            lock.lock();
        }
    }

    void PyToolkit::waitForAtomicOwner(SafeRLock &lock)
    {
        // once the interpreter finalises, the mutex is all an entry takes
        while (AtomicContext::getOwnerRelation() == AtomicContext::OwnerRelation::OTHER_THREAD && isValid()) {
            lock.unlock();
            AtomicContext::waitIfBlockedByOwnerRelation(AtomicContext::OwnerRelation::OTHER_THREAD, false);
            waitForApi(lock);
        }
    }

    GIL_Lock::GIL_Lock() noexcept : m_state(PyGILState_Ensure()) {}

    GIL_Lock::~GIL_Lock() { PyGILState_Release(m_state); }

    std::unique_ptr<GIL_Lock> PyToolkit::ensureLocked()
    {
        if (!Py_IsInitialized()) {
            return nullptr;
        }
        return std::make_unique<GIL_Lock>();
    }

    bool PyToolkit::isValid() noexcept
    {
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsInitialized() && !Py_IsFinalizing();
#else
        return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
    }

    void PyToolkit::setError(PyObject *type, std::uint64_t value) noexcept
    {
        PyObject *argument = PyLong_FromUnsignedLongLong(value);
        if (!argument) {
            // the memory error stands in its place
            return;
        }
        PyErr_SetObject(type, argument);
        Py_DECREF(argument);
    }

    namespace
    {
        // The entry's value (borrowed), null when absent or the dictionary is null.
        // InputException "Invalid type of object. Dictionary expected" for another object.
        PyObject *findItem(PyObject *dict, const std::string &key)
        {
            if (!dict) {
                return nullptr;
            }
            if (!PyDict_Check(dict)) {
                THROWF(InputException) << "Invalid type of object. Dictionary expected";
            }
            return PyDict_GetItemString(dict, key.c_str());
        }

        [[noreturn]] void invalidType(const std::string &key, const char *expected, PyObject *value)
        {
            THROWF_COLD(InputException, "Invalid type of: ", key, ". ", expected, " expected but got: ",
                        Py_TYPE(value)->tp_name);
        }

        [[noreturn]] void outOfRange(const std::string &key)
        {
            THROWF_COLD(InputException, "Invalid value of: ", key, ". Integer out of range");
        }

        // The entry's value converted by convert once check accepts it; refused raises.
        template <typename T, typename Check, typename Refused, typename Convert>
        std::optional<T> getTyped(PyObject *dict, const std::string &key, Check check, Refused refused,
                                  Convert convert)
        {
            auto gil = PyToolkit::ensureLocked();
            PyObject *value = findItem(dict, key);
            if (!value) {
                return std::nullopt;
            }
            if (!check(value)) {
                refused(value);
            }
            return convert(value);
        }

        bool isInteger(PyObject *value) { return PyLong_Check(value); }

        // Through a conversion whose failure sets the Python error.
        template <typename T, typename Convert>
        std::optional<T> getInteger(PyObject *dict, const std::string &key, Convert convert)
        {
            return getTyped<T>(
                dict, key, isInteger, [&](PyObject *value) { invalidType(key, "Integer", value); },
                [&](PyObject *value) {
                    const T result = convert(value);
                    if (PyErr_Occurred()) {
                        PyErr_Clear();
                        outOfRange(key);
                    }
                    return result;
                });
        }
    }

    std::optional<long> PyToolkit::getLong(PyObject *dict, const std::string &key)
    {
        return getInteger<long>(dict, key, PyLong_AsLong);
    }

    std::optional<unsigned long long> PyToolkit::getUnsignedLongLong(PyObject *dict, const std::string &key)
    {
        return getInteger<unsigned long long>(dict, key, PyLong_AsUnsignedLongLong);
    }

    std::optional<unsigned int> PyToolkit::getUnsignedInt(PyObject *dict, const std::string &key)
    {
        const auto value = getInteger<unsigned long>(dict, key, PyLong_AsUnsignedLong);
        return value ? std::optional<unsigned int>(static_cast<unsigned int>(*value)) : std::nullopt;
    }

    std::optional<bool> PyToolkit::getBool(PyObject *dict, const std::string &key)
    {
        return getTyped<bool>(
            dict, key, [](PyObject *value) { return PyBool_Check(value); },
            [&](PyObject *) { THROWF_COLD(InputException, "Invalid type of: ", key, ". Boolean expected"); },
            [](PyObject *value) { return value == Py_True; });
    }

    std::optional<std::string> PyToolkit::getString(PyObject *dict, const std::string &key)
    {
        const auto refused = [&](PyObject *) { THROWF_COLD(InputException, "Invalid type of: ", key, ". String expected"); };
        return getTyped<std::string>(
            dict, key, [](PyObject *value) { return PyUnicode_Check(value); }, refused,
            [&](PyObject *value) {
                Py_ssize_t size = 0;
                const char *text = PyUnicode_AsUTF8AndSize(value, &size);
                if (!text) {
                    // lone surrogates have no UTF-8 form
                    PyErr_Clear();
                    refused(value);
                }
                return std::string(text, static_cast<std::size_t>(size));
            });
    }

    bool PyToolkit::hasKey(PyObject *dict, const std::string &key)
    {
        auto gil = ensureLocked();
        return findItem(dict, key) != nullptr;
    }

    namespace
    {
        // The type's own decoration dict (borrowed), null for a type that is not a memo type.
        PyObject *decorationOf(PyTypeObject *type)
        {
            if (!type || !type->tp_dict) {
                return nullptr;
            }
            PyObject *decoration = PyDict_GetItemString(type->tp_dict, "__hvk_memo__");
            return decoration && PyDict_Check(decoration) ? decoration : nullptr;
        }

        // The UTF-8 text of the decoration's str entry, null when absent.
        const char *decorationText(PyTypeObject *type, const char *key)
        {
            PyObject *value = findItem(decorationOf(type), key);
            if (!value) {
                return nullptr;
            }
            const char *text = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
            if (!text) {
                PyErr_Clear();
                invalidType(key, "String", value);
            }
            return text;
        }
    }

    bool PyToolkit::isAnyMemoType(PyTypeObject *type) { return decorationOf(type) != nullptr; }

    std::string PyToolkit::getTypeName(PyTypeObject *type) { return type->tp_name ? type->tp_name : ""; }

    std::optional<std::string> PyToolkit::tryGetModuleName(PyTypeObject *type)
    {
        shared_py_object module(PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "__module__"));
        const char *text = module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
        PyErr_Clear();
        if (!text) {
            return std::nullopt;
        }
        if (std::strcmp(text, "__main__") != 0) {
            return std::string(text);
        }
        const char *file = decorationOf(type) ? decorationText(type, "file") : nullptr;
        if (!file) {
            return std::nullopt;
        }
        return getModuleNameFromFileName(file);
    }

    const char *PyToolkit::getMemoTypeID(PyTypeObject *type) { return decorationText(type, "type_id"); }

    const char *PyToolkit::getPrefixName(PyTypeObject *type) { return decorationText(type, "prefix"); }

    std::uint64_t PyToolkit::getFixtureUUID(PyTypeObject *type)
    {
        Workspace &workspace = m_py_workspace.getWorkspace();
        if (const char *prefix = getPrefixName(type)) {
            return workspace.getFixture(PrefixName(prefix), AccessType::READ_ONLY)->getUUID();
        }
        return workspace.getCurrentFixture()->getUUID();
    }

    std::vector<std::string> PyToolkit::getInitVars(PyTypeObject *type)
    {
        std::vector<std::string> names;
        PyObject *list = findItem(decorationOf(type), "init_vars");
        if (!list) {
            return names;
        }
        if (!PyList_Check(list)) {
            invalidType("init_vars", "List", list);
        }
        for (Py_ssize_t i = 0, size = PyList_Size(list); i < size; ++i) {
            PyObject *name = PyList_GetItem(list, i);
            const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
            if (!text) {
                PyErr_Clear();
                invalidType("init_vars", "String", name);
            }
            names.emplace_back(text);
        }
        return names;
    }

    std::uint32_t PyToolkit::getMemoFlags(PyTypeObject *type)
    {
        return getUnsignedInt(decorationOf(type), "flags").value_or(0);
    }

    bool PyToolkit::isSingleton(PyTypeObject *type) { return getBool(decorationOf(type), "singleton").value_or(false); }

    PyTypeObject *PyToolkit::getBaseMemoType(PyTypeObject *type)
    {
        PyTypeObject *base = type ? type->tp_base : nullptr;
        return isAnyMemoType(base) ? base : nullptr;
    }

    bool PyToolkit::compare(PyObject *lhs, PyObject *rhs)
    {
        const int result = PyObject_RichCompareBool(lhs, rhs, Py_EQ);
        if (result < 0) {
            PyErr_Clear();
            THROWF(InputException) << "Comparison failed";
        }
        return result == 1;
    }

}

namespace hvk::python
{

    ObjectHooks PyToolkit::m_object_hooks;

    ObjectHooks PyToolkit::setObjectHooks(const ObjectHooks &hooks) noexcept
    {
        return std::exchange(m_object_hooks, hooks);
    }

    namespace
    {
        // The hook, or the message of its missing kind raised.
        template <typename F> F hookOf(F hook, const char *expected)
        {
            if (!hook) {
                THROWF(InputException) << expected;
            }
            return hook;
        }

        // What the extractor finds in the object, InputException expected when nothing.
        template <typename T> T &extracted(T *(*hook)(PyObject *), PyObject *object, const char *expected)
        {
            T *found = hook ? hook(object) : nullptr;
            if (!found) {
                THROWF(InputException) << expected;
            }
            return *found;
        }

        constexpr const char *EXPECTED_MEMO = "Expected a memo object";
    }

    PyToolkit::MemoObject &PyToolkit::extractMutableObject(PyObject *object)
    {
        return extracted(m_object_hooks.m_memo_object, object, EXPECTED_MEMO);
    }

    PyToolkit::MemoImmutableObject &PyToolkit::extractImmutableObject(PyObject *object)
    {
        return extracted(m_object_hooks.m_memo_immutable_object, object, EXPECTED_MEMO);
    }

    std::optional<UniqueAddress> PyToolkit::postInit(FixtureLock &lock, PyObject *object)
    {
        return hookOf(m_object_hooks.m_post_init, EXPECTED_MEMO)(lock, object);
    }

    object_model::ObjectAnyImpl *PyToolkit::tryGetImmutableObject(PyObject *object)
    {
        return m_object_hooks.m_immutable_object ? m_object_hooks.m_immutable_object(object) : nullptr;
    }

    bool PyToolkit::hasMemoInstance(PyObject *object)
    {
        return hookOf(m_object_hooks.m_has_instance, EXPECTED_MEMO)(object);
    }

    UniqueAddress PyToolkit::getMemoUniqueAddress(PyObject *object)
    {
        return hookOf(m_object_hooks.m_unique_address, EXPECTED_MEMO)(object);
    }

    std::uint64_t PyToolkit::getFixtureUUID(PyObject *object)
    {
        if (PyType_Check(object)) {
            auto *type = reinterpret_cast<PyTypeObject *>(object);
            return isAnyMemoType(type) ? getFixtureUUID(type) : 0;
        }
        if (isEnumValue(object)) {
            const swine_ptr<Fixture> fixture = extractEnumValue(object).getFixture().lock();
            if (!fixture) {
                THROWF(InputException) << "Object no longer available";
            }
            return fixture->getUUID();
        }
        const auto [found, id] = getTypeManager().tryGetTypeId(Py_TYPE(object));
        if (found && (id == bindings::TypeId::OBJECT_ITERABLE || id == bindings::TypeId::OBJECT_ITERATOR)) {
            return extractObjectIterable(object).getFixture()->getUUID();
        }
        if (found && id == bindings::TypeId::HVK_TAG) {
            return extractTag(object).tryGetFixtureUUID();
        }
        return hookOf(m_object_hooks.m_fixture_uuid, EXPECTED_MEMO)(object);
    }

    bool PyToolkit::isMemoDead(PyObject *object) { return hookOf(m_object_hooks.m_is_dead, EXPECTED_MEMO)(object); }

    bool PyToolkit::isMemoDropped(PyObject *object)
    {
        return hookOf(m_object_hooks.m_is_dropped, EXPECTED_MEMO)(object);
    }

    bool PyToolkit::hasMemoAnyRefs(PyObject *object)
    {
        return hookOf(m_object_hooks.m_has_any_refs, EXPECTED_MEMO)(object);
    }

    void PyToolkit::incRefMemo(bool tag, PyObject *object)
    {
        hookOf(m_object_hooks.m_inc_ref, "Invalid memo object type for incRefMemo")(tag, object);
    }

    bool PyToolkit::decRefMemo(bool tag, PyObject *object)
    {
        return hookOf(m_object_hooks.m_dec_ref, "Invalid memo object type for decRefMemo")(tag, object);
    }

    object_model::Class &PyToolkit::getMemoType(PyObject *object)
    {
        return extracted(m_object_hooks.m_memo_type, object, EXPECTED_MEMO);
    }

    swine_ptr<Fixture> PyToolkit::extractObjectFixture(PyObject *object)
    {
        swine_ptr<Fixture> fixture = hookOf(m_object_hooks.m_fixture, EXPECTED_MEMO)(object);
        if (!fixture) {
            THROWF(InternalException) << "Object instance inaccessible";
        }
        return fixture;
    }

    bool PyToolkit::isEmbeddedMemoObject(PyObject *object)
    {
        return m_object_hooks.m_is_embedded && m_object_hooks.m_is_embedded(object);
    }

    bool PyToolkit::hasTagRefs(PyObject *object)
    {
        return hookOf(m_object_hooks.m_has_tag_refs, EXPECTED_MEMO)(object);
    }

    const object_model::EnumValue &PyToolkit::extractEnumValue(PyObject *object)
    {
        return extracted(m_object_hooks.m_enum_value, object, "Expected an EnumValue object");
    }

    const object_model::EnumValueRepr &PyToolkit::extractEnumValueRepr(PyObject *object)
    {
        return extracted(m_object_hooks.m_enum_value_repr, object, "Expected an EnumValueRepr object");
    }

    const object_model::FieldDef &PyToolkit::extractFieldDef(PyObject *object)
    {
        return extracted(m_object_hooks.m_field_def, object, "Expected a FieldDef object");
    }

    object_model::Class &PyToolkit::extractConstClass(PyObject *object)
    {
        return extracted(m_object_hooks.m_class, object, "Expected a Class object");
    }

    object_model::TagDef &PyToolkit::extractTag(PyObject *object)
    {
        return extracted(m_object_hooks.m_tag, object, "Expected a Tag object");
    }

    const object_model::TagSet &PyToolkit::extractTagSet(PyObject *object)
    {
        return extracted(m_object_hooks.m_tag_set, object, "Expected a TagSet object");
    }

    const object_model::CompositeTagDef &PyToolkit::extractCompositeTag(PyObject *object)
    {
        return extracted(m_object_hooks.m_composite_tag, object, "Expected a CompositeTag object");
    }

    const object_model::ObjectIterable &PyToolkit::extractObjectIterable(PyObject *object)
    {
        return extracted(m_object_hooks.m_object_iterable, object, "Expected an ObjectIterable object");
    }

    const object_model::ObjectIterable &PyToolkit::getPredicateIterable(PyObject *object)
    {
        const object_model::ObjectIterable &iterable =
            extracted(m_object_hooks.m_object_iterable, object, "Predicate object must be an ObjectIterable");
        if (!iterable.isPredicateOnly()) {
            THROWF(InputException) << "Predicate object must be created with hvk.predicate";
        }
        return iterable;
    }

    bool PyCompositeTag_Check(PyObject *object)
    {
        const auto [found, id] = PyToolkit::getTypeManager().tryGetTypeId(Py_TYPE(object));
        return found && id == bindings::TypeId::HVK_COMPOSITE_TAG;
    }

    namespace
    {
        const char *tagText(PyObject *object)
        {
            if (!object || !PyUnicode_Check(object)) {
                THROWF(InputException) << "Unable to resolve object as tag";
            }
            return PyToolkit::getTypeManager().extractString(object);
        }
    }

    std::uint32_t PyToolkit::addTagFromString(PyObject *object, pools::RC_LimitedStringPool &pool, bool &added)
    {
        const char *text = tagText(object);
        added = false;
        return pool.add(added, text);
    }

    std::uint32_t PyToolkit::getTagFromString(PyObject *object, const pools::RC_LimitedStringPool &pool)
    {
        return pool.get(tagText(object));
    }

}
