/*
 * Finds the value item stored under a Python key by turning the key into stored elements and
 * asking the dict's layout for each in turn. Embedded objects and embedded tuple views are matched
 * first, by their bytes, and end the search there. Any other key must hash, is tried as its own
 * stored element, and then goes to findNumericTwin, which picks a helper by the key's number type.
 * Null means not found, except that a failed hash also leaves the Python error set.
 */
#include <bindings/python/types/EmbeddedDictLookup.hpp>

#include <cmath>
#include <cstdint>
#include <optional>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/types/PyEmbeddedCollections.hpp>
#include <bindings/python/types/PyEmbeddedObject.hpp>
#include <core/exception/Exceptions.hpp>
#include <object_model/object/EmbeddedPyElement.hpp>
#include <object_model/object/o_py_dict.hpp>

namespace hvk::python
{

    namespace
    {
        using object_model::o_dict;
        using object_model::o_tuple_item;
        using Element = o_tuple_item::Element;

        // 2**63: the first float past int64.
        constexpr double c_int64_end = 9223372036854775808.0;

        // Two distinct Python objects can stand for one record, so when the pointers differ both
        // the fixture UUID and the unique address must agree.
        bool isSameRecord(PyObject *root, PyObject *other)
        {
            return root == other || (PyToolkit::getFixtureUUID(root) == PyToolkit::getFixtureUUID(other) &&
                                     PyToolkit::getMemoUniqueAddress(root) == PyToolkit::getMemoUniqueAddress(other));
        }

        // The element the key would be stored as; none for a key that cannot be stored.
        std::optional<Element> storedElementOf(PyObject *key)
        {
            // An InputException here means the key has no stored form; clearing the Python error
            // lets the final null read as not found. Other exceptions pass through.
            try {
                return object_model::elementFromPythonObject(key, nullptr, object_model::o_py_dict::c_unsupported);
            } catch (const InputException &) {
                PyErr_Clear();
                return std::nullopt;
            }
        }

        const o_tuple_item *findBool(const o_dict &layout, bool key)
        {
            if (const o_tuple_item *found = layout.get(Element::integer(key ? 1 : 0))) {
                return found;
            }
            return layout.get(Element::floating(key ? 1.0 : 0.0));
        }

        const o_tuple_item *findInteger(const o_dict &layout, PyObject *key)
        {
            // An int outside the range sets the flag and gives -1 without a Python error. As -1 is
            // also an ordinary key, it counts as a failure only when an error is set.
            int overflow = 0;
            const long long value = PyLong_AsLongLongAndOverflow(key, &overflow);
            if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return nullptr;
            }
            // an exact int was looked up as this already
            if (!PyLong_CheckExact(key)) {
                if (const o_tuple_item *found = layout.get(Element::integer(value))) {
                    return found;
                }
            }
            if (value == 0 || value == 1) {
                if (const o_tuple_item *found = layout.get(Element::boolean(value == 1))) {
                    return found;
                }
            }
            // Only an integer that a double holds exactly may match a float: 2**53 + 1 rounds to
            // 2**53, converts back to a different number and is rejected. The bound is tested
            // first because the largest int64 rounds up to 2**63, which cannot be cast back.
            const auto as_float = static_cast<double>(value);
            if (as_float < c_int64_end && static_cast<long long>(as_float) == value) {
                return layout.get(Element::floating(as_float));
            }
            return nullptr;
        }

        const o_tuple_item *findFloat(const o_dict &layout, PyObject *key)
        {
            const double value = PyFloat_AsDouble(key);
            if (value == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return nullptr;
            }
            // 2**63 passes for integral but has no int64: only a stored float is it
            if (!std::isfinite(value) || std::floor(value) != value || value < -c_int64_end || value >= c_int64_end) {
                return nullptr;
            }
            // The value is now whole and within int64, so the cast is exact: 3.0 becomes 3, while
            // 3.5 was turned away above.
            const auto integer = static_cast<std::int64_t>(value);
            if (const o_tuple_item *found = layout.get(Element::integer(integer))) {
                return found;
            }
            if (integer == 0 || integer == 1) {
                return layout.get(Element::boolean(integer == 1));
            }
            return nullptr;
        }

        // The key as the number of another kind Python holds equal to it.
        const o_tuple_item *findNumericTwin(const o_dict &layout, PyObject *key)
        {
            // Bool is tested first because it is a subclass of int and would pass PyLong_Check
            // too.
            if (PyBool_Check(key)) {
                return findBool(layout, key == Py_True);
            }
            if (PyLong_Check(key)) {
                return findInteger(layout, key);
            }
            if (PyFloat_Check(key)) {
                return findFloat(layout, key);
            }
            return nullptr;
        }
    }

    const o_tuple_item *findEmbeddedDictValue(const EmbeddedDictRef &dict, PyObject *key)
    {
        const o_dict &layout = dict.layout();
        if (PyAnyEmbeddedObject_Check(key)) {
            const EmbeddedObjectRef &object = getAnyEmbeddedRef(key);
            if (!isSameRecord(dict.rootObject(), object.rootObject())) {
                return nullptr;
            }
            const object_model::o_embedded_object &bytes = object.embeddedObject();
            return layout.get(Element::embeddedObject(&bytes, bytes.sizeOf()));
        }
        if (Py_TYPE(key) == &EmbeddedTupleType) {
            const object_model::o_tuple<false> &tuple = reinterpret_cast<EmbeddedTupleRecord *>(key)->ext().layout();
            return layout.get(Element::embeddedTuple(&tuple, tuple.sizeOf()));
        }
        // Hashing comes before the conversion, whose error clearing could otherwise hide the
        // failure: a list, or a tuple holding one, ends here with Python's TypeError set.
        if (PyObject_Hash(key) == -1) {
            return nullptr;
        }
        if (const std::optional<Element> element = storedElementOf(key)) {
            if (const o_tuple_item *found = layout.get(*element)) {
                return found;
            }
        }
        return findNumericTwin(layout, key);
    }

}
