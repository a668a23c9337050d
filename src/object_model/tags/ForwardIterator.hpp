// object_model::ForwardIterator: a C++ forward iterator over a Python iterable: the iterable,
// its Python iterator and the current item, each by strong reference. It reads the first item
// when made; ++ reads the next; * gives a new reference to the current item. Iterators compare
// by their current items (identity), so one equals end() once the Python iterator is done.
// A Python error raised by the iterator raises InputException "Iteration failed: " + its text
// (the error is cleared).
// Not thread-safe; used under the global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/shared_py_object.hpp>

namespace hvk::object_model
{

    class ForwardIterator
    {
    public:
        // InputException "Unable to get iterator" when the object is not iterable.
        explicit ForwardIterator(PyObject *iterable);

        static ForwardIterator end() { return ForwardIterator(); }

        ForwardIterator &operator++();
        // A new reference.
        PyObject *operator*() const;
        // Borrowed.
        PyObject *get() const { return m_item.get(); }

        bool operator==(const ForwardIterator &other) const { return m_item.get() == other.m_item.get(); }
        bool operator!=(const ForwardIterator &other) const { return !(*this == other); }

    private:
        ForwardIterator() = default;

        python::shared_py_object m_iterable;
        python::shared_py_object m_iterator;
        python::shared_py_object m_item;
    };

}
