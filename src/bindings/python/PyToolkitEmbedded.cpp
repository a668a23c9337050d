/*
 * Connects the embedded-object part of the PyToolkit interface to the free functions of the same
 * names in hvk::python. Data flows two ways: layouts held by a root object are turned into Python
 * objects, and the transform calls take a Python value together with the root and the layout it
 * belongs to. The last three methods pass queries and reference counting on an embedded object
 * straight through. No state is kept here.
 */
#include <bindings/python/PyToolkit.hpp>

#include <bindings/python/Memo.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <bindings/python/types/EmbeddedView.hpp>
#include <bindings/python/types/PyEmbeddedObject.hpp>
#include <bindings/python/types/PyEmbeddedTransform.hpp>

namespace hvk::python
{

    shared_py_object PyToolkit::makeEmbeddedMemoObject(PyObject *root, const object_model::o_embedded_object &layout,
                                                       const std::shared_ptr<object_model::Class> &cls,
                                                       const basic_shared_py_object<PyTypeObject *, false> &type)
    {
        // The requested type is used only if it passes the immutable memo check. With another type
        // the call falls back to makeEmbeddedObject, which gets just the root, layout and class,
        // so the type has no influence on the result.
        if (!PyMemoType_Check<MemoImmutableRecord>(type.get())) {
            return makeEmbeddedObject(root, layout, cls);
        }
        return requireView(python::makeEmbeddedMemoObject(root, layout, cls, type.get()));
    }

    shared_py_object PyToolkit::makeEmbeddedObject(PyObject *root, const object_model::o_embedded_object &layout,
                                                   const std::shared_ptr<object_model::Class> &cls)
    {
        return requireView(python::makeEmbeddedObject(root, layout, cls));
    }

    void PyToolkit::transformEmbeddedObject(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                            const object_model::o_embedded_object &layout)
    {
        // The python:: qualifier is essential. Inside the member function the bare name would find
        // the member itself, which takes the same arguments, and the call would recurse without
        // end. The same holds for the other forwarding calls below.
        python::transformEmbeddedObject(fixture, root, value, layout);
    }

    void PyToolkit::transformEmbeddedTuple(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                           const object_model::o_tuple<false> &layout)
    {
        python::transformEmbeddedTuple(fixture, root, value, layout);
    }

    void PyToolkit::transformEmbeddedDict(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                          const object_model::o_dict &layout)
    {
        python::transformEmbeddedDict(fixture, root, value, layout);
    }

    void PyToolkit::transformEmbeddedSet(const swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                         const object_model::o_set &layout)
    {
        python::transformEmbeddedSet(fixture, root, value, layout);
    }

    swine_ptr<Fixture> PyToolkit::getEmbeddedMemoFixture(PyObject *object) { return python::getEmbeddedMemoFixture(object); }

    UniqueAddress PyToolkit::getEmbeddedMemoUniqueAddress(PyObject *object)
    {
        return python::getEmbeddedMemoUniqueAddress(object);
    }

    void PyToolkit::incEmbeddedMemoRef(PyObject *object, bool tag) { python::incEmbeddedMemoRef(object, tag); }

}
