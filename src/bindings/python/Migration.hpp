// Migration: one schema migration of a memo type: a callable that fills, from an older stored
// instance, the fields that the instance lacks, and the names of those fields in the given order.
// Owns a reference to the callable (forgotten, not released, once the interpreter is gone).
// Not thread-safe: used with the interpreter's global lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <vector>

#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    class Migration
    {
    public:
        // Requires: callable is a new reference (taken over).
        Migration(PyObject *callable, std::vector<std::string> field_names);
        Migration(Migration &&) noexcept = default;
        Migration &operator=(Migration &&) noexcept = default;
        ~Migration();

        const std::vector<std::string> &getFieldNames() const noexcept { return m_field_names; }

        // The callable's result for the memo object (a new reference), or null with the error
        // it raised.
        PyObject *exec(PyObject *memo_object) const;

    private:
        shared_py_object m_callable;
        std::vector<std::string> m_field_names;
    };

    // The migrations of a py_migrations argument: none for null or None, else a list of 2-tuples
    // (callable, list of str), in order. InputException "Expected list of tuples" for another
    // shape, "Expected list of strings" for a field name that is not a str.
    std::vector<Migration> extractMigrations(PyObject *migrations);

}
