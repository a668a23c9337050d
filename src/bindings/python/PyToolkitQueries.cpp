/*
 * Answers questions about Python objects and converts between Python and C++ values through the
 * CPython API and the type manager. Type checks feed the storage class decision, and callables are
 * turned into dotted names and looked up again from them. Accessors clear the pending Python error
 * and throw a C++ exception, while the makers for numbers, strings, bytes and packed values clear
 * it and return an empty object. Since pending errors are per-thread interpreter state, the code
 * has to run with the GIL held.
 */
#include <bindings/python/PyToolkit.hpp>

#include <cstring>
#include <new>

#include <bindings/python/Memo.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/PyWeakProxy.hpp>
#include <bindings/python/TypeId.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <bindings/python/collections/PyTuple.hpp>
#include <bindings/python/types/PyDatetime.hpp>
#include <bindings/python/types/PyDecimal.hpp>
#include <bindings/python/types/PyObjectIterable.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/object/ObjectAnyImpl.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/value/StorageClass.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    using bindings::TypeId;

    namespace
    {
        bool hasTypeId(PyObject *object, TypeId id)
        {
            // The lookup uses the object's type and reports an unregistered type through the found
            // flag, so found_id is compared only when the flag is set.
            const auto [found, found_id] = PyToolkit::getTypeManager().tryGetTypeId(Py_TYPE(object));
            return found && found_id == id;
        }

        // str() of the pending error, fetched and so cleared; none when str() fails.
        std::optional<std::string> fetchErrorText()
        {
            PyObject *type = nullptr;
            PyObject *value = nullptr;
            PyObject *traceback = nullptr;
            PyErr_Fetch(&type, &value, &traceback);
            // Normalizing can replace the three pointers, because a fetched value may be null or
            // not yet an exception instance. They are therefore handed to owning holders only
            // afterwards.
            PyErr_NormalizeException(&type, &value, &traceback);
            const shared_py_object held_type(type), held_value(value), held_traceback(traceback);
            // With no error pending the value stays null, the text stays empty and the function
            // returns none.
            const shared_py_object text(value ? PyObject_Str(value) : nullptr);
            Py_ssize_t size = 0;
            const char *utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
            if (!utf8) {
                // A failing str() or UTF-8 conversion sets a new Python error, which must not stay
                // pending after the return.
                PyErr_Clear();
                return std::nullopt;
            }
            // The characters belong to the text object, which is released on return, so they are
            // copied with their explicit size.
            return std::string(utf8, static_cast<std::size_t>(size));
        }

        // The UTF-8 text of the object's attribute, none (no error pending) without one or
        // when it is not decodable; decodable tells which.
        std::optional<std::string_view> attributeText(PyObject *object, const char *name, shared_py_object &held,
                                                      bool &decodable)
        {
            // The returned view points into the UTF-8 buffer of this string object. The caller
            // passes in held and must keep it alive and unchanged for as long as it uses the view.
            held = shared_py_object(PyObject_GetAttrString(object, name));
            decodable = true;
            if (!held) {
                PyErr_Clear();
                return std::nullopt;
            }
            Py_ssize_t size = 0;
            // An attribute that is not a string takes the same path as one that cannot be encoded,
            // so a __name__ set to 5 is reported as not decodable rather than as missing.
            const char *text = PyUnicode_Check(held.get()) ? PyUnicode_AsUTF8AndSize(held.get(), &size) : nullptr;
            if (!text) {
                PyErr_Clear();
                decodable = false;
                return std::nullopt;
            }
            return std::string_view(text, static_cast<std::size_t>(size));
        }

        // A new reference, or the error raised as "Failed to unload CALLABLE: " + its text.
        shared_py_object unloaded(PyObject *object, const char *fallback)
        {
            if (!object) {
                PyToolkit::throwErrorWithPyErrorCheck("Failed to unload CALLABLE: ", fallback);
            }
            return shared_py_object(object);
        }

        shared_py_object importModule(std::string_view name)
        {
            // The name is a slice of a longer text and need not end in a null character, hence the
            // explicit length.
            const shared_py_object text =
                unloaded(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())), "could not import module");
            // a module already imported is had without the import machinery
            if (PyObject *module = PyImport_GetModule(text.get())) {
                return shared_py_object(module);
            }
            // A null from PyImport_GetModule means either that the module is not loaded yet, with
            // no error set, or that the lookup failed. Only the first case may go on to the
            // import.
            if (PyErr_Occurred()) {
                PyToolkit::throwErrorWithPyErrorCheck("Failed to unload CALLABLE: ", "could not import module");
            }
            return unloaded(PyImport_Import(text.get()), "could not import module");
        }
    }

    bool PyToolkit::isEnumValue(PyObject *object) { return hasTypeId(object, TypeId::HVK_ENUM_VALUE); }

    bool PyToolkit::isFieldDef(PyObject *object) { return hasTypeId(object, TypeId::HVK_FIELD_DEF); }

    bool PyToolkit::isClassObject(PyObject *object) { return hasTypeId(object, TypeId::HVK_CLASS); }

    bool PyToolkit::isTag(PyObject *object) { return hasTypeId(object, TypeId::HVK_TAG); }

    bool PyToolkit::isExpiredRef(PyObject *object) { return hasTypeId(object, TypeId::MEMO_EXPIRED_REF); }

    bool PyToolkit::isWeakProxy(PyObject *object) { return hasTypeId(object, TypeId::HVK_WEAK_PROXY); }

    bool PyToolkit::isMemoObject(PyObject *object)
    {
        return PyMemo_Check<MemoRecord>(object);
    }

    bool PyToolkit::isAnyMemoObject(PyObject *object)
    {
        return isMemoObject(object) || isMemoImmutableObject(object) || isEmbeddedMemoObject(object);
    }

    bool PyToolkit::isMaterialized(PyObject *object)
    {
        // Only regular and immutable memo objects can be pending. Embedded objects and plain
        // Python values count as materialized and never reach hasMemoInstance.
        if (isEmbeddedMemoObject(object) || !(isMemoObject(object) || isMemoImmutableObject(object))) {
            return true;
        }
        return hasMemoInstance(object);
    }

    std::string PyToolkit::getModuleName(PyTypeObject *type)
    {
        // Callers that can cope with a type without a module name use tryGetModuleName; here the
        // empty result becomes an InputException.
        std::optional<std::string> name = tryGetModuleName(type);
        if (!name) {
            THROWF(InputException) << "Could not get module name for class " << getTypeName(type);
        }
        return std::move(*name);
    }

    TypeId PyToolkit::getTypeId(PyObject *object) { return getTypeManager().getTypeId(object); }

    // Adjusts the storage class for a reference to the object written from the given fixture. Weak
    // proxies are resolved first, so the later tests see the target, and embedded objects are
    // settled before the general prefix comparison.
    object_model::StorageClass PyToolkit::getStorageClass(object_model::StorageClass storage_class,
                                                          const swine_ptr<Fixture> &fixture, PyObject *object)
    {
        // a weak proxy refers to where its target lives
        if (PyObject *target = followWeakProxy(object)) {
            object = target;
        }
        if (isEmbeddedMemoObject(object)) {
            if (getEmbeddedMemoFixture(object)->getUUID() != fixture->getUUID()) {
                THROWF(InputException) << "Embedded immutable object references cannot cross prefixes";
            }
            // Within one prefix an OBJECT_REF to an embedded object becomes EMBEDDED_OBJECT_REF,
            // and other storage classes pass through unchanged.
            return storage_class == object_model::StorageClass::OBJECT_REF
                       ? object_model::StorageClass::EMBEDDED_OBJECT_REF
                       : storage_class;
        }
        // a pending immutable object has no prefix yet: it is written where it is referenced
        const bool stored = isMemoObject(object) || (isMemoImmutableObject(object) && isMaterialized(object));
        // The fixture is asked for only when the object is stored. An object living in prefix A
        // and referenced from prefix B yields OBJECT_LONG_WEAK_REF whatever class was passed in;
        // within the same prefix the class is kept.
        if (stored && getMemoFixture(object)->getUUID() != fixture->getUUID()) {
            return object_model::StorageClass::OBJECT_LONG_WEAK_REF;
        }
        return storage_class;
    }

    // Returns the module name for a module and "module.qualname" for a function or class, the form
    // getFunctionFromFullyQualifiedName can walk again. Objects that such a walk could not reach,
    // such as lambdas and nested functions, are refused with an InputException.
    std::string PyToolkit::getFullyQualifiedName(PyObject *object)
    {
        if (!object) {
            THROWF(InputException) << "Null function object";
        }
        shared_py_object held;
        bool decodable = true;
        if (PyModule_Check(object)) {
            const auto name = attributeText(object, "__name__", held, decodable);
            if (!name) {
                THROWF(InputException) << (decodable ? "Failed to get module name"
                                                     : "Failed to decode module name as UTF-8");
            }
            return std::string(*name);
        }
        // Bound methods forward attribute reads to their function, so they would pass the name
        // checks below and lose their instance. They have to be refused before that.
        if (Py_TYPE(object) == &PyMethod_Type) {
            THROWF(InputException) << "Methods are not allowed as CALLABLE members";
        }
        // A builtin such as len also has a name, a qualname and a module, so the attribute checks
        // alone would let it through.
        if (PyCFunction_Check(object)) {
            THROWF(InputException) << "Built-in C functions are not allowed as CALLABLE members";
        }
        shared_py_object held_qualname, held_module;
        bool qualname_decodable = true, module_decodable = true;
        // Each attribute has its own holder and flag, because the three views are used together
        // below and the error message depends on whether one was missing or merely undecodable.
        const auto name = attributeText(object, "__name__", held, decodable);
        const auto qualname = attributeText(object, "__qualname__", held_qualname, qualname_decodable);
        const auto module = attributeText(object, "__module__", held_module, module_decodable);
        if (!name || !qualname || !module) {
            THROWF(InputException) << (decodable && qualname_decodable && module_decodable
                                           ? "Failed to get function name, qualname, or module"
                                           : "Failed to decode function attributes as UTF-8");
        }
        if (*name == "<lambda>") {
            THROWF(InputException) << "Lambda functions are not allowed as CALLABLE members";
        }
        // Python puts "<locals>" into the qualname of anything defined inside a function, as in
        // "outer.<locals>.inner". Such an object is no attribute of its module and could not be
        // found again by name.
        if (qualname->find("<locals>") != std::string_view::npos) {
            THROWF(InputException) << "Decorated or nested functions are not allowed as CALLABLE members";
        }
        std::string text;
        // One extra byte is for the dot: "pkg.mod" and "K.run" need 7 + 1 + 5 = 13 characters for
        // "pkg.mod.K.run".
        text.reserve(module->size() + 1 + qualname->size());
        text.append(*module).append(1, '.').append(*qualname);
        return text;
    }

    shared_py_object PyToolkit::getFunctionFromFullyQualifiedName(const char *data, std::size_t size)
    {
        std::string_view text;
        std::string copy;
        try {
            // The lookups below can run Python code, so they work on a private copy instead of the
            // caller's buffer. An allocation failure is reported as an InputException like the
            // other unload errors.
            copy.assign(data, size);
            text = copy;
        } catch (const std::bad_alloc &) {
            THROWF(InputException) << "Failed to unload CALLABLE: memory allocation failed";
        }
        const std::size_t first_dot = text.find('.');
        // Only the part before the first dot is imported; the later parts are attribute lookups.
        // Without a dot, substr takes the whole text and the module itself is returned.
        shared_py_object current = importModule(text.substr(0, first_dot));
        // For "pkg.mod.f" start is 3 and end is 7, giving "mod"; then start is 7 and end is npos,
        // giving "f", and npos ends the loop. A trailing dot, as in "pkg.", adds no lookup because
        // start + 1 equals the size.
        for (std::size_t start = first_dot; start != std::string_view::npos && start + 1 < text.size();) {
            const std::size_t end = text.find('.', start + 1);
            const std::string_view part =
                text.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
            const shared_py_object name =
                unloaded(PyUnicode_FromStringAndSize(part.data(), Py_ssize_t(part.size())), "attribute missing");
            current = unloaded(PyObject_GetAttr(current.get(), name.get()), "attribute missing");
            start = end;
        }
        return current;
    }

    shared_py_object PyToolkit::getIterator(PyObject *object)
    {
        shared_py_object iterator(PyObject_GetIter(object));
        if (!iterator) {
            // The original Python error, for example a TypeError for an object that is not
            // iterable, is dropped in favour of a fixed message.
            PyErr_Clear();
            THROWF(InputException) << "Unable to get iterator";
        }
        return iterator;
    }

    shared_py_object PyToolkit::next(PyObject *iterator)
    {
        shared_py_object item(PyIter_Next(iterator));
        // PyIter_Next returns null both at the end and on failure, and only a pending error tells
        // them apart. An empty result therefore means the iterator is exhausted.
        if (!item && PyErr_Occurred()) {
            throwErrorWithPyErrorCheck("Iteration failed: ", "");
        }
        return item;
    }

    std::size_t PyToolkit::length(PyObject *object)
    {
        const Py_ssize_t size = PySequence_Size(object);
        if (size < 0) {
            PyErr_Clear();
            THROWF(InputException) << "Unable to get sequence length";
        }
        return static_cast<std::size_t>(size);
    }

    shared_py_object PyToolkit::getItem(PyObject *sequence, std::size_t index)
    {
        // An index above PY_SSIZE_T_MAX would turn negative in the cast, and a negative index can
        // count from the end of the sequence. It is treated as a failed lookup instead.
        PyObject *item = index <= std::size_t(PY_SSIZE_T_MAX) ? PySequence_GetItem(sequence, Py_ssize_t(index))
                                                              : nullptr;
        if (!item) {
            PyErr_Clear();
            THROWF(InputException) << "Unable to get sequence item at index " << index;
        }
        return shared_py_object(item);
    }

    shared_py_object PyToolkit::getMappingItem(PyObject *mapping, PyObject *key)
    {
        shared_py_object item(PyObject_GetItem(mapping, key));
        if (!item) {
            // A missing key and an unhashable key end in the same exception, since the Python
            // error is discarded.
            PyErr_Clear();
            THROWF(InputException) << "Unable to get mapping item";
        }
        return item;
    }

    shared_py_object PyToolkit::makeTuple(const std::vector<shared_py_object> &items)
    {
        shared_py_object tuple(PyTuple_New(Py_ssize_t(items.size())));
        if (!tuple) {
            PyErr_Clear();
            THROWF(MemoryException) << "Unable to make a tuple of " << items.size() << " items";
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            PyObject *item = items[i].get();
            // PyTuple_SET_ITEM takes over a reference while the vector keeps its own, so each item
            // needs one more. The X form tolerates an empty item, which is stored as a null slot.
            Py_XINCREF(item);
            PyTuple_SET_ITEM(tuple.get(), Py_ssize_t(i), item);
        }
        return tuple;
    }

    PyObject *const *PyToolkit::unpackTuple(PyObject *object)
    {
        if (!PyTuple_Check(object)) {
            THROWF(InputException) << "Invalid type in unpackTuple";
        }
        // The array belongs to the tuple and its items are borrowed, so the pointer is valid only
        // while the caller keeps the tuple alive. For an empty tuple it must not be dereferenced.
        return &PyTuple_GET_ITEM(object, 0);
    }

    // Throws with the message followed by the text of the pending Python error, or by the fallback
    // if none is pending. Fetching the text clears the error, so it does not linger beside the C++
    // exception.
    void PyToolkit::throwErrorWithPyErrorCheck(const char *message, const char *fallback)
    {
        if (!PyErr_Occurred()) {
            THROWF_COLD(InputException, message, fallback);
        }
        const std::string text = fetchErrorText().value_or("Unknown Python error");
        THROWF_COLD(InputException, message, text);
    }

    // Reading the error consumes it: a second call in a row returns "Unknown Python error".
    std::string PyToolkit::getLastError() { return fetchErrorText().value_or("Unknown Python error"); }

    std::int64_t PyToolkit::getInt64(PyObject *object) { return getTypeManager().extractInt64(object); }

    double PyToolkit::getDouble(PyObject *object)
    {
        // PyFloat_AS_DOUBLE does no checking of its own, so the type has to be tested first. A
        // Python int is refused, not converted.
        if (!PyFloat_Check(object)) {
            THROWF(InputException) << "Expected a float object, got " << getTypeName(object);
        }
        return PyFloat_AS_DOUBLE(object);
    }

    std::string_view PyToolkit::getString(PyObject *object) { return getTypeManager().extractStringView(object); }

    std::pair<const char *, Py_ssize_t> PyToolkit::getBytes(PyObject *object)
    {
        return getTypeManager().extractBytes(object);
    }

    std::uint64_t PyToolkit::extractUInt64(PyObject *object) { return getTypeManager().extractUInt64(object); }

    void PyToolkit::serializeObjectIterable(PyObject *object, std::vector<std::uint8_t> &bytes)
    {
        extractObjectIterable(object).serialize(bytes);
    }

    namespace
    {
        // The new object, or empty with the refusal cleared.
        shared_py_object made(PyObject *object) noexcept
        {
            // Callers can detect a failure only by the empty result, as the reason is thrown away
            // here.
            if (!object) {
                PyErr_Clear();
            }
            return shared_py_object(object);
        }
    }

    shared_py_object PyToolkit::makeInt64(std::int64_t value) { return made(PyLong_FromLongLong(value)); }

    shared_py_object PyToolkit::makeDouble(double value) { return made(PyFloat_FromDouble(value)); }

    shared_py_object PyToolkit::makeString(const char *data, std::size_t size)
    {
        // The size is explicit, so embedded null characters are kept. Bytes that are not valid
        // UTF-8 give an empty result.
        return made(PyUnicode_FromStringAndSize(data, Py_ssize_t(size)));
    }

    shared_py_object PyToolkit::makeBytes(const void *data, std::size_t size)
    {
        return made(PyBytes_FromStringAndSize(static_cast<const char *>(data), Py_ssize_t(size)));
    }

    shared_py_object PyToolkit::makePacked(object_model::StorageClass storage_class, std::uint64_t value)
    {
        using object_model::StorageClass;
        switch (storage_class) {
        case StorageClass::DATE:
            return made(uint64ToPyDate(value));
        case StorageClass::DATETIME:
            return made(uint64ToPyDatetime(value));
        case StorageClass::DATETIME_TZ:
            return made(uint64ToPyDatetimeWithTZ(value));
        case StorageClass::TIME:
            return made(uint64ToPyTime(value));
        case StorageClass::TIME_TZ:
            return made(uint64ToPyTimeWithTz(value));
        case StorageClass::DECIMAL:
            return made(uint64ToPyDecimal(value));
        // A storage class without a packed Python form gives an empty object, which the caller
        // cannot tell from a failed conversion.
        default:
            return {};
        }
    }

    shared_py_object PyToolkit::getLangConstant(unsigned code)
    {
        return shared_py_object(getTypeManager().getLangConstant(code));
    }

    shared_py_object PyToolkit::getLangObject(PyTypeObject *type)
    {
        // The type pointer is borrowed from the caller. Using the plain constructor, which
        // elsewhere takes over new references, would later release a reference that was never
        // acquired.
        return shared_py_object::fromBorrowed(reinterpret_cast<PyObject *>(type));
    }

    swine_ptr<Fixture> PyToolkit::WeakTarget::getFixture() const { return m_object->getFixture(); }

    UniqueAddress PyToolkit::WeakTarget::getUniqueAddress() const { return m_object->getUniqueAddress(); }

    PyToolkit::WeakTarget PyToolkit::extractObject(PyObject *object)
    {
        return WeakTarget(getTypeManager().extractAnyObject(object));
    }

    swine_ptr<Fixture> PyToolkit::getMemoFixture(PyObject *object) { return extractObjectFixture(object); }

    std::uint32_t PyToolkit::getExtRefcount(PyObject *object) { return python::getExtRefcount(object, 1); }

    shared_py_object PyToolkit::tryMake_HVKTuple(const swine_ptr<Fixture> &fixture, PyObject *object,
                                                 AccessFlags access_mode)
    {
        // The single object is passed as an array of length one, formed from the address of the
        // parameter, which exists only during this call.
        return python::tryMake_HVKTuple(fixture, &object, 1, access_mode);
    }

    shared_py_object PyToolkit::tryWeakProxy(PyObject *object) { return python::tryWeakProxy(object); }

    shared_py_object PyToolkit::deserializeObjectIterable(const swine_ptr<Fixture> &fixture,
                                                          const std::vector<std::uint8_t> &bytes)
    {
        // Reading starts at the first byte and is given the end of the vector as its limit, so
        // bytes must outlive the call.
        FT_ReadPosition position = bytes.begin();
        return makeObjectIterable(object_model::ObjectIterable::deserialize(fixture, position, bytes.end()));
    }

    shared_py_object getValue(PyObject *dict, const std::string &key)
    {
        if (!dict || !PyDict_Check(dict)) {
            THROWF(InputException) << "Invalid type of object. Dictionary expected";
        }
        // PyDict_GetItemString returns a borrowed reference, hence fromBorrowed. A missing key
        // gives a null pointer with no Python error set.
        return shared_py_object::fromBorrowed(PyDict_GetItemString(dict, key.c_str()));
    }

    // The result is a new reference in a raw pointer, so the caller has to release it or hand it
    // to an owner.
    PyObject *PyBool_fromBool(bool value) noexcept { return PyBool_FromLong(value ? 1 : 0); }

    // Strips the directory and the last extension: for "/a.b/mod.py" the last slash is at 4,
    // leaving "mod.py", and the dot at 3 leaves "mod". Backslashes count as separators only if the
    // path has no forward slash. Searching for the dot after cutting the directory keeps dots in
    // folder names out of play, and a name like ".env" gives an empty string.
    std::string getModuleNameFromFileName(std::string_view path)
    {
        std::size_t slash = path.rfind('/');
        if (slash == std::string_view::npos) {
            slash = path.rfind('\\');
        }
        std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (const std::size_t dot = file.rfind('.'); dot != std::string_view::npos) {
            file = file.substr(0, dot);
        }
        return std::string(file);
    }

}
