// Embedded values from Python objects: elementFromPythonObject turns one Python value into the
// element of an embedded item (tuples and lists, sets and dicts as deferred elements whose
// writers put them in place), and EmbeddedNestingGuard bounds how deep those conversions,
// measures and writes nest, so that a container holding itself fails instead of overflowing
// the stack. While an outermost guard lives, each container is measured once: the sizes its
// header holds are kept by its address until that guard ends (measuredSizes).
// Requires the interpreter's global lock. Elements point into the Python values' own buffers
// and are valid only while those live. The guard's depth and sizes are per thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <object_model/object/EmbeddedHashIndex.hpp>
#include <object_model/object/EmbeddedObjectOffsetCollector.hpp>
#include <object_model/object/o_tuple_item.hpp>

namespace hvk::object_model
{

    // One level of nested conversion for its lifetime; InputException "Embedded value nesting
    // too deep; possible reference cycle" (or the given text) past c_max_embedded_depth levels.
    // The content hash and comparison share the depth with the conversions.
    class EmbeddedNestingGuard
    {
    public:
        EmbeddedNestingGuard() : EmbeddedNestingGuard("Embedded value nesting too deep; possible reference cycle") {}
        explicit EmbeddedNestingGuard(const char *too_deep);
        ~EmbeddedNestingGuard();
        EmbeddedNestingGuard(const EmbeddedNestingGuard &) = delete;
        EmbeddedNestingGuard &operator=(const EmbeddedNestingGuard &) = delete;
    };

    // The sizes of the container: kept ones while an outermost guard lives (no Python code runs
    // meanwhile to change the container), else measure() of it, then kept until that guard ends.
    EmbeddedHashIndex::LayoutSizes measuredSizes(PyObject *container, EmbeddedHashIndex::LayoutSizes (*measure)(PyObject *));

    // The element of the value: None, bool, int (InputException "Python integer is out of int64
    // range" past int64), float, str at its full UTF-8 length, bytes, date and time kinds and
    // Decimal by their u64 packing, and tuples, lists, sets, dicts and pending immutable memo
    // objects deferred, measured now and written with the collector. A registered type with no row raises InputException
    // unsupported + its type name; an unregistered one "Type unsupported by halvek: " + name.
    o_tuple_item::Element elementFromPythonObject(PyObject *value, EmbeddedObjectOffsetCollector *collector,
                                                  const char *unsupported);

    // The deferred writers: an o_py_tuple, o_py_set or o_py_dict of the source at the destination.
    void writePyTuple(std::uint8_t *destination, const void *source, EmbeddedObjectOffsetCollector *collector);
    void writePySet(std::uint8_t *destination, const void *source, EmbeddedObjectOffsetCollector *collector);
    void writePyDict(std::uint8_t *destination, const void *source, EmbeddedObjectOffsetCollector *collector);

}
