/*
 * Implements the Python calls that attach data masking and data filter states to a workspace or
 * its prefixes, and those that set, read and reset per-account field rights on memo classes. The
 * two binding calls share one path: the context variable and the mode are checked, a state is
 * built, then it is installed or compared with the one already bound. The field rights calls
 * resolve a memo type to its stored class first and then act on it. Binding helpers report bad
 * input by setting the Python error and returning empty, while the field rights helpers throw
 * InputException, clearing a pending Python error first.
 */
#include <bindings/python/PyAccessAPI.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <bindings/python/AtomicMutationApiScope.hpp>
#include <bindings/python/MemoTypeDecoration.hpp>
#include <bindings/python/PrefixArgs.hpp>
#include <bindings/python/PyDataStates.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/types/PyEnumValue.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/class/FieldMaskOptions.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        using object_model::Class;
        using object_model::FieldMaskFlags;
        using object_model::FieldMaskOptions;

        Workspace &workspace() { return PyToolkit::m_py_workspace.getWorkspace(); }

        // Debug mode (true) or release mode; none with the error set.
        std::optional<bool> parseMode(PyObject *mode)
        {
            // One text serves both refusals; the exception type tells them apart: TypeError for a
            // value that is no string, ValueError for an unknown string.
            static constexpr const char *c_error = "mode must be either 'DEBUG' or 'RELEASE'";
            // An argument left out arrives as null and an explicit None as Py_None; both mean
            // release mode.
            if (!mode || mode == Py_None) {
                return false;
            }
            if (!PyUnicode_Check(mode)) {
                PyErr_SetString(PyExc_TypeError, c_error);
                return std::nullopt;
            }
            // The comparison is exact and case-sensitive, so "debug" ends in the ValueError below.
            // It raises nothing itself, which is why no error check follows it.
            if (PyUnicode_CompareWithASCIIString(mode, "DEBUG") == 0) {
                return true;
            }
            if (PyUnicode_CompareWithASCIIString(mode, "RELEASE") == 0) {
                return false;
            }
            PyErr_SetString(PyExc_ValueError, c_error);
            return std::nullopt;
        }

        // The names a prefix argument gives (a name, a (name, uuid) pair, or an iterable of
        // those), in order; none with the error set.
        std::optional<std::vector<std::string>> appendPrefixSpec(PyObject *prefix)
        {
            // Tried before iteration because a string and a (name, uuid) pair are iterable too:
            // "main" would otherwise be walked letter by letter, and the pair as two separate
            // items.
            if (std::optional<std::string> name = tryExtractPrefixName(prefix)) {
                return std::vector<std::string>{std::move(*name)};
            }
            shared_py_object iterator(PyObject_GetIter(prefix));
            if (!iterator) {
                PyErr_SetString(PyExc_TypeError, "prefix must be a string, PrefixMetaData, or a sequence of those values");
                return std::nullopt;
            }
            std::vector<std::string> names;
            // Each item is a new reference, held by the loop variable and released at the end of
            // its pass. An iterator or generator passed as prefix is used up here.
            while (shared_py_object item{PyIter_Next(iterator.get())}) {
                std::optional<std::string> name = tryExtractPrefixName(item.get());
                if (!name) {
                    PyErr_SetString(PyExc_TypeError, "prefix sequence items must be strings or PrefixMetaData values");
                    return std::nullopt;
                }
                names.push_back(std::move(*name));
            }
            // PyIter_Next returns null both at the end and when the iterator raises. Without this
            // check an exception halfway would pass for a shorter list of names.
            if (PyErr_Occurred()) {
                return std::nullopt;
            }
            return names;
        }

        // What binding one kind of state takes: the workspace's lookups and installs, and the
        // texts of its refusals.
        struct MaskingBinding
        {
            using State = PyDataMaskingState;
            static constexpr const char *c_fixture_changed = "data masking binding for fixture cannot be changed";
            static constexpr const char *c_workspace_changed = "data masking binding for workspace cannot be changed";
            // Makes bindState refuse a prefix without an open fixture; the filter binding has this
            // off and skips that pass.
            static constexpr bool c_requires_open = true;
            static std::shared_ptr<DataMaskingState> bound(const PrefixName &name)
            {
                return workspace().getDataMaskingState(name);
            }
            static void bind(std::shared_ptr<State> state) { workspace().initDataMasking(std::move(state)); }
            static void bind(const PrefixName &name, std::shared_ptr<State> state)
            {
                workspace().initDataMasking(name, std::move(state));
            }
        };

        // Must offer the same members as MaskingBinding, since bindState and initBinding reach
        // both through the template parameter alone. A binding without a name goes to the
        // workspace, one with a name to that prefix.
        struct FilterBinding
        {
            using State = PyDataFilterState;
            static constexpr const char *c_fixture_changed = "data filter binding for fixture cannot be changed";
            static constexpr const char *c_workspace_changed = "data filter binding for workspace cannot be changed";
            static constexpr bool c_requires_open = false;
            static std::shared_ptr<DataFilterState> bound(const PrefixName &name)
            {
                return workspace().getDataFilterState(name);
            }
            static void bind(std::shared_ptr<State> state) { workspace().initDataFilter(std::move(state)); }
            static void bind(const PrefixName &name, std::shared_ptr<State> state)
            {
                workspace().initDataFilter(name, std::move(state));
            }
        };

        // Binds the state to the named prefixes (none: the workspace), keeping equal bindings.
        template <typename Binding>
        shared_py_object bindState(const std::shared_ptr<typename Binding::State> &state, PyObject *prefix)
        {
            using State = typename Binding::State;
            // The cast down to the Python state is unchecked. It holds as long as what gets bound
            // is of type State, as it is here; installing another subclass of the base state would
            // break this comparison.
            const auto same = [&](const auto &bound) { return static_cast<const State &>(*bound).sameAs(*state); };
            if (!prefix || prefix == Py_None) {
                // The null name stands for the workspace itself in the lookup. The cast fixes the
                // argument's type as a C string, so the overload choice does not depend on a bare
                // nullptr.
                const auto bound = Binding::bound(PrefixName(static_cast<const char *>(nullptr)));
                if (!bound) {
                    // Installs a further shared reference. When an equal state is already bound,
                    // nothing is installed and the new one is dropped as the call ends, so
                    // repeating a call with the same settings succeeds.
                    Binding::bind(state);
                } else if (!same(bound)) {
                    PyErr_SetString(PyExc_RuntimeError, Binding::c_workspace_changed);
                    return {};
                }
                return shared_py_object::fromBorrowed(Py_None);
            }
            const std::optional<std::vector<std::string>> names = appendPrefixSpec(prefix);
            if (!names) {
                return {};
            }
            // An empty iterable is not the same as None: it must not fall back to the workspace,
            // and without this check the loop below would bind nothing and still report success.
            if (names->empty()) {
                PyErr_SetString(PyExc_ValueError, "prefix must include at least one prefix");
                return {};
            }
            // A pass of its own, ahead of the binding loop: with ["a", "b"] and "b" not open, the
            // call fails before "a" is bound. For a binding that does not require open prefixes
            // the pass is compiled out.
            if constexpr (Binding::c_requires_open) {
                for (const std::string &name : *names) {
                    if (!workspace().tryFindFixture(name)) {
                        PyErr_SetString(PyExc_ValueError, "data masking prefix must be open");
                        return {};
                    }
                }
            }
            // All the named prefixes share the one state object; no copy is made for each of them.
            for (const std::string &name : *names) {
                const auto bound = Binding::bound(name);
                if (!bound) {
                    Binding::bind(name, state);
                } else if (!same(bound)) {
                    PyErr_SetString(PyExc_RuntimeError, Binding::c_fixture_changed);
                    return {};
                }
            }
            return shared_py_object::fromBorrowed(Py_None);
        }

        // A context variable read once proves it is one.
        bool checkContextVar(PyObject *context_var)
        {
            PyObject *value = nullptr;
            // A variable with neither a value nor a default is still accepted: the call then
            // returns 0 and leaves value null. A negative result means failure, and its error is
            // replaced by one that names the argument.
            if (PyContextVar_Get(context_var, nullptr, &value) < 0) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "context_var must be a contextvars.ContextVar");
                return false;
            }
            // A value that was found comes back as a new reference and must be released; the X
            // form allows for the null of an unset variable.
            Py_XDECREF(value);
            return true;
        }

        // The memo type's class in its prefix, opened read-write, with its fixture.
        struct TypeClass
        {
            PyTypeObject *m_type = nullptr;
            // Declared before m_class so that it is destroyed after it: the class is let go while
            // its fixture is still held.
            swine_ptr<Fixture> m_fixture;
            std::shared_ptr<Class> m_class;
        };

        // Resolves the type through its decoration to a fixture UUID, opens that fixture, and
        // finds or creates the class there. Failures are thrown, so a returned TypeClass needs no
        // check by the caller.
        TypeClass classOf(PyObject *type)
        {
            if (!PyType_Check(type)) {
                THROWF(InputException) << "First argument must be a type";
            }
            auto *memo_type = reinterpret_cast<PyTypeObject *>(type);
            // Must come before the decoration is read, as that lookup is meant for memo types.
            if (!PyToolkit::isAnyMemoType(memo_type)) {
                THROWF(InputException) << "First argument must be a halvek memo type";
            }
            // Read-write even when the caller just wants to read, because getOrCreateType may have
            // to write the class into the fixture.
            const std::uint64_t uuid = MemoTypeDecoration::get(memo_type).getFixtureUUID(AccessType::READ_WRITE);
            swine_ptr<Fixture> fixture = workspace().getFixture(uuid, AccessType::READ_WRITE);
            std::shared_ptr<Class> cls = object_model::getClassFactory(*fixture).getOrCreateType(memo_type);
            return {memo_type, std::move(fixture), std::move(cls)};
        }

        // Guards both reading and setting of rights. The reset does not call it, so resetting a
        // class that has no protection passes this point without complaint.
        void requireProtectFields(const Class &cls)
        {
            if (!cls.isProtectFields()) {
                THROWF(InputException) << "Class " << cls.getName() << " does not have protected fields enabled";
            }
        }

        std::uint64_t accountIdOf(PyObject *item)
        {
            const unsigned long long id = PyLong_AsUnsignedLongLong(item);
            // The all-ones value doubles as the error mark, so the pending error has to be asked
            // for as well: 18446744073709551615 is a valid ID, while -5 and 18446744073709551616
            // raise an overflow and are refused.
            if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                THROWF(InputException) << "Invalid account ID";
            }
            return id;
        }

        // A single int becomes a list of one, so 7 and [7] give the same result. An empty sequence
        // yields an empty list and is not refused here.
        std::vector<std::uint64_t> accountIdsOf(PyObject *arg)
        {
            if (PyLong_Check(arg)) {
                return {accountIdOf(arg)};
            }
            if (!PySequence_Check(arg)) {
                THROWF(InputException) << "account_id must be an int or a sequence of ints";
            }
            // Some objects pass the sequence check yet fail when iterated; that error is swapped
            // for the same message as above. The items read below are borrowed from this list or
            // tuple, which must outlive the loop.
            const shared_py_object items(PySequence_Fast(arg, ""));
            if (!items) {
                PyErr_Clear();
                THROWF(InputException) << "account_id must be an int or a sequence of ints";
            }
            std::vector<std::uint64_t> ids;
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
                PyObject *item = PySequence_Fast_GET_ITEM(items.get(), i);
                // Checked per item so that a string, itself a sequence, is refused at its first
                // character. A bool passes, being an int subclass: True counts as ID 1.
                if (!PyLong_Check(item)) {
                    THROWF(InputException) << "account_id sequence must contain only ints";
                }
                ids.push_back(accountIdOf(item));
            }
            return ids;
        }

        // Used in both directions: maskOf turns names into flags, tryGetFieldAccess turns flags
        // back into names. The order here is the order of the names in the returned tuples,
        // whatever order they were set in.
        constexpr std::pair<const char *, FieldMaskOptions> c_modes[] = {
            {"CREATE", FieldMaskOptions::CREATE},
            {"READ", FieldMaskOptions::READ},
            {"UPDATE", FieldMaskOptions::UPDATE},
            {"DELETE", FieldMaskOptions::DELETE},
        };

        FieldMaskFlags maskOf(PyObject *arg)
        {
            // A string is a sequence too; without the second test "READ" would be taken apart into
            // letters and refused with a misleading message.
            if (!PySequence_Check(arg) || PyUnicode_Check(arg)) {
                THROWF(InputException) << "mode must be a sequence of field access enum values";
            }
            const shared_py_object items(PySequence_Fast(arg, ""));
            if (!items) {
                PyErr_Clear();
                THROWF(InputException) << "mode must be a sequence of field access enum values";
            }
            // Starts with no flags, so an empty mode sequence gives an empty mask rather than an
            // error.
            FieldMaskFlags mask;
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
                PyObject *item = PySequence_Fast_GET_ITEM(items.get(), i);
                if (!PyUnicode_Check(item) && !PyEnumValue_Check(item) && !PyEnumValueRepr_Check(item)) {
                    THROWF(InputException) << "Field access mode must contain enum values";
                }
                // Plain strings and both enum forms are compared by their str() text. The UTF-8
                // buffer belongs to this object, so it has to stay alive until the text is copied
                // into name.
                const shared_py_object text(PyObject_Str(item));
                const char *utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
                if (!utf8) {
                    PyErr_Clear();
                    THROWF(InputException) << "Field access mode must contain enum values";
                }
                const std::string name(utf8);
                bool known = false;
                for (const auto &[mode_name, option] : c_modes) {
                    if (name == mode_name) {
                        mask |= option;
                        known = true;
                    }
                }
                // Names match exactly, so "read" is refused. One unknown name rejects the whole
                // call, before any rights are changed.
                if (!known) {
                    THROWF(InputException) << "Invalid field access mode: " << name;
                }
            }
            return mask;
        }

        shared_py_object trySetFieldAccess(PyObject *args)
        {
            // The macro does not check its argument: args must be the positional tuple of the
            // call. For (T, 7, ["READ"], "salary") the count is 4, the least allowed, and the
            // field names start at index 3.
            const Py_ssize_t count = PyTuple_GET_SIZE(args);
            if (count < 4) {
                THROWF(InputException) << "set_field_access requires type, account_id, mode, and at least one field name";
            }
            // the arguments are checked in order, before the prefix is looked at
            PyObject *type = PyTuple_GET_ITEM(args, 0);
            if (!PyType_Check(type)) {
                THROWF(InputException) << "First argument must be a type";
            }
            if (!PyToolkit::isAnyMemoType(reinterpret_cast<PyTypeObject *>(type))) {
                THROWF(InputException) << "First argument must be a halvek memo type";
            }
            const std::vector<std::uint64_t> ids = accountIdsOf(PyTuple_GET_ITEM(args, 1));
            const FieldMaskFlags mask = maskOf(PyTuple_GET_ITEM(args, 2));
            std::vector<std::string> fields;
            for (Py_ssize_t i = 3; i < count; ++i) {
                PyObject *item = PyTuple_GET_ITEM(args, i);
                // Null either for a non-string or for a string that cannot be encoded, such as one
                // with a lone surrogate. The second case leaves an error pending, hence the clear
                // before the throw.
                const char *name = PyUnicode_Check(item) ? PyUnicode_AsUTF8(item) : nullptr;
                if (!name) {
                    PyErr_Clear();
                    THROWF(InputException) << "Field names must be strings";
                }
                fields.emplace_back(name);
            }
            // Comes after the argument checks because it opens the fixture and may create the
            // class; malformed arguments thus leave no trace there. It repeats the type checks for
            // the sake of its other callers.
            const TypeClass found = classOf(type);
            requireProtectFields(*found.m_class);
            // Taken after the checks, right around the change. Being declared after found, it is
            // released first, while the fixture is still held.
            const FixtureLock lock(found.m_fixture);
            found.m_class->setFieldAccess(ids, mask, fields);
            return shared_py_object::fromBorrowed(Py_None);
        }

        // Builds a list of (field name, rights tuple) pairs for one account. An empty result with
        // the Python error set reports a failed allocation or conversion.
        shared_py_object tryGetFieldAccess(PyObject *type, std::uint64_t account_id)
        {
            const TypeClass found = classOf(type);
            requireProtectFields(*found.m_class);
            const auto entries = found.m_class->getFieldAccess(account_id);
            shared_py_object result(PyList_New(0));
            if (!result) {
                return result;
            }
            for (const auto &[field, mask] : entries) {
                std::vector<const char *> names;
                for (const auto &[mode_name, option] : c_modes) {
                    // With READ and DELETE set, names becomes "READ", "DELETE"; with no flag set
                    // the field is still listed, with an empty tuple.
                    if (mask[option]) {
                        names.push_back(mode_name);
                    }
                }
                const shared_py_object rights(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
                if (!rights) {
                    return {};
                }
                for (std::size_t i = 0; i < names.size(); ++i) {
                    PyObject *name = PyUnicode_FromString(names[i]);
                    if (!name) {
                        return {};
                    }
                    // Takes over the reference to name, so it must not be released here. If a
                    // later name fails, the part-filled tuple is freed along with rights, its
                    // unset slots being null.
                    PyTuple_SET_ITEM(rights.get(), static_cast<Py_ssize_t>(i), name);
                }
                // The length is passed along, so the field name needs no terminator. Both the pair
                // and the list take references of their own, which lets rights and pair release
                // theirs at the end of each pass.
                const shared_py_object pair(
                    Py_BuildValue("(s#O)", field.data(), static_cast<Py_ssize_t>(field.size()), rights.get()));
                if (!pair || PyList_Append(result.get(), pair.get()) < 0) {
                    return {};
                }
            }
            return result;
        }

        // Turns protection off on the stored class once neither its base class nor its decorator
        // still asks for it. Both checks run before the lock is taken and the class changed.
        shared_py_object tryResetProtectFields(PyObject *type)
        {
            const TypeClass found = classOf(type);
            // Null for a class without a base, which then passes this check.
            const Class *base = found.m_class->getBaseClassPtr();
            if (base && base->isProtectFields()) {
                THROWF(InputException) << "Cannot disable protected fields on class " << found.m_class->getName()
                                       << " because it inherits from a protect_fields base class";
            }
            // Looks at the Python type as decorated now, not at the stored class: the decorator
            // has to change first, or code and stored class would disagree about protection.
            if (MemoTypeDecoration::get(found.m_type).getFlags()[object_model::MemoOptions::PROTECT_FIELDS]) {
                THROWF(InputException)
                    << "Type is still decorated with protect_fields=True; remove it or set protect_fields=False first";
            }
            const FixtureLock lock(found.m_fixture);
            found.m_class->resetProtectFields();
            return shared_py_object::fromBorrowed(Py_None);
        }

        // The order is fixed: context variable, then mode, then make, then prefix. make therefore
        // runs with a checked variable and a known mode, while a bad prefix is found after the
        // state is built.
        template <typename Binding, typename MakeState>
        PyObject *initBinding(PyObject *context_var, PyObject *prefix, PyObject *mode, MakeState &&make)
        {
            return runLocked([&]() -> shared_py_object {
                if (!checkContextVar(context_var)) {
                    return {};
                }
                const std::optional<bool> debug = parseMode(mode);
                // Tests whether a mode was parsed, not which one: release mode is an optional
                // holding false and passes.
                if (!debug) {
                    return {};
                }
                return bindState<Binding>(make(*debug), prefix);
            });
        }
    }

    PyObject *PyAPI_initDataMasking(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"context_var", "prefix", "missing_value_placeholder", "mode", nullptr};
        PyObject *context_var = nullptr, *prefix = nullptr, *placeholder = nullptr, *mode = nullptr;
        // Just context_var is required. The others stay null when left out, which the helpers
        // treat like None for prefix and mode; placeholder is handed on as it is, null included.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:_init_data_masking", const_cast<char **>(keywords),
                                         &context_var, &prefix, &placeholder, &mode)) {
            return nullptr;
        }
        return initBinding<MaskingBinding>(context_var, prefix, mode, [&](bool debug) {
            return std::make_shared<PyDataMaskingState>(context_var, placeholder, debug);
        });
    }

    PyObject *PyAPI_initDataFilter(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"context_var", "prefix", "mode", nullptr};
        PyObject *context_var = nullptr, *prefix = nullptr, *mode = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:_init_data_filter", const_cast<char **>(keywords),
                                         &context_var, &prefix, &mode)) {
            return nullptr;
        }
        return initBinding<FilterBinding>(context_var, prefix, mode, [&](bool debug) {
            return std::make_shared<PyDataFilterState>(context_var, debug);
        });
    }

    PyObject *PyAPI_setFieldAccess(PyObject *, PyObject *args)
    {
        return runSafe([args] {
            // Opened before the locked part begins and closed after it has ended; the other two
            // field access calls nest the same way.
            const AtomicMutationApiScope scope;
            return runLocked([args] { return trySetFieldAccess(args); });
        });
    }

    PyObject *PyAPI_getFieldAccess(PyObject *, PyObject *args)
    {
        PyObject *type = nullptr;
        unsigned long long account_id = 0;
        if (!PyArg_ParseTuple(args, "OK:get_field_access", &type, &account_id)) {
            return nullptr;
        }
        return runSafe([type, account_id] {
            // the class is made on first use: a write
            const AtomicMutationApiScope scope;
            return runLocked([type, account_id] { return tryGetFieldAccess(type, account_id); });
        });
    }

    PyObject *PyAPI_resetProtectFields(PyObject *, PyObject *args)
    {
        PyObject *type = nullptr;
        if (!PyArg_ParseTuple(args, "O:reset_protect_fields", &type)) {
            return nullptr;
        }
        return runSafe([type] {
            const AtomicMutationApiScope scope;
            return runLocked([type] { return tryResetProtectFields(type); });
        });
    }

}
