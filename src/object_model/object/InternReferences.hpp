// The references an intern memo object may hold: memo objects only when they are immutable
// objects of intern classes, embedded-object views only of the object's own prefix and of intern
// classes; containers (sets, tuples, lists and dicts, subclasses included) are searched item by
// item, nested at most c_max_embedded_depth deep. Plain values pass.
// Stateless; requires the interpreter's global lock. LangToolkit provides isMemoObject,
// isMemoImmutableObject, isMaterialized, isEmbeddedMemo, getEmbeddedMemoFixture and getMemoType.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/object/EmbeddedPyElement.hpp>
#include <object_model/object/o_embedded_object.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    template <typename LangToolkit> void validateInternContainerReferences(const swine_ptr<Fixture> &, PyObject *);

    // InputException "Embedded immutable object references cannot cross prefixes", "intern object
    // reference must point to an intern memo class", "intern object reference must point to an
    // immutable memo object" or "Non-materialized intern memo object has no initializer".
    template <typename LangToolkit> void validateInternMemoReference(const swine_ptr<Fixture> &fixture, PyObject *value)
    {
        // the plain values of exact built-in types hold no reference
        if (PyLong_CheckExact(value) || PyUnicode_CheckExact(value) || PyFloat_CheckExact(value) || value == Py_None ||
            PyBool_Check(value)) {
            return;
        }
        if (LangToolkit::isEmbeddedMemo(value)) {
            if (*LangToolkit::getEmbeddedMemoFixture(value) != *fixture) {
                THROWF(InputException) << "Embedded immutable object references cannot cross prefixes";
            }
            const ClassFactory &factory = fixture->getResourceManager().template select<ClassFactory>();
            if (!factory.getTypeByClassRef(LangToolkit::getMemoType(value).getClassRef()).m_class->isIntern()) {
                THROWF(InputException) << "intern object reference must point to an intern memo class";
            }
            return;
        }
        if (!LangToolkit::isMemoObject(value) && !LangToolkit::isMemoImmutableObject(value)) {
            validateInternContainerReferences<LangToolkit>(fixture, value);
            return;
        }
        if (!LangToolkit::isMemoImmutableObject(value)) {
            THROWF(InputException) << "intern object reference must point to an immutable memo object";
        }
        const Class *cls = nullptr;
        if (ImmutableObjectInitializer *initializer = tryGetImmutableInitializer(value)) {
            cls = &initializer->getClass();
        } else if (LangToolkit::isMaterialized(value)) {
            cls = &LangToolkit::getMemoType(value);
        } else {
            THROWF(InputException) << "Non-materialized intern memo object has no initializer";
        }
        if (!cls->isIntern()) {
            THROWF(InputException) << "intern object reference must point to an intern memo class";
        }
    }

    template <typename LangToolkit>
    void validateInternContainerReferences(const swine_ptr<Fixture> &fixture, PyObject *value)
    {
        if (PyDict_Check(value)) {
            const EmbeddedNestingGuard guard;
            PyObject *key = nullptr;
            PyObject *item = nullptr;
            for (Py_ssize_t pos = 0; PyDict_Next(value, &pos, &key, &item);) {
                validateInternMemoReference<LangToolkit>(fixture, key);
                validateInternMemoReference<LangToolkit>(fixture, item);
            }
            return;
        }
        if (!PySet_Check(value) && !PyTuple_Check(value) && !PyList_Check(value)) {
            return;
        }
        const EmbeddedNestingGuard guard;
        const python::shared_py_object items(PyObject_GetIter(value));
        if (!items) {
            PyErr_Clear();
            THROWF(InputException) << "Unable to get iterator";
        }
        while (const python::shared_py_object item{PyIter_Next(items.get())}) {
            validateInternMemoReference<LangToolkit>(fixture, item.get());
        }
        PyErr_Clear();
    }

}
