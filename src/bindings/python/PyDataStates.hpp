// PyDataMaskingState, PyDataFilterState: what a data-masking or data-filter binding holds on the
// Python side: the context variable each task or thread sets its account id (or its predicate)
// in, the masking placeholder, and whether the binding is in debug mode. The workspace and the
// fixtures it applies to share one state through the bases of workspace/DataStates.hpp; only
// this layer makes states, so a state a fixture holds is always one of these.
// Immutable once made; the references are taken and dropped under the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/shared_py_object.hpp>
#include <workspace/DataStates.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    class PyDataMaskingState : public DataMaskingState
    {
    public:
        // A placeholder of None (or none) shows nothing: a denied read raises instead.
        PyDataMaskingState(PyObject *context_var, PyObject *placeholder, bool debug)
            : m_context_var(shared_py_object::fromBorrowed(context_var)),
              m_placeholder(placeholder && placeholder != Py_None ? shared_py_object::fromBorrowed(placeholder)
                                                                  : shared_py_object()),
              m_debug(debug)
        {
        }

        PyObject *getContextVar() const noexcept { return m_context_var.get(); }
        // Null without a placeholder.
        PyObject *getPlaceholder() const noexcept { return m_placeholder.get(); }
        bool isDebug() const noexcept { return m_debug; }
        bool sameAs(const PyDataMaskingState &other) const noexcept
        {
            return m_context_var.get() == other.m_context_var.get() && m_placeholder.get() == other.m_placeholder.get() &&
                   m_debug == other.m_debug;
        }

        // The fixture's masking state; null without one.
        static const PyDataMaskingState *of(const Fixture &fixture) noexcept
        {
            return static_cast<const PyDataMaskingState *>(fixture.getMaskingState().get());
        }

    private:
        shared_py_object m_context_var;
        shared_py_object m_placeholder;
        bool m_debug;
    };

    class PyDataFilterState : public DataFilterState
    {
    public:
        PyDataFilterState(PyObject *context_var, bool debug)
            : m_context_var(shared_py_object::fromBorrowed(context_var)), m_debug(debug)
        {
        }

        PyObject *getContextVar() const noexcept { return m_context_var.get(); }
        bool isDebug() const noexcept { return m_debug; }
        bool sameAs(const PyDataFilterState &other) const noexcept
        {
            return m_context_var.get() == other.m_context_var.get() && m_debug == other.m_debug;
        }

        // The fixture's filter state; null without one.
        static const PyDataFilterState *of(const Fixture &fixture) noexcept
        {
            return static_cast<const PyDataFilterState *>(fixture.getFilterState().get());
        }

    private:
        shared_py_object m_context_var;
        bool m_debug;
    };

}
