// The sequence operations the stored List and ByteArray share, for their slots and methods:
// len, item read and assignment, append, pop, extend, index and remove over a record type
// (PyAPI_ObjectT_* the entry points, tryObjectT_* their bodies). The mutating ones take the
// atomic mutation scope before the API lock, then a FixtureLock on the collection's fixture
// (with its refusals), and record the object with the caller's atomic section before the core
// changes it. SequenceItemCheck<CoreT> vets a value (null: a deletion) before any of that; a
// kind specialises it to refuse values its core would not take.
// Not thread-safe: every entry point runs with the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include <bindings/python/AtomicMutationApiScope.hpp>
#include <bindings/python/collections/PyCollection.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::python
{

    template <typename CoreT> struct SequenceItemCheck
    {
        static void check(PyObject *) {}
    };

    namespace detail
    {
        // The body of a mutating entry point: the mutation scope, then the API lock.
        template <int E = 0, typename Body> auto runMutating(Body &&body) noexcept
        {
            return runSafe<E>([&body] {
                const AtomicMutationApiScope scope;
                return runLocked<E>(body);
            });
        }

        // The collection's fixture refreshed when it is a read-only one marked updated.
        template <typename CoreT> void refreshFixture(const CoreT &collection)
        {
            collection.getFixture()->refreshIfUpdated();
        }

        // A new reference to None.
        inline shared_py_object none() { return shared_py_object::fromBorrowed(Py_None); }

        inline bool checkArgCount(Py_ssize_t count, Py_ssize_t expected, const char *error)
        {
            if (count != expected) {
                PyErr_SetString(PyExc_TypeError, error);
                return false;
            }
            return true;
        }
    }

    template <typename RecordT> using SequenceCore = RecordCore<RecordT>;

    // The mutation pattern: the core's op(lock, collection) under a FixtureLock, the object
    // recorded with the caller's atomic section first.
    template <typename RecordT, typename Op> decltype(auto) mutateSequence(PyObject *self, Op &&op)
    {
        SequenceCore<RecordT> &collection = collectionOf<RecordT>(self);
        FixtureLock lock(collection.getFixture());
        collection.beginModify(self);
        return op(lock, collection);
    }

    template <typename RecordT> Py_ssize_t tryObjectT_len(PyObject *self)
    {
        const SequenceCore<RecordT> &collection = collectionOf<RecordT>(self);
        detail::refreshFixture(collection);
        return static_cast<Py_ssize_t>(collection.size());
    }

    // The interpreter has added the size to a negative index already.
    template <typename RecordT> shared_py_object tryObjectT_GetItem(PyObject *self, Py_ssize_t index)
    {
        const SequenceCore<RecordT> &collection = collectionOf<RecordT>(self);
        detail::refreshFixture(collection);
        return collection.getItem(static_cast<std::uint64_t>(index));
    }

    // A null value deletes the item.
    template <typename RecordT> int tryObjectT_SetItem(PyObject *self, Py_ssize_t index, PyObject *value)
    {
        SequenceItemCheck<SequenceCore<RecordT>>::check(value);
        mutateSequence<RecordT>(self, [&](FixtureLock &lock, SequenceCore<RecordT> &collection) {
            collection.setItem(lock, static_cast<std::uint64_t>(index), value);
        });
        return 0;
    }

    template <typename RecordT> shared_py_object tryObjectT_append(PyObject *self, PyObject *value)
    {
        SequenceItemCheck<SequenceCore<RecordT>>::check(value);
        mutateSequence<RecordT>(self,
                                [&](FixtureLock &lock, SequenceCore<RecordT> &collection) { collection.append(lock, value); });
        return detail::none();
    }

    // An iterator of the argument of extend; null with TypeError "extend() argument must be
    // iterable." when it has none.
    inline shared_py_object iterateForExtend(PyObject *iterable)
    {
        shared_py_object iterator(PyObject_GetIter(iterable));
        if (!iterator) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "extend() argument must be iterable.");
        }
        return iterator;
    }

    // Appends each item the iterator yields; false with the Python error pending when a step
    // or an item fails, the items before it staying.
    template <typename CoreT> bool appendFrom(FixtureLock &lock, CoreT &collection, PyObject *iterator)
    {
        while (const shared_py_object item{PyIter_Next(iterator)}) {
            SequenceItemCheck<CoreT>::check(item.get());
            collection.append(lock, item.get());
        }
        return !PyErr_Occurred();
    }

    // Appends the source's items as they are now (its size taken first, so the source may be
    // the collection itself).
    template <typename CoreT> void appendItemsOf(FixtureLock &lock, CoreT &collection, const CoreT &source)
    {
        for (std::uint64_t i = 0, size = source.size(); i < size; ++i) {
            const shared_py_object item = source.getItem(i);
            collection.append(lock, item.get());
        }
    }

    // Appends each item the iterable yields, under the one lock; the items before a failure
    // stay. The collection itself as the argument gives its items once.
    template <typename RecordT> shared_py_object tryObjectT_extend(PyObject *self, PyObject *iterable)
    {
        using CoreT = SequenceCore<RecordT>;
        if (iterable == self) {
            mutateSequence<RecordT>(self, [](FixtureLock &lock, CoreT &collection) {
                appendItemsOf(lock, collection, collection);
            });
            return detail::none();
        }
        const shared_py_object iterator = iterateForExtend(iterable);
        if (!iterator) {
            return {};
        }
        const bool done = mutateSequence<RecordT>(self, [&](FixtureLock &lock, CoreT &collection) {
            return appendFrom(lock, collection, iterator.get());
        });
        return done ? detail::none() : shared_py_object();
    }

    // pop() the last item, pop(i) the item at i taken as unsigned (a negative i is out of range).
    template <typename RecordT> shared_py_object tryObjectT_pop(PyObject *self, PyObject *const *args, Py_ssize_t count)
    {
        if (count > 1) {
            PyErr_SetString(PyExc_TypeError, "pop() takes zero or one argument.");
            return {};
        }
        std::uint64_t index = 0;
        if (count == 1) {
            const long long signed_index = PyLong_AsLongLong(args[0]);
            if (signed_index == -1 && PyErr_Occurred()) {
                return {};
            }
            index = static_cast<std::uint64_t>(signed_index);
        } else {
            index = liveCollectionOf<RecordT>(self).size() - 1;
        }
        return mutateSequence<RecordT>(self, [index](FixtureLock &lock, SequenceCore<RecordT> &collection) {
            return collection.pop(lock, index);
        });
    }

    template <typename RecordT> shared_py_object tryObjectT_index(PyObject *self, PyObject *value)
    {
        return shared_py_object(PyLong_FromUnsignedLongLong(liveCollectionOf<RecordT>(self).index(value)));
    }

    template <typename RecordT> shared_py_object tryObjectT_remove(PyObject *self, PyObject *value)
    {
        mutateSequence<RecordT>(self,
                                [&](FixtureLock &lock, SequenceCore<RecordT> &collection) { collection.remove(lock, value); });
        return detail::none();
    }

    // Entry points: the slots take their arguments as the interpreter passes them, the
    // methods the fast-call convention with their counts checked first.
    template <typename RecordT> Py_ssize_t PyAPI_ObjectT_len(PyObject *self)
    {
        return runLocked<-1>([self] { return tryObjectT_len<RecordT>(self); });
    }

    template <typename RecordT> PyObject *PyAPI_ObjectT_GetItem(PyObject *self, Py_ssize_t index)
    {
        return runLocked([=] { return tryObjectT_GetItem<RecordT>(self, index); });
    }

    template <typename RecordT> int PyAPI_ObjectT_SetItem(PyObject *self, Py_ssize_t index, PyObject *value)
    {
        return detail::runMutating<-1>([=] { return tryObjectT_SetItem<RecordT>(self, index, value); });
    }

    template <typename RecordT> PyObject *PyAPI_ObjectT_append(PyObject *self, PyObject *const *args, Py_ssize_t count)
    {
        if (!detail::checkArgCount(count, 1, "append() takes exactly one argument")) {
            return nullptr;
        }
        return detail::runMutating([=] { return tryObjectT_append<RecordT>(self, args[0]); });
    }

    template <typename RecordT> PyObject *PyAPI_ObjectT_extend(PyObject *self, PyObject *const *args, Py_ssize_t count)
    {
        if (!detail::checkArgCount(count, 1, "extend() takes one argument.")) {
            return nullptr;
        }
        return detail::runMutating([=] { return tryObjectT_extend<RecordT>(self, args[0]); });
    }

    template <typename RecordT> PyObject *PyAPI_ObjectT_pop(PyObject *self, PyObject *const *args, Py_ssize_t count)
    {
        return detail::runMutating([=] { return tryObjectT_pop<RecordT>(self, args, count); });
    }

    template <typename RecordT> PyObject *PyAPI_ObjectT_index(PyObject *self, PyObject *const *args, Py_ssize_t count)
    {
        if (!detail::checkArgCount(count, 1, "index() takes one argument.")) {
            return nullptr;
        }
        return runLocked([=] { return tryObjectT_index<RecordT>(self, args[0]); });
    }

    template <typename RecordT> PyObject *PyAPI_ObjectT_remove(PyObject *self, PyObject *const *args, Py_ssize_t count)
    {
        if (!detail::checkArgCount(count, 1, "remove() takes one argument.")) {
            return nullptr;
        }
        return detail::runMutating([=] { return tryObjectT_remove<RecordT>(self, args[0]); });
    }

}
