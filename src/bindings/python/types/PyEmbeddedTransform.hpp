// The switch of a written immutable object's pending member values to views of their copies in
// its record: once the parent's record holds a pending immutable memo object's fields, that very
// Python object becomes an embedded memo object (types/PyEmbeddedObject.hpp) over them, so that
// every reference the program holds to it reads the stored bytes from then on; the object never
// gets a record of its own (its initializer is closed). Tuples, lists, sets and dicts among the
// values are walked with their stored layouts, each pending immutable memo object in them
// switched the same way (a set in its iteration order, a dict pair by pair, both as they were
// written); an element whose stored item is not of its kind is left alone.
// Not thread-safe: runs inside the parent's initialisation, which holds the interpreter's global
// lock, the API lock and the fixture lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include <core/memory/swine_ptr.hpp>
#include <object_model/object/o_dict.hpp>
#include <object_model/object/o_embedded_object.hpp>
#include <object_model/object/o_set.hpp>
#include <object_model/object/o_tuple.hpp>

namespace hvk
{
    class Fixture;
}

namespace hvk::object_model
{
    class Class;
}

namespace hvk::python
{

    // root: the written parent (a stored immutable memo object whose record holds the layout);
    // value: the member's pending Python value. A value that is already an embedded memo object,
    // or no pending immutable memo object, is left alone.
    void transformEmbeddedObject(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                 const object_model::o_embedded_object &layout);
    void transformEmbeddedTuple(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                const object_model::o_tuple<false> &layout);
    void transformEmbeddedSet(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                              const object_model::o_set &layout);
    void transformEmbeddedDict(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                               const object_model::o_dict &layout);

    // The pending immutable memo object becomes, in place, an embedded memo object over the
    // layout of the class. InternalException as getEmbeddedMemoType when the shadow type cannot
    // be made (nothing changes then).
    // Requires: object is a pending immutable memo object; root as above.
    void transformMemoImmutableObjectToEmbedded(PyObject *object, PyObject *root,
                                                const object_model::o_embedded_object &layout,
                                                std::shared_ptr<object_model::Class> cls);

}
