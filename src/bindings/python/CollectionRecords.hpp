// The records of the Python objects that stand for the stored collections and the range index:
// a PyWrapper over the collection of the real toolkit, which lives at an address of a prefix.
// Their static types (Types.hpp) take the record's size and a deallocation that destroys the
// collection under the API lock; the type manager's extract operations take the collection out
// of them. A record made by calling its type directly holds nothing.
// Not thread-safe: records are touched only with the interpreter's global lock held.
#pragma once

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWrapper.hpp>
#include <object_model/bytes/ByteArray.hpp>
#include <object_model/dict/Dict.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/list/List.hpp>
#include <object_model/set/Set.hpp>
#include <object_model/set/WeakSet.hpp>
#include <object_model/tuple/Tuple.hpp>

namespace hvk::python
{

    using ListRecord = PyWrapper<PyToolkit::List, true>;
    using SetRecord = PyWrapper<PyToolkit::Set, true>;
    using WeakSetRecord = PyWrapper<PyToolkit::WeakSet, true>;
    using DictRecord = PyWrapper<PyToolkit::Dict, true>;
    using TupleRecord = PyWrapper<PyToolkit::Tuple, true>;
    using ByteArrayRecord = PyWrapper<PyToolkit::ByteArray, true>;
    using IndexRecord = PyWrapper<PyToolkit::Index, true>;

}
