// What the Python types of the embedded views share: each is a PyWrapper record over a ref of
// EmbeddedRef.hpp (types/PyEmbeddedObject.hpp, types/PyEmbeddedCollections.hpp). A view is made
// in a fresh record of its type, visits its root for the collector and reads its root's prefix
// brought up to date first.
// Not thread-safe: used with the interpreter's global lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include <bindings/python/shared_py_object.hpp>
#include <core/memory/swine_ptr.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    // A new instance of the type (RecordT's) holding a ref made of args; null with the
    // allocator's error. The ref's own errors propagate (the instance is released).
    template <typename RecordT, typename... Args> shared_py_object newEmbeddedView(PyTypeObject *type, Args &&...args)
    {
        shared_py_object object(type->tp_alloc(type, 0));
        if (object) {
            reinterpret_cast<RecordT *>(object.get())->makeNew(std::forward<Args>(args)...);
        }
        return object;
    }

    // The view made; MemoryException "Unable to allocate an embedded view" (the Python error
    // cleared) for none.
    shared_py_object requireView(shared_py_object view);

    // The collector's visit of the root the record's ref holds.
    template <typename RecordT> int traverseRoot(PyObject *self, visitproc visit, void *arg)
    {
        const RecordT &record = *reinterpret_cast<const RecordT *>(self);
        if (record.hasExt()) {
            Py_VISIT(record.ext().rootObject());
        }
        return 0;
    }

    // The ref's root's prefix, brought to its newest state when another process changed it.
    template <typename RefT> swine_ptr<Fixture> refreshedFixture(const RefT &ref)
    {
        swine_ptr<Fixture> fixture = ref.getFixture();
        if (fixture->getAccessType() == AccessType::READ_ONLY && fixture->isUpdated()) {
            fixture->refreshIfUpdated();
        }
        return fixture;
    }

    // A static view type: not subclassable, no constructor, the collector's; repr and str alike.
    PyTypeObject makeEmbeddedViewType(const char *name, const char *doc, Py_ssize_t basic_size, destructor dealloc,
                                      reprfunc repr, traverseproc traverse);

}
