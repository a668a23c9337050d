// object_model::o_py_dict: the writer of an embedded dict (the o_dict layout) straight from a
// Python dict (or a subclass): measure first, then the constructor writes exactly
// measure(value) bytes in place, pairs in the dict's insertion order. No fields; __const_ref
// views the stored dict.
// Requires the interpreter's global lock; nesting is bounded by EmbeddedNestingGuard.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include <object_model/object/EmbeddedObjectOffsetCollector.hpp>
#include <object_model/object/o_dict.hpp>

namespace hvk::object_model
{

    class o_py_dict : public hvk::detail::OverlayPlacement<o_py_dict>
    {
    public:
        static constexpr const char *c_unsupported = "Unsupported o_py_dict item type: ";

        // InputException "o_py_dict expects a Python dict", "Unable to read Python dict size".
        static std::uint32_t dictSize(PyObject *value);

        static std::uint64_t measure(PyObject *value);
        // Requires: memory of measure(value) bytes.
        explicit o_py_dict(PyObject *value, EmbeddedObjectOffsetCollector *collector = nullptr);

        static const o_dict &__const_ref(const void *at) { return o_dict::__const_ref(at); }
    };

}
