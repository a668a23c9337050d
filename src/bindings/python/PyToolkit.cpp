/*
 * Connects the object model with the Python interpreter: it guards entry into the library, reads
 * typed settings from dictionaries, answers questions about memo types and reaches into Python
 * objects. Entry takes the API mutex without holding up the interpreter, then waits for another
 * thread's atomic context to end. Dictionary readers take the interpreter's lock themselves and
 * turn Python errors into InputException. Questions about objects go through one shared table of
 * function pointers, m_object_hooks, which setObjectHooks can swap; hookOf and extracted handle
 * entries that are missing or find nothing.
 */
#include <bindings/python/PyToolkit.hpp>

#include <cstring>
#include <limits>
#include <utility>

#include <bindings/python/DroppedContexts.hpp>
#include <bindings/python/Memo.hpp>
#include <bindings/python/MemoTypeDecoration.hpp>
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

    // constinit has the mutex ready before any dynamic initialisation runs, so there is no
    // start-up order to respect.
    constinit SafeRMutex PyToolkit::m_api_mutex;

    PyToolkit::SafeRLock PyToolkit::lockApi() { return SafeRLock(m_api_mutex); }

    void PyToolkit::waitForApi(SafeRLock &lock)
    {
        // A thread that kept the interpreter's lock while waiting here could block the mutex's
        // holder as soon as that one needs the interpreter, and neither would get on. The lock is
        // therefore given up for the wait. Without it, or with the interpreter finalising, there
        // is nothing to give up and the mutex is taken directly.
        if (isValid() && PyGILState_Check()) {
            WithGIL_Unlocked unlocked;
            lock.lock();
        } else {
            lock.lock();
        }
    }

    void PyToolkit::enterOutermost(SafeRLock &lock)
    {
        // once the interpreter finalises, the mutex is all an entry takes
        while (AtomicContext::getOwnerRelation() == AtomicContext::OwnerRelation::OTHER_THREAD && isValid()) {
            // The caller comes in with the mutex held and gets it back held. It is released for
            // the wait so that the thread owning the context can enter and finish. The relation is
            // tested again after each wait, because another context may have begun before the
            // mutex was regained.
            lock.unlock();
            AtomicContext::waitIfBlockedByOwnerRelation(AtomicContext::OwnerRelation::OTHER_THREAD, false);
            waitForApi(lock);
        }
        // Runs after the loop, with the mutex held and no other thread's context in the way,
        // unless the interpreter is finalising.
        if (DroppedContexts::any()) {
            DroppedContexts::endThisThreads();
        }
    }

    // PyGILState_Ensure may be nested, also on a thread that already holds the lock. The saved
    // state belongs to this call, so the object must be destroyed on the thread that made it.
    GIL_Lock::GIL_Lock() noexcept : m_state(PyGILState_Ensure()) {}

    GIL_Lock::~GIL_Lock() { PyGILState_Release(m_state); }

    std::unique_ptr<GIL_Lock> PyToolkit::ensureLocked()
    {
        // Without an interpreter there is no lock to take; the null result tells the caller so.
        if (!Py_IsInitialized()) {
            return nullptr;
        }
        return std::make_unique<GIL_Lock>();
    }

    bool PyToolkit::isValid() noexcept
    {
#if PY_VERSION_HEX >= 0x030D0000
        // The public name exists from Python 3.13 on; older versions have only the underscored one
        // used below.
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
        // PyErr_SetObject takes its own references, so the argument made here still has to be
        // released.
        PyErr_SetObject(type, argument);
        Py_DECREF(argument);
    }

    namespace
    {
        // The entry's value (borrowed), null when absent or the dictionary is null.
        // InputException "Invalid type of object. Dictionary expected" for another object.
        PyObject *findItem(PyObject *dict, const std::string &key)
        {
            // A null dictionary reads as an empty one, so optional settings can be passed as null.
            if (!dict) {
                return nullptr;
            }
            if (!PyDict_Check(dict)) {
                THROWF(InputException) << "Invalid type of object. Dictionary expected";
            }
            // The reference is borrowed and valid only while the dictionary keeps the entry. A
            // missing key gives null without a Python error.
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
            // The variable is there for its lifetime: the lock must cover the lookup, the check
            // and the conversion, since the value is only borrowed from the dictionary.
            auto gil = PyToolkit::ensureLocked();
            PyObject *value = findItem(dict, key);
            if (!value) {
                return std::nullopt;
            }
            if (!check(value)) {
                // Every refused passed in must throw; if it returned, the rejected value would be
                // converted after all.
                refused(value);
            }
            return convert(value);
        }

        // Python's bool is a subclass of int, so True passes and reads as 1.
        bool isInteger(PyObject *value) { return PyLong_Check(value); }

        // Through a conversion whose failure sets the Python error.
        template <typename T, typename Convert>
        std::optional<T> getInteger(PyObject *dict, const std::string &key, Convert convert)
        {
            return getTyped<T>(
                dict, key, isInteger, [&](PyObject *value) { invalidType(key, "Integer", value); },
                [&](PyObject *value) {
                    const T result = convert(value);
                    // The result alone cannot show a failure, since -1 is also a valid long, so
                    // the Python error decides. For instance, -1 read as an unsigned number sets
                    // an OverflowError, which is cleared and becomes "Integer out of range". An
                    // error already pending before the call would be mistaken for one of the
                    // conversion.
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
        // Stricter than the integer readers: 1 or 0 is refused, only True and False pass. As these
        // two are single objects, comparing pointers is enough to read the value.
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
                // Copies the text, because the buffer belongs to the Python str. The explicit size
                // keeps embedded zero characters.
                return std::string(text, static_cast<std::size_t>(size));
            });
    }

    bool PyToolkit::hasKey(PyObject *dict, const std::string &key)
    {
        auto gil = ensureLocked();
        // An entry whose value is None counts as present, while the typed readers above refuse it
        // as the wrong type. An object that is no dictionary throws here as well.
        return findItem(dict, key) != nullptr;
    }

    bool PyToolkit::isAnyMemoType(PyTypeObject *type) noexcept { return PyAnyMemoType_Check(type); }

    std::string PyToolkit::getTypeName(PyTypeObject *type) { return type->tp_name ? type->tp_name : ""; }

    std::string PyToolkit::getMemoClassName(PyTypeObject *type)
    {
        // For a nested class the qualified name includes the outer one, as in "Outer.Inner". If
        // the attribute is missing, is no str or has no UTF-8 form, the pending error is cleared
        // and the plain type name is used.
        shared_py_object qualname(PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "__qualname__"));
        const char *text = qualname && PyUnicode_Check(qualname.get()) ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
        if (!text) {
            PyErr_Clear();
            return getTypeName(type);
        }
        return text;
    }

    std::optional<std::string> PyToolkit::tryGetModuleName(PyTypeObject *type)
    {
        shared_py_object module(PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "__module__"));
        const char *text = module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
        // Either the attribute lookup or the encoding may have set an error, so it is cleared on
        // every path; the text itself stays valid while module is held.
        PyErr_Clear();
        if (!text) {
            return std::nullopt;
        }
        // Every script run directly has the module name "__main__", which says nothing about where
        // the type comes from, so the name is derived from the file recorded for the memo type.
        // Other types, and memo types without a file, give no name.
        if (std::strcmp(text, "__main__") != 0) {
            return std::string(text);
        }
        const char *file = isAnyMemoType(type) ? MemoTypeDecoration::get(type).getFile() : nullptr;
        if (!file) {
            return std::nullopt;
        }
        return getModuleNameFromFileName(file);
    }

    const char *PyToolkit::getMemoTypeID(PyTypeObject *type) { return MemoTypeDecoration::get(type).getTypeId(); }

    const char *PyToolkit::getPrefixName(PyTypeObject *type)
    {
        const MemoTypeDecoration &decoration = MemoTypeDecoration::get(type);
        // Null stands for a type that is not bound to a prefix of its own.
        return decoration.isScoped() ? decoration.getPrefixName().c_str() : nullptr;
    }

    std::uint64_t PyToolkit::getFixtureUUID(PyTypeObject *type)
    {
        // MemoTypeDecoration is consulted only for memo types; other types get 0, which callers
        // read as no prefix.
        return isAnyMemoType(type) ? MemoTypeDecoration::get(type).getFixtureUUID(AccessType::READ_ONLY) : 0;
    }

    std::vector<std::string> PyToolkit::getInitVars(PyTypeObject *type)
    {
        return MemoTypeDecoration::get(type).getInitVars();
    }

    std::uint32_t PyToolkit::getMemoFlags(PyTypeObject *type)
    {
        return isAnyMemoType(type) ? MemoTypeDecoration::get(type).getFlags().value() : 0;
    }

    bool PyToolkit::isSingleton(PyTypeObject *type) noexcept { return PyMemoType_IsSingleton(type); }

    PyTypeObject *PyToolkit::getBaseMemoType(PyTypeObject *type) noexcept
    {
        // Looks two steps up the base chain: for C with base B and B with base A, only A is
        // considered, and B is skipped even if it is a memo type. A null link at the first step
        // ends the walk.
        PyTypeObject *base = type && type->tp_base ? type->tp_base->tp_base : nullptr;
        return isAnyMemoType(base) ? base : nullptr;
    }


    bool PyToolkit::compare(PyObject *lhs, PyObject *rhs)
    {
        // An object compared with itself counts as equal without its __eq__ being called. If
        // __eq__ raises, its exception is dropped and replaced by the InputException.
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

    ObjectHooks PyToolkit::m_object_hooks = memoObjectHooks();

    ObjectHooks PyToolkit::setObjectHooks(const ObjectHooks &hooks) noexcept
    {
        // Returns the hooks in force before, so a caller can put them back later. The table is
        // shared by the whole process.
        return std::exchange(m_object_hooks, hooks);
    }

    namespace
    {
        // The hook, or the message of its missing kind raised.
        template <typename F> F hookOf(F hook, const char *expected)
        {
            // Tested before the call so that an unset entry ends in a readable exception, not in a
            // call through a null pointer.
            if (!hook) {
                THROWF(InputException) << expected;
            }
            return hook;
        }

        // What the extractor finds in the object, InputException expected when nothing.
        template <typename T> T &extracted(T *(*hook)(PyObject *), PyObject *object, const char *expected)
        {
            // A hook that is not set and a hook that finds nothing are treated alike, so callers
            // get either a valid reference or the exception.
            T *found = hook ? hook(object) : nullptr;
            if (!found) {
                THROWF(InputException) << expected;
            }
            return *found;
        }

        constexpr const char *EXPECTED_MEMO = "Expected a memo object";
    }

    std::optional<UniqueAddress> PyToolkit::postInit(FixtureLock &lock, PyObject *object)
    {
        return hookOf(m_object_hooks.m_post_init, EXPECTED_MEMO)(lock, object);
    }

    object_model::ObjectAnyImpl *PyToolkit::tryGetImmutableObject(PyObject *object)
    {
        // A missing hook answers null here instead of throwing, so callers can probe an object;
        // isEmbeddedMemoObject likewise answers false.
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
        // The kinds are told apart in order: type objects, enum values, queries and their
        // iterators, tags, and finally memo objects. The memo hook must come last, since it is
        // given whatever no earlier test claimed.
        if (PyType_Check(object)) {
            auto *type = reinterpret_cast<PyTypeObject *>(object);
            return isAnyMemoType(type) ? getFixtureUUID(type) : 0;
        }
        if (isEnumValue(object)) {
            // The enum value does not keep its fixture open, so the reference has to be locked
            // first, and that fails once the fixture is gone.
            const swine_ptr<Fixture> fixture = extractEnumValue(object).getFixture().lock();
            if (!fixture) {
                THROWF(InputException) << "Object no longer available";
            }
            return fixture->getUUID();
        }
        const auto [found, id] = getTypeManager().tryGetTypeId(Py_TYPE(object));
        // The id means something only when found is true, so found is tested first.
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
        // Two different failures: no hook raises InputException, while a hook that returns no
        // fixture means an object whose instance cannot be reached and raises InternalException.
        // Callers never see a null fixture.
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
        // Being a query is not enough: an ordinary ObjectIterable is refused with a message of its
        // own.
        if (!iterable.isPredicateOnly()) {
            THROWF(InputException) << "Predicate object must be created with hvk.predicate";
        }
        return iterable;
    }

    bool PyCompositeTag_Check(PyObject *object)
    {
        // Decided by the type id registered for the object's type, so the hooks are not involved.
        const auto [found, id] = PyToolkit::getTypeManager().tryGetTypeId(Py_TYPE(object));
        return found && id == bindings::TypeId::HVK_COMPOSITE_TAG;
    }

    namespace
    {
        const char *tagText(PyObject *object)
        {
            // Null is refused together with anything that is no str, so both pool functions below
            // always work on an actual string.
            if (!object || !PyUnicode_Check(object)) {
                THROWF(InputException) << "Unable to resolve object as tag";
            }
            return PyToolkit::getTypeManager().extractString(object);
        }
    }

    std::uint32_t PyToolkit::addTagFromString(PyObject *object, pools::RC_LimitedStringPool &pool, bool &added)
    {
        const char *text = tagText(object);
        // Reset before the pool is asked, so the caller's earlier value cannot be taken for the
        // answer. If the object is no str, the exception comes first and the flag is left
        // untouched.
        added = false;
        return pool.add(added, text);
    }

    std::uint32_t PyToolkit::getTagFromString(PyObject *object, const pools::RC_LimitedStringPool &pool)
    {
        // The pool is const here: this only looks the text up, where addTagFromString may insert
        // it.
        return pool.get(tagText(object));
    }

}
