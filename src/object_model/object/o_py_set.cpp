/*
 * Turns a live Python set into the stored o_set bytes, walking the set once to measure and once to
 * write. Both walks go through forEachElement, which owns the Python references and turns Python
 * errors into InputException; only the writing walk hands on a collector. The sizes from the first
 * walk fix the header, so the set must not change before the second has ended.
 */
#include "o_py_set.hpp"

#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/object/EmbeddedPyElement.hpp>

namespace hvk::object_model
{

    namespace
    {
        using Element = o_tuple_item::Element;

        // A set has no values, so the two names that a dict uses for the bucket key and the bucket
        // value are the same text here.
        const HashMeasureNames c_measure_names{"Python set size",
                                               "Python set item block",
                                               "Python set elements byte size",
                                               "Python set bucket item byte size",
                                               "Python set bucket item byte size",
                                               "Python set bucket elements byte size overflow",
                                               "Python set bucket block",
                                               "Python set bucket byte size"};

        // Calls f with each element of the set converted with the collector. The set's own
        // iterator, not a subclass's __iter__, so that every pass sees the same elements.
        template <typename F> void forEachElement(PyObject *set, EmbeddedObjectOffsetCollector *collector, const F &f)
        {
            PyObject *iterator = PySet_Type.tp_iter(set);
            if (!iterator) {
                PyErr_Clear();
                THROWF(InputException) << "o_py_set expects a Python set";
            }
            // The holder releases the iterator on every way out, also when the conversion or f
            // throws.
            const python::shared_py_object owned_iterator(iterator);
            // Unlike PyDict_Next, PyIter_Next gives a new reference for each item, so each one is
            // held until f has returned and then released.
            while (PyObject *item = PyIter_Next(iterator)) {
                const python::shared_py_object owned_item(item);
                f(elementFromPythonObject(item, collector, o_py_set::c_unsupported));
            }
            // PyIter_Next returns null both at the end and on failure; only the pending error
            // tells them apart. A set resized during the walk ends up here, for example.
            if (PyErr_Occurred()) {
                PyErr_Clear();
                THROWF(InputException) << "Unable to iterate Python set";
            }
        }

        EmbeddedHashIndex::LayoutSizes measureSizes(PyObject *set)
        {
            return EmbeddedHashIndex::measureLayout(
                o_py_set::setSize(set), o_set::bucketGrowth, c_measure_names, o_set::c_unsupported,
                [set](const auto &add) { forEachElement(set, nullptr, [&add](const Element &e) { add(e, nullptr); }); });
        }
    }

    std::uint32_t o_py_set::setSize(PyObject *value)
    {
        // The null test comes first because PySet_Check reads the object's type.
        if (!value || !PySet_Check(value)) {
            THROWF(InputException) << "o_py_set expects a Python set";
        }
        const Py_ssize_t size = PySet_Size(value);
        if (size < 0) {
            PyErr_Clear();
            THROWF(InputException) << "Unable to read Python set size";
        }
        return EmbeddedHashIndex::checkedUint32Size(static_cast<std::uint64_t>(size), c_measure_names.count);
    }

    std::uint64_t o_py_set::measure(PyObject *value)
    {
        const EmbeddedNestingGuard guard;
        return measuredSizes(value, measureSizes).total();
    }

    o_py_set::o_py_set(PyObject *value, EmbeddedObjectOffsetCollector *collector)
    {
        const EmbeddedNestingGuard guard;
        const EmbeddedHashIndex::LayoutSizes sizes = measuredSizes(value, measureSizes);
        // The sizes must be known before the first item is placed: the header fields are packed,
        // so a count of 127 takes one byte and 128 takes two, which moves the items.
        std::uint8_t *const items = EmbeddedHashIndex::arrangeHeader(reinterpret_cast<std::uint8_t *>(this), sizes);
        std::uint8_t *cursor = items;
        forEachElement(value, collector,
                       [&cursor](const Element &element) { cursor = o_tuple_item::write(cursor, element); });
        EmbeddedHashIndex::finish(cursor, items, sizes, false, o_set::c_names);
    }

}
