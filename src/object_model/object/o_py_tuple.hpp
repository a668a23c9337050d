// object_model::o_py_tuple: the writer of an embedded tuple (the full o_tuple layout) straight
// from a Python tuple or list: measure first, then the constructor writes exactly measure(value)
// bytes in place, nested values by their deferred writers at their final position. A list and
// a tuple of equal items give identical bytes. No fields; __const_ref views the stored tuple.
// Requires the interpreter's global lock; nesting is bounded by EmbeddedNestingGuard.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include <object_model/object/EmbeddedHashIndex.hpp>
#include <object_model/object/EmbeddedObjectOffsetCollector.hpp>
#include <object_model/object/o_tuple.hpp>

namespace hvk::object_model
{

    class o_py_tuple : public hvk::detail::OverlayPlacement<o_py_tuple>
    {
    public:
        static constexpr const char *c_unsupported = "Unsupported o_py_tuple element type: ";

        // InputException "o_py_tuple expects a Python tuple or list" for anything else.
        static Py_ssize_t sequenceSize(PyObject *value);
        // Borrowed. Requires: a tuple or list and i below its size.
        static PyObject *sequenceItem(PyObject *value, Py_ssize_t i)
        {
            return PyTuple_Check(value) ? PyTuple_GET_ITEM(value, i) : PyList_GET_ITEM(value, i);
        }

        static std::uint64_t measureElements(PyObject *value);
        static std::uint64_t measure(PyObject *value);
        // Requires: memory of measure(value) bytes.
        explicit o_py_tuple(PyObject *value, EmbeddedObjectOffsetCollector *collector = nullptr);

        static const o_tuple<false> &__const_ref(const void *at) { return o_tuple<false>::__const_ref(at); }

    private:
        // measureElements within the caller's nesting level.
        static std::uint64_t sumElements(PyObject *value);
        // The count and the elements byte size (as records), checked.
        static EmbeddedHashIndex::LayoutSizes sizesOf(PyObject *value);
    };

}
