// findEmbeddedDictValue: the key lookup of the embedded dict view, which finds what a Python
// dict of the stored pairs would: a key is looked up as the stored element it would have been
// written as, then as each number Python holds equal to it (1, 1.0 and True are one key). An
// embedded object is found by its bytes in its own root only; an embedded tuple view by the bytes
// of the tuple it shows, as that tuple would be.
// Not thread-safe: requires the interpreter's global lock; reentrant.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/types/EmbeddedRef.hpp>
#include <object_model/object/o_tuple_item.hpp>

namespace hvk::python
{

    // The stored value item under the key, null for none; null with the Python error set for an
    // unhashable key. A key no stored key can be (a type the store lacks, an int past int64) is
    // not found. Requires: the dict's layout reads the root's current record.
    const object_model::o_tuple_item *findEmbeddedDictValue(const EmbeddedDictRef &dict, PyObject *key);

}
