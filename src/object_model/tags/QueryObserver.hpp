// object_model::QueryObserver: watches one node of a query's iterator tree and tells, for the key
// the tree stands on, the Python object that decorates it (split queries report it beside each
// result). Owned by the iterable or iterator whose tree it watches; a copy of the query rebases
// it onto the copy's tree. Not thread-safe: one tree, one thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include <core/collections/full_text/FT_IteratorBase.hpp>

namespace hvk::object_model
{

    class QueryObserver
    {
    public:
        virtual ~QueryObserver() = default;

        // The decoration of the current key (borrowed: the observer holds it).
        // Requires: the watched tree stands on a key.
        virtual PyObject *getDecoration() const = 0;
        // An observer of the same kind over the node of the new tree that corresponds to the
        // watched one. Requires: the new tree was begun from the watched one.
        virtual std::unique_ptr<QueryObserver> rebase(const FT_IteratorBase &root) const = 0;
    };

}
