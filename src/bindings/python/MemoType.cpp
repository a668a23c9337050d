/*
 * Turns an ordinary Python class into a memo type: a heap type derived from the class, with the
 * record layout and slots of its kind. A call enters at PyAPI_wrapPyClass, tryWrapPyClass converts
 * the keywords to C++ values, and wrapPyType checks the class and options, builds the decoration
 * and has PyMemoType_FromSpec make the type. The type is then registered with the type manager,
 * set on the class's module and given its __fields__. Errors travel in two ways, as thrown store
 * exceptions and as null or false returns with a Python error set, so a change must keep each
 * function's own convention.
 */
#include <bindings/python/MemoType.hpp>

#include <algorithm>
#include <cstddef>

#include <bindings/python/HeapType.hpp>
#include <bindings/python/Memo.hpp>
#include <bindings/python/MemoTypeDecoration.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/types/PyClassFields.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk::python
{

    namespace
    {
        PyObject *asObject(PyTypeObject *type) noexcept { return reinterpret_cast<PyObject *>(type); }

        // The class's __qualname__ (its tp_name when it has none that is a str).
        std::string qualifiedNameOf(PyTypeObject *cls)
        {
            shared_py_object qualname(PyObject_GetAttrString(asObject(cls), "__qualname__"));
            const char *text = qualname && PyUnicode_Check(qualname.get()) ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
            if (!text) {
                PyErr_Clear();
                return cls->tp_name;
            }
            // The text belongs to the qualname object, which is released on return, so the caller
            // gets a copy.
            return text;
        }

        // A class whose instances keep more than a dictionary and a weak-reference list beside
        // the object header (or beside the record of a memo base) would have that state written
        // over by the core object; so would one with slots.
        void checkLayout(PyTypeObject *cls)
        {
            // The limit is the largest memo base, or the bare header, plus two pointers. With
            // 8-byte pointers a plain class may have 16 + 16 = 32 bytes; a subclass of list starts
            // from 40 and is refused.
            Py_ssize_t base_size = sizeof(PyObject);
            bool has_slots = false;
            PyObject *mro = cls->tp_mro;
            for (Py_ssize_t i = 0, size = mro ? PyTuple_GET_SIZE(mro) : 0; i < size; ++i) {
                PyTypeObject *type = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
                if (PyAnyMemoType_Check(type)) {
                    base_size = std::max(base_size, type->tp_basicsize);
                }
                PyObject *slots = type->tp_dict ? PyDict_GetItemString(type->tp_dict, "__slots__") : nullptr;
                // An empty __slots__ has size 0 and passes. A value without a length gives -1,
                // which counts as slots too, and the error it set is cleared. Each class of the
                // MRO is looked up in its own dictionary, so slots declared by a base are found as
                // well.
                if (slots && PyObject_Size(slots) != 0) {
                    PyErr_Clear();
                    has_slots = true;
                }
            }
            if (has_slots || cls->tp_basicsize > base_size + static_cast<Py_ssize_t>(2 * sizeof(PyObject *))) {
                THROWF_COLD(InternalException, "Memo types cannot wrap classes with __slots__ or built-in bases: ",
                            cls->tp_name);
            }
        }

        PyObject *newRef(PyObject *object) noexcept
        {
            // Gives the receiver a reference of its own, while the caller keeps the one it had.
            // Null passes through, which a class without a dynamic prefix relies on.
            Py_XINCREF(object);
            return object;
        }

        bool failFields()
        {
            // Replaces whatever error was pending with one fixed RuntimeError; the false result
            // lets setFields return this call directly.
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Failed to set __fields__");
            return false;
        }

        bool setFields(PyTypeObject *type)
        {
            shared_py_object fields;
            try {
                // A C++ exception from building the fields ends here as a Python error, so the
                // caller has just one kind of failure to test for.
                fields = shared_py_object(PyClassFields_create(type));
            } catch (...) {
                return failFields();
            }
            if (!fields || PyDict_SetItemString(type->tp_dict, "__fields__", fields.get()) < 0) {
                return failFields();
            }
            // The entry was written straight into tp_dict, past the type's own attribute setting,
            // so cached lookups must be invalidated by hand.
            PyType_Modified(type);
            return true;
        }
    }

    PyObject *wrapPyType(PyTypeObject *cls, bool singleton, bool no_default_tags, const char *prefix,
                         const char *type_id, const char *py_file, std::vector<std::string> init_vars,
                         PyObject *dyn_prefix, std::vector<Migration> migrations, bool no_cache, bool immutable,
                         bool intern, std::optional<bool> protect_fields, bool access_control)
    {
        // The class must name a module that is present in sys.modules, as the finished type is
        // stored there. A failed lookup is reported by the exception thrown below, so the Python
        // error is cleared first.
        shared_py_object module_name(PyObject_GetAttrString(asObject(cls), "__module__"));
        PyErr_Clear();
        shared_py_object module(module_name ? findModule(module_name.get()) : nullptr);
        if (!module || !PyModule_Check(module.get())) {
            THROWF_COLD(InternalException, "Type related module not found: ", cls->tp_name);
        }
        if (!cls->tp_dict) {
            THROWF_COLD(InternalException, "Type has no tp_dict: ", cls->tp_name);
        }
        // Instances of variable-length types, such as subclasses of tuple, keep their items behind
        // the fixed part, where the record would have to lie.
        if (cls->tp_itemsize != 0) {
            THROWF_COLD(InternalException, "Variable-length types not supported: ", cls->tp_name);
        }
        checkLayout(cls);
        if (intern && !immutable) {
            THROWF_COLD(InputException, "intern=True requires immutable=True");
        }
        // Because of this check the immutable branch further down can pass false for singleton
        // without losing a request.
        if (singleton && immutable) {
            THROWF_COLD(InputException, "singleton=True is not supported with immutable=True");
        }
        // the memo type's base is the class, so its base memo type is the class's base
        PyTypeObject *base_memo = PyAnyMemoType_Check(cls->tp_base) ? cls->tp_base : nullptr;
        // Only an explicit False is refused: an empty optional does not compare equal to false, so
        // a class that leaves the option out passes, and its own flag is then stored as false.
        if (base_memo && protect_fields == false &&
            MemoTypeDecoration::get(base_memo).getFlags()[object_model::MemoOptions::PROTECT_FIELDS]) {
            THROWF_COLD(InputException,
                        "Cannot set protect_fields=False on a class derived from a protect_fields base class");
        }
        using object_model::MemoOptions;
        object_model::MemoFlags flags;
        flags.set(MemoOptions::NO_DEFAULT_TAGS, no_default_tags)
            .set(MemoOptions::NO_CACHE, no_cache)
            .set(MemoOptions::IMMUTABLE, immutable)
            .set(MemoOptions::PROTECT_FIELDS, protect_fields.value_or(false))
            .set(MemoOptions::INTERN, intern)
            .set(MemoOptions::ACCESS_CONTROL, access_control);
        // Every check that may fail comes before the type is built: a failure then leaves the
        // class as it was and registers nothing.
        MemoTypeDecoration decoration(newRef(module.get()), PrefixName(prefix), PyTypeManager::getPooledString(type_id),
                                      PyTypeManager::getPooledString(py_file), std::move(init_vars), flags,
                                      newRef(dyn_prefix), std::move(migrations));
        const char *name = PyTypeManager::getPooledString(getMemoTypeName(module.get(), cls));
        // The two instantiations differ in record size and slot functions. Those slots cast the
        // object to their record, so the choice must agree with the IMMUTABLE flag stored in the
        // decoration.
        basic_shared_py_object<PyTypeObject *> type(immutable ? PyMemoType_FromSpec<MemoImmutableRecord>(cls, name, false)
                                                             : PyMemoType_FromSpec<MemoRecord>(cls, name, singleton));
        if (!type) {
            return nullptr;
        }
        PyToolkit::getTypeManager().addMemoType(type.get(), type_id, std::move(decoration));
        // The attribute key is the full dotted name, for instance "app.models.Task", so this does
        // not overwrite the module's plain "Task". The fields are set last, on the dictionary that
        // PyMemoType_FromSpec has already merged.
        if (PyObject_SetAttrString(module.get(), name, asObject(type.get())) < 0 || !setFields(type.get())) {
            return nullptr;
        }
        // The module attribute holds a reference of its own; the one released here goes to the
        // caller.
        return asObject(type.release());
    }

    // Returns a new reference, or null. The type gets cls as its base, so methods and isinstance
    // tests of the class keep working on memo objects.
    template <typename MemoT> PyTypeObject *PyMemoType_FromSpec(PyTypeObject *cls, const char *name, bool singleton)
    {
        std::vector<PyType_Slot> slots;
        // Copying stops before the table's zero entry. Were that copied too, the tp_new appended
        // next would stand behind the terminator and be ignored.
        for (const PyType_Slot *slot = getCommonSlots<MemoT>(); slot->slot; ++slot) {
            slots.push_back(*slot);
        }
        slots.push_back({Py_tp_new, singleton ? reinterpret_cast<void *>(&PyAPI_MemoObject_new_singleton)
                                              : reinterpret_cast<void *>(&PyAPI_MemoObject_new<MemoT>)});
        slots.push_back({0, nullptr});
        PyType_Spec layout{name, static_cast<int>(sizeof(MemoT)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE, slots.data()};
        basic_shared_py_object<PyTypeObject *> type = newHeapType(layout, cls);
        if (!type) {
            return nullptr;
        }
        PyTypeObject *memo_type = type.get();
        static const std::unordered_set<std::string> own_entries{"__setattr__", "__delattr__", "__dir__", "__dict__"};
        // Everything the class defines is carried over except the four names, which come from the
        // new type. If both dictionaries have "__init__" and "__dict__", the result holds the
        // class's "__init__" and the memo type's "__dict__".
        PyObject *merged = mergeDicts(cls->tp_dict, memo_type->tp_dict, own_entries);
        shared_py_object qualname(PyUnicode_FromString(qualifiedNameOf(cls).c_str()));
        if (!merged || !qualname) {
            // The merged dictionary is a raw owned pointer until the type takes it over, so this
            // early exit has to release it; the qualname releases itself.
            Py_XDECREF(merged);
            return nullptr;
        }
        Py_SETREF(memo_type->tp_dict, merged);
        Py_SETREF(reinterpret_cast<PyHeapTypeObject *>(memo_type)->ht_qualname, qualname.release());
        // memo objects take no weak references; their instance dictionary is the record's
        memo_type->tp_weaklistoffset = 0;
        memo_type->tp_dictoffset = DICT_OFFSET;
        // A class that defines no __str__ still has the default slot inherited from object, which
        // is also what type itself has. Any other value means a custom __str__, or one inherited
        // from a memo base, and stays in place.
        if (cls->tp_str == PyType_Type.tp_str) {
            memo_type->tp_str = &PyAPI_MemoObject_str<MemoT>;
            cls->tp_str = &PyAPI_MemoObject_str<MemoT>;
            PyType_Modified(cls);
        }
        // Needed because the dictionary was swapped and slots were changed directly; without it
        // the method cache could go on answering from the old state.
        PyType_Modified(memo_type);
        return type.release();
    }

    // The template's body is in this source file only, so other files can link to just the kinds
    // instantiated here.
    template PyTypeObject *PyMemoType_FromSpec<MemoRecord>(PyTypeObject *, const char *, bool);
    template PyTypeObject *PyMemoType_FromSpec<MemoImmutableRecord>(PyTypeObject *, const char *, bool);

    // Gives a new reference, unlike the borrowed one from PySys_GetObject. A missing module yields
    // null with no Python error set, so the caller must report it itself.
    PyObject *findModule(PyObject *name)
    {
        PyObject *modules = PySys_GetObject("modules");
        if (!modules) {
            return nullptr;
        }
        PyObject *module = PyObject_GetItem(modules, name);
        if (!module) {
            PyErr_Clear();
        }
        return module;
    }

    // Module "app.models" and nested class "Outer.Inner" give "app.models.Outer.Inner". Without a
    // module, or when its __name__ is not readable text, the qualified name stands alone.
    std::string getMemoTypeName(PyObject *module, PyTypeObject *cls)
    {
        const std::string qualname = qualifiedNameOf(cls);
        if (!module || module == Py_None) {
            return qualname;
        }
        shared_py_object name(PyObject_GetAttrString(module, "__name__"));
        const char *text = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
        if (!text) {
            PyErr_Clear();
            return qualname;
        }
        return std::string(text) + "." + qualname;
    }

    // Neither input is changed; the result is a new dictionary, or null with an error set. Names
    // in the set are taken from new_dict only, all others from base only. With an empty set both
    // are copied whole, and new_dict wins on equal keys.
    PyObject *mergeDicts(PyObject *base, PyObject *new_dict, const std::unordered_set<std::string> &names)
    {
        shared_py_object result(PyDict_New());
        if (!result) {
            return nullptr;
        }
        // A key that is not a str, or cannot be encoded, counts as not named, so it is copied from
        // base.
        const auto named = [&](PyObject *key) {
            const char *text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
            if (!text) {
                PyErr_Clear();
                return false;
            }
            return names.count(text) > 0;
        };
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        for (Py_ssize_t pos = 0; PyDict_Next(base, &pos, &key, &value);) {
            if (!named(key) && PyDict_SetItem(result.get(), key, value) < 0) {
                return nullptr;
            }
        }
        for (Py_ssize_t pos = 0; PyDict_Next(new_dict, &pos, &key, &value);) {
            if ((names.empty() || named(key)) && PyDict_SetItem(result.get(), key, value) < 0) {
                return nullptr;
            }
        }
        return result.release();
    }

    void MemoType_get_info(PyTypeObject *type, PyObject *dict)
    {
        // Whether the type is a singleton is read from its tp_new slot, the prefix name from its
        // decoration. There is no result value, so a caller learns of a failure only from the
        // pending Python error.
        const MemoTypeDecoration &decoration = MemoTypeDecoration::get(type);
        shared_py_object prefix(PyUnicode_FromString(decoration.getPrefixName().c_str()));
        if (!prefix || PyDict_SetItemString(dict, "singleton", PyMemoType_IsSingleton(type) ? Py_True : Py_False) < 0) {
            return;
        }
        PyDict_SetItemString(dict, "prefix", prefix.get());
    }

    void MemoType_close(PyTypeObject *type) { MemoTypeDecoration::get(type).close(); }

    namespace
    {
        // The truth value of a keyword that was given; false when it was not.
        bool truthOf(PyObject *value, bool &out)
        {
            // PyObject_IsTrue gives -1 when the object's own truth test raises: out is then false
            // and so is the result, with the exception left for the caller. A keyword not given
            // succeeds with out false.
            const int truth = value ? PyObject_IsTrue(value) : 0;
            out = truth > 0;
            return truth >= 0;
        }

        // The UTF-8 text of a str keyword; null when not given (or None, where allowed).
        bool textOf(PyObject *value, bool none_allowed, const char *&out)
        {
            out = nullptr;
            if (!value || (none_allowed && value == Py_None)) {
                return true;
            }
            // The text is cached inside the str object and lives only as long as it does. Anything
            // but a str fails here with TypeError, so id=None is refused while prefix=None and
            // py_file=None mean not given.
            out = PyUnicode_AsUTF8(value);
            return out != nullptr;
        }

        bool initVarsOf(PyObject *value, std::vector<std::string> &out)
        {
            if (!value) {
                return true;
            }
            // Only a list or a subclass passes; a tuple or None is refused. A keyword not given
            // leaves out empty.
            if (!PyList_Check(value)) {
                PyErr_SetString(PyExc_TypeError, "Expected list of strings");
                return false;
            }
            for (Py_ssize_t i = 0, size = PyList_GET_SIZE(value); i < size; ++i) {
                PyObject *item = PyList_GET_ITEM(value, i);
                Py_ssize_t length = 0;
                const char *text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &length) : nullptr;
                if (!text) {
                    // A str that cannot be encoded, such as one with a lone surrogate, has set its
                    // own error, which gives way to the common TypeError.
                    PyErr_Clear();
                    PyErr_SetString(PyExc_TypeError, "Expected list of strings");
                    return false;
                }
                // The explicit length keeps names with embedded zero characters whole.
                out.emplace_back(text, static_cast<std::size_t>(length));
            }
            return true;
        }
    }

    PyObject *tryWrapPyClass(PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"input",         "singleton",      "no_default_tags", "prefix",
                                         "id",            "py_file",        "py_init_vars",    "py_dyn_prefix",
                                         "py_migrations", "no_cache",       "immutable",       "intern",
                                         "protect_fields", "access_control", nullptr};
        // Parsing with "O" stores borrowed references, and an optional keyword that is absent
        // keeps its null. This is how the code below tells "not given" from None or False.
        PyObject *input = nullptr, *singleton = nullptr, *no_default_tags = nullptr, *prefix = nullptr;
        PyObject *id = nullptr, *py_file = nullptr, *py_init_vars = nullptr, *py_dyn_prefix = nullptr;
        PyObject *py_migrations = nullptr, *no_cache = nullptr, *immutable = nullptr, *intern = nullptr;
        PyObject *protect_fields = nullptr, *access_control = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOOOOOOOOO", const_cast<char **>(keywords), &input,
                                         &singleton, &no_default_tags, &prefix, &id, &py_file, &py_init_vars,
                                         &py_dyn_prefix, &py_migrations, &no_cache, &immutable, &intern,
                                         &protect_fields, &access_control)) {
            return nullptr;
        }
        bool is_singleton = false, is_no_default_tags = false, is_no_cache = false, is_immutable = false;
        bool is_intern = false, is_access_control = false, is_protect_fields = false;
        if (!truthOf(singleton, is_singleton) || !truthOf(no_default_tags, is_no_default_tags) ||
            !truthOf(no_cache, is_no_cache) || !truthOf(immutable, is_immutable) || !truthOf(intern, is_intern) ||
            !truthOf(access_control, is_access_control) || !truthOf(protect_fields, is_protect_fields)) {
            return nullptr;
        }
        // Three states go on to wrapPyType: absent, true and false. A given None has truth value 0
        // and so counts as an explicit false.
        const std::optional<bool> protect = protect_fields ? std::optional<bool>(is_protect_fields) : std::nullopt;
        const char *prefix_text = nullptr;
        const char *file_text = nullptr;
        const char *id_text = nullptr;
        if (!textOf(prefix, true, prefix_text) || !textOf(py_file, true, file_text) || !textOf(id, false, id_text)) {
            return nullptr;
        }
        std::vector<std::string> init_vars;
        if (!initVarsOf(py_init_vars, init_vars)) {
            return nullptr;
        }
        // None means the same as leaving the keyword out, so it must be turned into null before
        // the callable test, which it would fail.
        if (py_dyn_prefix == Py_None) {
            py_dyn_prefix = nullptr;
        }
        if (py_dyn_prefix && !PyCallable_Check(py_dyn_prefix)) {
            PyErr_SetString(PyExc_TypeError, "Expected callable: py_dyn_prefix");
            return nullptr;
        }
        std::vector<Migration> migrations = extractMigrations(py_migrations);
        // "O" lets any object through, so this test has to come before the cast to PyTypeObject
        // below.
        if (!PyType_Check(input)) {
            PyErr_SetString(PyExc_TypeError, "Argument must be a type");
            return nullptr;
        }
        return wrapPyType(reinterpret_cast<PyTypeObject *>(input), is_singleton, is_no_default_tags, prefix_text,
                          id_text, file_text, std::move(init_vars), py_dyn_prefix, std::move(migrations), is_no_cache,
                          is_immutable, is_intern, protect, is_access_control);
    }

    PyObject *PyAPI_wrapPyClass(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return runLocked([&] { return tryWrapPyClass(args, kwargs); });
    }

}
