/*
 * Gives Python enum objects their attribute access, length, subscripts and values() method, and
 * creates or finds such objects for makeEnum. Value lookups first ask the object's PyEnumData for
 * the stored enum and return that enum's values; when none can be had, they build representations
 * from the definition instead. Creation parses the Python arguments, then tryMakeEnum either
 * returns the matching enum the type manager already knows or registers a new one. The entry
 * points defined here do their work inside runLocked, and setEnumSlots connects them to the type
 * object.
 */
#include <bindings/python/types/PyEnum.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/types/PyEnumData.hpp>
#include <bindings/python/types/PyEnumValue.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/enum/Enum.hpp>

namespace hvk::python
{

    namespace
    {
        using object_model::EnumFullDef;
        using object_model::EnumTypeDef;
        using EnumPtr = PyEnumData::EnumPtr;

        // Throws for a record without a definition, so it is called only from code run by
        // runLocked. Attribute access does its own hasExt() test instead, which keeps ordinary
        // attributes readable on such an object.
        PyEnumData &dataOf(PyObject *self)
        {
            auto *record = reinterpret_cast<PyEnumRecord *>(self);
            if (!record->hasExt()) {
                THROWF(InputException) << "Enum object has no definition";
            }
            return record->modifyExt();
        }

        // Returns an empty object with the error set, so that a caller can fail in one return
        // statement.
        shared_py_object typeError(const char *text)
        {
            PyErr_SetString(PyExc_TypeError, text);
            return {};
        }

        // The text of a str, none for another object (no error left).
        std::optional<std::string_view> textOf(PyObject *object)
        {
            // The view points into the UTF-8 buffer owned by the str, so it is valid only while
            // that object lives; callers that keep the text copy it. A str that cannot be encoded,
            // such as one with a lone surrogate, also gives none. Since any pending Python error
            // is cleared on failure, do not call this with an error that must survive.
            Py_ssize_t size = 0;
            const char *data = PyUnicode_Check(object) ? PyUnicode_AsUTF8AndSize(object, &size) : nullptr;
            if (!data) {
                PyErr_Clear();
                return std::nullopt;
            }
            return std::string_view(data, static_cast<std::size_t>(size));
        }

        // The position an integer key names among size values (negative from the end); IndexError
        // "Index out of range" (none returned) outside.
        std::optional<std::uint32_t> positionOf(PyObject *key, std::size_t size)
        {
            int overflow = 0;
            long long index = PyLong_AsLongLongAndOverflow(key, &overflow);
            // -1 is also a valid result, so only a set Python error marks a failed conversion.
            if (index == -1 && PyErr_Occurred()) {
                return std::nullopt;
            }
            // With three values, -1 becomes 2 and is accepted, while -4 becomes -1 and is refused
            // below.
            if (index < 0) {
                index += static_cast<long long>(size);
            }
            // An integer too large for long long comes back as -1 without a Python error. The line
            // above would turn that into the last position, so the overflow flag has to be tested
            // as well.
            if (overflow != 0 || index < 0 || index >= static_cast<long long>(size)) {
                PyErr_SetString(PyExc_IndexError, "Index out of range");
                return std::nullopt;
            }
            return static_cast<std::uint32_t>(index);
        }

        // Copies the name, as the view may point into a str that the caller does not own.
        shared_py_object reprOf(const PyEnumData &data, std::string_view name)
        {
            return makePyEnumValueRepr(data.getTypeDef(), std::string(name));
        }

        // The value of the name, as the stored enum's value or a representation; none when the
        // definition lacks the name.
        shared_py_object tryPyEnum_getenum(PyEnumData &data, std::string_view name)
        {
            // Without a workspace the stored enum is not asked for, and the name is looked up in
            // the definition alone. Once a stored enum is there its answer is final: a name it
            // lacks is not tried against the definition.
            if (PyToolkit::m_py_workspace.hasWorkspace()) {
                if (const EnumPtr stored = data.tryGetOrCreate()) {
                    return shared_py_object(stored->tryGetLangValue(name));
                }
            }
            return data.hasValue(name) ? reprOf(data, name) : shared_py_object();
        }

        // A representation by key when no stored enum can be had.
        shared_py_object getEnumValueRepr(const PyEnumData &data, PyObject *key)
        {
            // A name is checked against the definition first, so an unknown one gives KeyError
            // instead of a representation. An integer goes through positionOf: with the values A
            // and B, -1 gives the representation of B.
            if (const auto name = textOf(key)) {
                if (!data.hasValue(*name)) {
                    PyErr_SetString(PyExc_KeyError, "Key not found");
                    return {};
                }
                return reprOf(data, *name);
            }
            const auto position = positionOf(key, data.size());
            return position ? reprOf(data, data.getValueDefs()[*position]) : shared_py_object();
        }

        // The key's type is tested before the enum is touched, so a bad key never causes a stored
        // enum to be created. A bool passes as an integer, since Python's bool derives from int:
        // True selects position 1.
        shared_py_object tryPyEnum_GetItem(PyObject *self, PyObject *key)
        {
            if (!PyUnicode_Check(key) && !PyLong_Check(key)) {
                return typeError("Key must be a string or an integer");
            }
            PyEnumData &data = dataOf(self);
            const EnumPtr stored = data.tryGetOrCreate();
            if (!stored) {
                return getEnumValueRepr(data, key);
            }
            if (PyUnicode_Check(key)) {
                const auto name = textOf(key);
                if (!name) {
                    THROWF(InputException) << "Invalid enum value name";
                }
                return shared_py_object(stored->getLangValue(*name));
            }
            // The bound is the stored enum's own size, because the position indexes its values and
            // not those of the definition.
            const auto position = positionOf(key, stored->size());
            return position ? shared_py_object(stored->getLangValue(*position)) : shared_py_object();
        }

        // The tuple is built from one source, so stored values and representations are never mixed
        // in it.
        shared_py_object tryGetEnumValues(PyObject *self)
        {
            PyEnumData &data = dataOf(self);
            std::vector<shared_py_object> values;
            if (const EnumPtr stored = data.tryGetOrCreate()) {
                for (const object_model::EnumValue &value : stored->getValues()) {
                    values.emplace_back(stored->getLangValue(value));
                }
            } else {
                for (const std::string &name : data.getValueDefs()) {
                    values.push_back(reprOf(data, name));
                }
            }
            return PyToolkit::makeTuple(values);
        }

        // Enum values are tried before the type's own attributes, so an enum with a value named
        // "values" yields that value and hides the method of the same name. A name that is no enum
        // value falls through to the generic lookup, which raises the usual AttributeError.
        PyObject *PyEnum_getattro(PyObject *self, PyObject *attr)
        {
            return runLocked([=]() -> shared_py_object {
                auto *record = reinterpret_cast<PyEnumRecord *>(self);
                if (record->hasExt()) {
                    if (const auto name = textOf(attr)) {
                        if (shared_py_object value = tryPyEnum_getenum(record->modifyExt(), *name)) {
                            return value;
                        }
                    }
                }
                return shared_py_object(PyObject_GenericGetAttr(self, attr));
            });
        }

        // CPython's length slot signals an exception by -1. The count is taken from the
        // definition, so len() does not ask for the stored enum.
        Py_ssize_t PyEnum_len(PyObject *self)
        {
            return runLocked<-1>([self] { return static_cast<Py_ssize_t>(dataOf(self).size()); });
        }

        PyObject *PyAPI_PyEnum_GetItem(PyObject *self, PyObject *key)
        {
            return runLocked([=] { return tryPyEnum_GetItem(self, key); });
        }

        PyObject *PyAPI_getEnumValues(PyObject *self, PyObject *)
        {
            return runLocked([self] { return tryGetEnumValues(self); });
        }

        // Subscripts go through the mapping slot, which receives the key as written; a sequence
        // slot would take integers only and have negative ones adjusted beforehand. The empty last
        // slot leaves item assignment unsupported.
        PyMappingMethods PyEnum_mapping = {PyEnum_len, PyAPI_PyEnum_GetItem, nullptr};

        PyMethodDef PyEnum_methods[] = {
            {"values", PyAPI_getEnumValues, METH_NOARGS, "Get enum values"},
            {nullptr, nullptr, 0, nullptr},
        };

        // A null pointer stands for an argument that was not passed, which is treated like None.
        bool isNone(PyObject *object) { return !object || object == Py_None; }

        // The text of an optional argument: none for absent or None; TypeError "Invalid argument
        // type" (false returned) for a non-str.
        bool optionalText(PyObject *object, std::optional<std::string> &out)
        {
            if (isNone(object)) {
                return true;
            }
            const auto text = textOf(object);
            if (!text) {
                PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                return false;
            }
            out.emplace(*text);
            return true;
        }

        // The parsed pointers are borrowed from args and kwargs, so all text is copied into
        // strings before tryMakeEnum is called.
        shared_py_object tryMakeEnumFromArgs(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"input", "values", "type_id", "prefix", nullptr};
            PyObject *input = nullptr;
            PyObject *values = nullptr;
            PyObject *type_id = nullptr;
            PyObject *prefix = nullptr;
            // Only the first argument is required by the format. A call without values therefore
            // passes here and is refused by the list check below, with its own message.
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO", const_cast<char **>(keywords), &input, &values,
                                             &type_id, &prefix)) {
                return typeError("Invalid argument type");
            }
            // The unchecked list macros used further down rely on this test; a tuple of names is
            // refused too.
            if (!values || !PyList_Check(values)) {
                return typeError("Invalid enum values");
            }
            std::string name;
            if (PyUnicode_Check(input)) {
                const auto text = textOf(input);
                if (!text) {
                    return typeError("Unable to extract enum name");
                }
                name = *text;
            } else if (PyType_Check(input)) {
                // For a class defined in Python, tp_name is the bare class name, so class Color
                // gives "Color".
                name = reinterpret_cast<PyTypeObject *>(input)->tp_name;
            } else {
                return typeError("Invalid first argument type");
            }
            std::vector<std::string> names;
            names.reserve(static_cast<std::size_t>(PyList_GET_SIZE(values)));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
                const auto text = textOf(PyList_GET_ITEM(values, i));
                if (!text) {
                    return typeError("Only string type is allowed for enum values");
                }
                names.emplace_back(*text);
            }
            std::optional<std::string> type_text;
            std::optional<std::string> prefix_text;
            if (!optionalText(type_id, type_text) || !optionalText(prefix, prefix_text)) {
                return {};
            }
            return tryMakeEnum(name, std::move(names), std::move(type_text), std::move(prefix_text));
        }

        // Takes the predicate as a template argument, so that both checks share the argument count
        // test: zero or two arguments give TypeError with the caller's text.
        template <bool (*Check)(PyObject *)>
        PyObject *checkOne(const char *count_error, PyObject *const *args, Py_ssize_t count)
        {
            return runLocked([=]() -> PyObject * {
                if (count != 1) {
                    PyErr_SetString(PyExc_TypeError, count_error);
                    return nullptr;
                }
                return PyBool_FromLong(Check(args[0]));
            });
        }

        bool isEnum(PyObject *object) { return PyEnum_Check(object); }

        // Both forms count, as lookups hand out either one depending on whether a stored enum
        // could be had.
        bool isEnumValue(PyObject *object) { return PyEnumValue_Check(object) || PyEnumValueRepr_Check(object); }
    }

    // Asking again for an enum with the same definition returns the object already registered,
    // while a conflict throws and leaves the registered one as it is.
    shared_py_object tryMakeEnum(const std::string &name, std::vector<std::string> values,
                                 std::optional<std::string> type_id, std::optional<std::string> prefix)
    {
        EnumFullDef def(name, "", std::move(values), std::move(type_id));
        PyTypeManager &types = PyToolkit::getTypeManager();
        if (shared_py_object found{types.tryFindEnum(def)}) {
            // The comparison is made on the EnumFullDef part, which leaves the prefix out; the
            // type id and the prefix are compared separately.
            const EnumTypeDef &registered = reinterpret_cast<PyEnumRecord *>(found.get())->ext().getDef();
            if (static_cast<const EnumFullDef &>(registered) != def ||
                registered.getTypeIdOpt() != def.getTypeIdOpt()) {
                THROWF(InputException) << "Enum type already defined with different values: " << name
                                       << " in module " << registered.getModuleName();
            }
            // A call without a prefix accepts whatever is registered. If "a" is registered, asking
            // for "b" throws, and so does asking for any prefix when the registered enum has none.
            if (prefix && (!registered.hasPrefix() || registered.getPrefixName() != *prefix)) {
                THROWF(InputException) << "Enum type already defined with a different prefix: " << name;
            }
            return found;
        }
        // The record is filled before the object is registered, because a later lookup reads the
        // definition of whatever it finds. If building the definition throws, nothing has been
        // registered.
        shared_py_object made = allocateStatic(PyEnumType);
        reinterpret_cast<PyEnumRecord *>(made.get())
            ->makeNew(std::make_shared<EnumTypeDef>(std::move(def), std::move(prefix)));
        types.addEnum(made.get());
        return made;
    }

    PyObject *PyAPI_makeEnum(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return runLocked([=] { return tryMakeEnumFromArgs(args, kwargs); });
    }

    PyObject *PyAPI_isEnum(PyObject *, PyObject *const *args, Py_ssize_t count)
    {
        return checkOne<isEnum>("isEnum requires exactly 1 argument", args, count);
    }

    PyObject *PyAPI_isEnumValue(PyObject *, PyObject *const *args, Py_ssize_t count)
    {
        return checkOne<isEnumValue>("isEnumValue requires exactly 1 argument", args, count);
    }

    // Must run before PyType_Ready, which reads these slots and builds the type's method entries
    // from the table. The type keeps pointers to the mapping and method tables, which is why both
    // are static.
    void setEnumSlots(PyTypeObject &type) noexcept
    {
        type.tp_basicsize = sizeof(PyEnumRecord);
        type.tp_dealloc = PyEnum_del;
        type.tp_getattro = PyEnum_getattro;
        type.tp_as_mapping = &PyEnum_mapping;
        type.tp_methods = PyEnum_methods;
    }

}
