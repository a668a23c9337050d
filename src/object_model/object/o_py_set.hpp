// object_model::o_py_set: the writer of an embedded set (the o_set layout) straight from a
// Python set (a frozenset is refused): measure first, then the constructor writes exactly
// measure(value) bytes in place. Every element is written, as the measure counts it. No
// fields; __const_ref views the stored set.
// Requires the interpreter's global lock; nesting is bounded by EmbeddedNestingGuard.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include <object_model/object/EmbeddedObjectOffsetCollector.hpp>
#include <object_model/object/o_set.hpp>

namespace hvk::object_model
{

    class o_py_set : public hvk::detail::OverlayPlacement<o_py_set>
    {
    public:
        static constexpr const char *c_unsupported = "Unsupported o_py_set element type: ";

        // InputException "o_py_set expects a Python set", "Unable to read Python set size".
        static std::uint32_t setSize(PyObject *value);

        static std::uint64_t measure(PyObject *value);
        // Requires: memory of measure(value) bytes. InputException "Unable to iterate Python set".
        explicit o_py_set(PyObject *value, EmbeddedObjectOffsetCollector *collector = nullptr);

        static const o_set &__const_ref(const void *at) { return o_set::__const_ref(at); }
    };

}
