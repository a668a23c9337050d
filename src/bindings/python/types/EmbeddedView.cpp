/*
 * Supplies the parts of the embedded views that need no template: the check for a failed
 * allocation and the filling of a static type object.
 */
#include <bindings/python/types/EmbeddedView.hpp>

#include <core/exception/ThrowIt.hpp>

namespace hvk::python
{

    shared_py_object requireView(shared_py_object view)
    {
        if (!view) {
            PyErr_Clear();
            THROWF(MemoryException) << "Unable to allocate an embedded view";
        }
        return view;
    }

    PyTypeObject makeEmbeddedViewType(const char *name, const char *doc, Py_ssize_t basic_size, destructor dealloc,
                                      reprfunc repr, traverseproc traverse)
    {
        PyTypeObject type{};
        // Value-initialisation leaves the reference count at zero, so the type's own first
        // reference is set by hand. PyType_Ready is not run here.
        Py_SET_REFCNT(reinterpret_cast<PyObject *>(&type), 1);
        type.tp_name = name;
        type.tp_doc = doc;
        type.tp_basicsize = basic_size;
        type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        type.tp_dealloc = dealloc;
        type.tp_repr = repr;
        type.tp_str = repr;
        type.tp_traverse = traverse;
        return type;
    }

}
