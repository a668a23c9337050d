/*
 * Turns a live Python dict into the stored o_dict bytes in two passes over the same pairs. The
 * first pass converts each key and value without a collector and adds up sizes; the second
 * converts them again with the caller's collector and writes them at a moving cursor. The header
 * goes down before the pairs and the layout is finished after them, so the dict must stay
 * unchanged between measuring and the end of the constructor.
 */
#include "o_py_dict.hpp"

#include <core/exception/ThrowIt.hpp>
#include <object_model/object/EmbeddedPyElement.hpp>

namespace hvk::object_model
{

    namespace
    {
        using Element = o_tuple_item::Element;

        // Matched to the fields of HashMeasureNames by position, so the order matters; the first
        // one is the count name that dictSize passes on.
        const HashMeasureNames c_measure_names{"Python dict size",
                                               "Python dict pair block",
                                               "Python dict pairs byte size",
                                               "Python dict bucket key byte size",
                                               "Python dict bucket value byte size",
                                               "Python dict bucket elements byte size overflow",
                                               "Python dict bucket block",
                                               "Python dict bucket byte size"};

        // Calls f with each key and its value, converted with the collector, in the dict's order.
        template <typename F> void forEachPair(PyObject *dict, EmbeddedObjectOffsetCollector *collector, const F &f)
        {
            Py_ssize_t position = 0;
            PyObject *key = nullptr;
            PyObject *value = nullptr;
            // PyDict_Next lends its references, so nothing is released here, and it reports no
            // errors, so the end of the loop needs no PyErr_Occurred check.
            while (PyDict_Next(dict, &position, &key, &value)) {
                const Element key_element = elementFromPythonObject(key, collector, o_py_dict::c_unsupported);
                const Element value_element = elementFromPythonObject(value, collector, o_py_dict::c_unsupported);
                f(key_element, value_element);
            }
        }

        EmbeddedHashIndex::LayoutSizes measureSizes(PyObject *dict)
        {
            return EmbeddedHashIndex::measureLayout(
                o_py_dict::dictSize(dict), o_dict::bucketGrowth, c_measure_names, o_dict::c_unsupported,
                [dict](const auto &add) {
                    // The value goes by address because set elements have none and pass null
                    // there; the pointer refers to a local of forEachPair's loop and is good only
                    // during the call.
                    forEachPair(dict, nullptr, [&add](const Element &key, const Element &value) { add(key, &value); });
                });
        }
    }

    std::uint32_t o_py_dict::dictSize(PyObject *value)
    {
        if (!value || !PyDict_Check(value)) {
            THROWF(InputException) << "o_py_dict expects a Python dict";
        }
        const Py_ssize_t size = PyDict_Size(value);
        // PyDict_Size signals failure with -1 and a pending Python error, which is cleared so that
        // only the C++ exception travels on.
        if (size < 0) {
            PyErr_Clear();
            THROWF(InputException) << "Unable to read Python dict size";
        }
        return EmbeddedHashIndex::checkedUint32Size(static_cast<std::uint64_t>(size), c_measure_names.count);
    }

    std::uint64_t o_py_dict::measure(PyObject *value)
    {
        const EmbeddedNestingGuard guard;
        return measuredSizes(value, measureSizes).total();
    }

    o_py_dict::o_py_dict(PyObject *value, EmbeddedObjectOffsetCollector *collector)
    {
        const EmbeddedNestingGuard guard;
        const EmbeddedHashIndex::LayoutSizes sizes = measuredSizes(value, measureSizes);
        std::uint8_t *const first = EmbeddedHashIndex::arrangeHeader(reinterpret_cast<std::uint8_t *>(this), sizes);
        std::uint8_t *cursor = first;
        forEachPair(value, collector, [&cursor](const Element &key, const Element &value_element) {
            cursor = o_dict_pair::write(cursor, key, value_element);
        });
        // The cursor now stands after the last pair. The flag true goes with records that carry a
        // value; the set writers pass false.
        EmbeddedHashIndex::finish(cursor, first, sizes, true, o_dict::c_names);
    }

}
