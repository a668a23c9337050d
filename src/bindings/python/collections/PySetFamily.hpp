// The operations the Python types of the stored Set and WeakSet share, over their core CoreT
// (PyToolkit::Set or PyToolkit::WeakSet): membership, iteration, str, add, remove and discard,
// clear, copy and the making of a new set, with their entry points (len is the sequence
// family's). An item is filed under its stable hash in the set's own fixture: getPyHash for an
// insertion, getPyHashIfExists for a look-up (which writes nothing: an item it cannot hash
// there is absent); inside a bucket items are told apart by Python equality.
// Mutating calls take the atomic mutation scope, then the API lock, then a FixtureLock on the
// set's fixture, and record the set with the caller's atomic section before the core changes
// it; the calls that make a new set take the scope and a FixtureLock on the new set's fixture.
// Not thread-safe: every entry point runs with the interpreter's global lock, under the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include <bindings/python/PyWeakProxy.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/collections/PyCollection.hpp>
#include <bindings/python/collections/PyIterator.hpp>
#include <bindings/python/collections/PySequence.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    // What the two kinds tell apart: the iterator type, the brackets of str, the name the
    // module function goes by, and the object an argument stands for (a weak set takes a weak
    // proxy as its target; both borrowed).
    template <typename CoreT> struct SetKind;
    template <> struct SetKind<PyToolkit::Set>
    {
        static PyObject *member(PyObject *item) noexcept { return item; }
        static PyTypeObject &iteratorType() noexcept { return SetIteratorObjectType; }
        static constexpr const char *c_open = "{";
        static constexpr const char *c_close = "}";
        static constexpr const char *c_name = "set";
    };
    template <> struct SetKind<PyToolkit::WeakSet>
    {
        static PyObject *member(PyObject *item) noexcept { return followWeakProxy(item); }
        static PyTypeObject &iteratorType() noexcept { return WeakSetIteratorObjectType; }
        static constexpr const char *c_open = "weak_set({";
        static constexpr const char *c_close = "})";
        static constexpr const char *c_name = "weak_set";
    };

    template <typename CoreT> using SetRecordOf = typename CollectionKind<CoreT>::Record;

    // The TypeError text for an operand that cannot be iterated.
    inline constexpr const char *c_not_iterable = "argument must be a sequence or set";

    // An iterator of the operand; null with TypeError c_not_iterable when it has none.
    shared_py_object iterateOperand(PyObject *operand);

    // The hash the item is filed under in a set of the fixture; false with the Python error
    // pending when it has none (Python's TypeError for an unhashable value).
    bool storageHash(const swine_ptr<Fixture> &fixture, PyObject *item, std::uint64_t &hash);

    // The hash and the object to compare by (an enum value repr resolved to the fixture's own
    // value) to look the item up in a set of the fixture; false when it cannot be there, with
    // the Python error pending when it has no hash.
    bool lookupHash(const swine_ptr<Fixture> &fixture, PyObject *item, std::uint64_t &hash, shared_py_object &key);

    // The set of a record whose prefix is open; "Object instance inaccessible" otherwise.
    template <typename CoreT> CoreT &setOf(PyObject *object) { return liveCollectionOf<SetRecordOf<CoreT>>(object); }

    // 1 when the set holds an item equal to the argument, 0 when not, -1 with the Python error
    // set when the argument has no hash.
    template <typename CoreT> int holds(const CoreT &set, PyObject *argument)
    {
        PyObject *const item = SetKind<CoreT>::member(argument);
        std::uint64_t hash = 0;
        shared_py_object key;
        if (!lookupHash(set.getFixture(), item, hash, key)) {
            return PyErr_Occurred() ? -1 : 0;
        }
        return set.hasItem(hash, key.get()) ? 1 : 0;
    }

    // f(item) for each item of the set through a live iterator, which follows the changes f
    // makes, until f answers false; whether it went to the end. owner is the set's object.
    template <typename CoreT, typename F> bool forEachItem(PyObject *owner, F &&f)
    {
        const auto iterator = setOf<CoreT>(owner).getIterator(shared_py_object::fromBorrowed(owner));
        while (const shared_py_object item = stepIterator(*iterator)) {
            if (!f(item.get())) {
                return false;
            }
        }
        return true;
    }

    // Adds each item the iterator yields under its hash; false with the Python error pending
    // when a step or a hash fails, the items before it staying.
    template <typename CoreT> bool appendEach(FixtureLock &lock, CoreT &set, PyObject *iterator)
    {
        const swine_ptr<Fixture> fixture = set.getFixture();
        while (const shared_py_object next{PyIter_Next(iterator)}) {
            PyObject *const item = SetKind<CoreT>::member(next.get());
            std::uint64_t hash = 0;
            if (!storageHash(fixture, item, hash)) {
                return false;
            }
            set.append(lock, hash, item);
        }
        return !PyErr_Occurred();
    }

    // A new empty set in the fixture filled by fill(lock, set) under a FixtureLock on it, then
    // cached under its address; a fill that fails (false, the Python error pending, or an
    // exception) drops the new set.
    template <typename CoreT, typename Fill> shared_py_object newSetIn(const swine_ptr<Fixture> &fixture, Fill &&fill)
    {
        FixtureLock lock(fixture);
        return newFilledCollection<CoreT>(*fixture, [&](CoreT &made) { return fill(lock, made); }, fixture);
    }

    // A new set in the fixture with the items of at most one iterable argument (the
    // interpreter's TypeError when it is not iterable).
    template <typename CoreT>
    shared_py_object tryMakeSetIn(const swine_ptr<Fixture> &fixture, PyObject *const *args, Py_ssize_t count)
    {
        shared_py_object iterator;
        if (count == 1) {
            iterator = shared_py_object(PyObject_GetIter(args[0]));
            if (!iterator) {
                return {};
            }
        }
        return newSetIn<CoreT>(
            fixture, [&](FixtureLock &lock, CoreT &made) { return !iterator || appendEach(lock, made, iterator.get()); });
    }

    // copy(): a new set in the set's own prefix with its items under their stored hashes.
    template <typename CoreT> shared_py_object trySetObject_copyInternal(PyObject *self)
    {
        const CoreT &source = setOf<CoreT>(self);
        return newSetIn<CoreT>(source.getFixture(), [&](FixtureLock &, CoreT &made) {
            made.insert(source);
            return true;
        });
    }

    template <typename CoreT> int trySetObject_HasItem(PyObject *self, PyObject *item)
    {
        return holds(setOf<CoreT>(self), item);
    }

    template <typename CoreT> shared_py_object trySetObject_iter(PyObject *self)
    {
        return tryMakeIterator(SetKind<CoreT>::iteratorType(),
                               setOf<CoreT>(self).getIterator(shared_py_object::fromBorrowed(self)));
    }

    // The repr of each item in iteration order, joined by ", " inside the kind's brackets.
    template <typename CoreT> shared_py_object trySetObject_str(PyObject *self)
    {
        const shared_py_object texts(PyList_New(0));
        if (!texts) {
            return {};
        }
        const bool done = forEachItem<CoreT>(self, [&](PyObject *item) {
            const shared_py_object text(PyObject_Repr(item));
            return text && PyList_Append(texts.get(), text.get()) == 0;
        });
        const shared_py_object separator(done ? PyUnicode_FromString(", ") : nullptr);
        const shared_py_object joined(separator ? PyUnicode_Join(separator.get(), texts.get()) : nullptr);
        if (!joined) {
            return {};
        }
        return shared_py_object(
            PyUnicode_FromFormat("%s%U%s", SetKind<CoreT>::c_open, joined.get(), SetKind<CoreT>::c_close));
    }

    // add(x): hashed before the lock is taken, so an unhashable item changes nothing.
    template <typename CoreT> shared_py_object trySetObject_add(PyObject *self, PyObject *argument)
    {
        PyObject *const item = SetKind<CoreT>::member(argument);
        std::uint64_t hash = 0;
        if (!storageHash(setOf<CoreT>(self).getFixture(), item, hash)) {
            return {};
        }
        mutateSequence<SetRecordOf<CoreT>>(self,
                                           [&](FixtureLock &lock, CoreT &set) { set.append(lock, hash, item); });
        return detail::none();
    }

    // remove(x) (must_exist) and discard(x): KeyError "Element not found" for a missing item
    // of remove.
    template <typename CoreT>
    shared_py_object trySetObject_remove(PyObject *self, PyObject *argument, bool must_exist)
    {
        PyObject *const item = SetKind<CoreT>::member(argument);
        std::uint64_t hash = 0;
        shared_py_object key;
        bool removed = false;
        if (lookupHash(setOf<CoreT>(self).getFixture(), item, hash, key)) {
            removed = mutateSequence<SetRecordOf<CoreT>>(
                self, [&](FixtureLock &lock, CoreT &set) { return set.remove(lock, hash, key.get()); });
        } else if (PyErr_Occurred()) {
            return {};
        }
        if (!removed && must_exist) {
            PyErr_SetString(PyExc_KeyError, "Element not found");
            return {};
        }
        return detail::none();
    }

    // Entry points.
    template <typename CoreT> int PyAPI_SetObject_HasItem(PyObject *self, PyObject *item)
    {
        return runLocked<-1>([=] { return trySetObject_HasItem<CoreT>(self, item); });
    }

    template <typename CoreT> PyObject *PyAPI_SetObject_iter(PyObject *self)
    {
        return runLocked([=] { return trySetObject_iter<CoreT>(self); });
    }

    template <typename CoreT> PyObject *PyAPI_SetObject_str(PyObject *self)
    {
        return runLocked([=] { return trySetObject_str<CoreT>(self); });
    }

    template <typename CoreT> PyObject *PyAPI_SetObject_add(PyObject *self, PyObject *const *args, Py_ssize_t count)
    {
        if (!detail::checkArgCount(count, 1, "add() takes exactly one argument")) {
            return nullptr;
        }
        return detail::runMutating([=] { return trySetObject_add<CoreT>(self, args[0]); });
    }

    // remove and discard share the count's text.
    template <typename CoreT, bool MustExist>
    PyObject *PyAPI_SetObject_remove(PyObject *self, PyObject *const *args, Py_ssize_t count)
    {
        if (!detail::checkArgCount(count, 1, "remove() takes exactly one argument")) {
            return nullptr;
        }
        return detail::runMutating([=] { return trySetObject_remove<CoreT>(self, args[0], MustExist); });
    }

    template <typename CoreT> PyObject *PyAPI_SetObject_clear(PyObject *self, PyObject *const *, Py_ssize_t)
    {
        return detail::runMutating([=] {
            mutateSequence<SetRecordOf<CoreT>>(self, [](FixtureLock &lock, CoreT &set) { set.clear(lock); });
            return detail::none();
        });
    }

    template <typename CoreT> PyObject *PyAPI_SetObject_copy(PyObject *self, PyObject *)
    {
        return detail::runMutating([=] { return trySetObject_copyInternal<CoreT>(self); });
    }

    // The module function set([iterable]) or weak_set([iterable]): a new set in the current
    // prefix. TypeError "<name> expected at most 1 argument, got N" for more.
    template <typename CoreT> PyObject *PyAPI_makeSetOf(PyObject *const *args, Py_ssize_t count)
    {
        if (count > 1) {
            PyErr_Format(PyExc_TypeError, "%s expected at most 1 argument, got %zd", SetKind<CoreT>::c_name, count);
            return nullptr;
        }
        return detail::runMutating([=] {
            return tryMakeSetIn<CoreT>(PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture(), args, count);
        });
    }

    // The slots the two kinds share.
    template <typename CoreT> void setSharedSetSlots(PyTypeObject &type, PySequenceMethods &sequence) noexcept
    {
        sequence.sq_length = PyAPI_ObjectT_len<SetRecordOf<CoreT>>;
        sequence.sq_contains = PyAPI_SetObject_HasItem<CoreT>;
        type.tp_as_sequence = &sequence;
        type.tp_iter = PyAPI_SetObject_iter<CoreT>;
        type.tp_str = PyAPI_SetObject_str<CoreT>;
        type.tp_repr = PyAPI_SetObject_str<CoreT>;
    }

}
