/*
 * Gives the Python type for stored tuples its slots and methods, makes new stored tuples and loads
 * them back into plain ones. The slots run their bodies in runLocked, reach the stored tuple
 * through tupleOf and report failure as a pending Python error. Creation first gathers the items
 * of the iterable in a plain tuple, and only then takes the fixture lock and fills a new record.
 * Hashing and loading both work on a plain copy made by plainTupleItems; length, indexing and
 * hashing refresh the fixture first.
 */
#include <bindings/python/collections/PyTuple.hpp>

#include <cstdint>
#include <optional>

#include <bindings/python/AtomicMutationApiScope.hpp>
#include <bindings/python/CollectionRecords.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/collections/PyCollection.hpp>
#include <bindings/python/collections/PyElementsSame.hpp>
#include <bindings/python/collections/PyIterator.hpp>
#include <bindings/python/runSafe.hpp>
#include <object_model/object/Object.hpp>
#include <object_model/object/ObjectImmutableImpl.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        using Tuple = PyToolkit::Tuple;
        using TupleIterator = Tuple::Iterator;

        Tuple &tupleOf(PyObject *self) { return liveCollectionOf<TupleRecord>(self); }

        // The tuple, its fixture refreshed first when it is a read-only one marked updated.
        const Tuple &readableTuple(PyObject *self)
        {
            const Tuple &tuple = tupleOf(self);
            // The refresh comes before the caller reads anything, so the size and the items used
            // in one call are both read after it.
            tuple.getFixture()->refreshIfUpdated();
            return tuple;
        }

        // A new plain tuple of the stored items.
        shared_py_object plainTupleItems(const Tuple &tuple)
        {
            const std::uint64_t size = tuple.size();
            shared_py_object items(PyTuple_New(static_cast<Py_ssize_t>(size)));
            // The Python error of the failed allocation is still pending, so callers only pass the
            // null on.
            if (!items) {
                return items;
            }
            for (std::uint64_t i = 0; i < size; ++i) {
                // SET_ITEM takes over the reference, hence release(). If getItem throws midway,
                // the half-filled tuple is freed with its remaining slots null, which the
                // interpreter allows.
                PyTuple_SET_ITEM(items.get(), static_cast<Py_ssize_t>(i), tuple.getItem(i).release());
            }
            return items;
        }

        Py_ssize_t PyAPI_TupleObject_len(PyObject *self)
        {
            // A length slot reports failure as -1, so the frame's error value is -1 here instead
            // of the default 0.
            return runLocked<-1>([self] { return static_cast<Py_ssize_t>(readableTuple(self).size()); });
        }

        PyObject *PyAPI_TupleObject_GetItem(PyObject *self, Py_ssize_t index)
        {
            return runLocked([self, index]() -> shared_py_object {
                // The cast to unsigned lets one comparison catch both ends. With 3 items, t[-5]
                // arrives as -2, becomes a huge unsigned number and raises IndexError; t[-1]
                // arrives as 2 and gives the last item.
                const Tuple &tuple = readableTuple(self);
                // a negative index is still negative after the interpreter added the size
                if (static_cast<std::uint64_t>(index) >= tuple.size()) {
                    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
                    return {};
                }
                return tuple.getItem(static_cast<std::uint64_t>(index));
            });
        }

        // The hash of the plain tuple of the items, so that it agrees with equality to one.
        Py_hash_t PyAPI_TupleObject_hash(PyObject *self)
        {
            return runLocked<-1>([self]() -> Py_hash_t {
                const shared_py_object items = plainTupleItems(readableTuple(self));
                // PyObject_Hash keeps -1 for errors, so -1 from either branch comes with a Python
                // error pending, for instance when an item is unhashable.
                return items ? PyObject_Hash(items.get()) : -1;
            });
        }

        PyObject *tryTupleObject_rq(PyObject *self, PyObject *other, int op)
        {
            // Ordering operators are handed back to the interpreter, which tries the other operand
            // and then raises TypeError.
            if (op != Py_EQ && op != Py_NE) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            // a closed prefix is refused before any comparison
            const Tuple &tuple = tupleOf(self);
            const bool stored = TupleObject_Check(other);
            // Two stored tuples are first compared directly, and a match ends the work here. For
            // an operand of another type, same starts as false, and a list keeps that value: t ==
            // [1] is False, not NotImplemented.
            bool same = stored && tuple == tupleOf(other);
            // equal values stored apart (a str, a large int, a collection) differ in their bytes
            if (stored ? !same && tuple.size() == tupleOf(other).size() : PyTuple_Check(other)) {
                const shared_py_object iterator(PyObject_GetIter(other));
                if (!iterator) {
                    PyErr_SetString(PyExc_TypeError, "argument must be an iterable");
                    return nullptr;
                }
                const std::optional<bool> answer = has_all_elements_same(self, iterator.get());
                // An empty optional means that the comparison itself failed, which is different
                // from finding unequal items, so no True or False may be returned.
                if (!answer) {
                    return nullptr;
                }
                same = *answer;
            }
            // One expression serves both operators: for != on unequal tuples, op == Py_EQ is false
            // and same is false, the two agree, and the result is True.
            return PyBool_FromLong((op == Py_EQ) == same ? 1 : 0);
        }

        PyObject *PyAPI_TupleObject_rq(PyObject *self, PyObject *other, int op)
        {
            return runLocked([=] { return tryTupleObject_rq(self, other, op); });
        }

        PyObject *PyAPI_TupleObject_iter(PyObject *self)
        {
            // getIterator also receives self, the Python object, besides being called on the
            // stored tuple.
            return runLocked([self] { return tryMakeIterator(TupleIteratorObjectType, tupleOf(self).getIterator(self)); });
        }

        // "(" + the items' reprs joined by ", " + ")": "(1)" for one item, "()" for none.
        PyObject *PyAPI_TupleObject_str(PyObject *self)
        {
            return runLocked([self]() -> shared_py_object {
                const Tuple &tuple = tupleOf(self);
                const std::uint64_t size = tuple.size();
                // The list is made at full length with null slots, so each repr goes in by index;
                // an early return frees it with the rest still null.
                shared_py_object reprs(PyList_New(static_cast<Py_ssize_t>(size)));
                if (!reprs) {
                    return {};
                }
                for (std::uint64_t i = 0; i < size; ++i) {
                    // The temporary holding the item lives until the end of this statement, long
                    // enough for its repr to be taken.
                    PyObject *repr = PyObject_Repr(tuple.getItem(i).get());
                    if (!repr) {
                        return {};
                    }
                    // The list takes over the new reference to repr, so it is not released here.
                    PyList_SET_ITEM(reprs.get(), static_cast<Py_ssize_t>(i), repr);
                }
                // Each step runs only if the one before it succeeded, so a null falls through to
                // the return with the first error still pending.
                const shared_py_object separator(PyUnicode_FromString(", "));
                const shared_py_object joined(separator ? PyUnicode_Join(separator.get(), reprs.get()) : nullptr);
                return shared_py_object(joined ? PyUnicode_FromFormat("(%U)", joined.get()) : nullptr);
            });
        }

        // A method of one argument, its count checked before the frame.
        template <const char *ARGUMENT_COUNT_ERROR, typename Body>
        PyObject *tupleMethodOfOne(PyObject *self, PyObject *const *args, Py_ssize_t nargs, Body body)
        {
            // A wrong count is answered without taking the API lock, and args[0] is read only once
            // it is known to exist.
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, ARGUMENT_COUNT_ERROR);
                return nullptr;
            }
            // What body throws becomes a Python error in the frame. If body returns with an error
            // pending, the integer built from its result is dropped and null is returned.
            return runLocked([&] { return PyLong_FromUnsignedLongLong(body(tupleOf(self), args[0])); });
        }

        // Named arrays are needed because a string literal cannot be a template argument, while
        // the address of a static array can.
        constexpr char TUPLE_COUNT_ERROR[] = "count() takes one argument.";
        constexpr char TUPLE_INDEX_ERROR[] = "index() takes one argument.";

        PyObject *PyAPI_TupleObject_count(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return tupleMethodOfOne<TUPLE_COUNT_ERROR>(
                self, args, nargs, [](const Tuple &tuple, PyObject *value) { return tuple.count(value); });
        }

        PyObject *PyAPI_TupleObject_index(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return tupleMethodOfOne<TUPLE_INDEX_ERROR>(
                self, args, nargs, [](const Tuple &tuple, PyObject *value) { return tuple.index(value); });
        }

        // METH_FASTCALL passes the arguments as an array and a count, matching the handlers'
        // signatures. The null entry ends the table.
        PyMethodDef TupleObject_methods[] = {
            {"count", methodOf(PyAPI_TupleObject_count), METH_FASTCALL,
             "Returns the number of elements with the specified value."},
            {"index", methodOf(PyAPI_TupleObject_index), METH_FASTCALL,
             "Returns the index of the first element with the specified value."},
            {nullptr, nullptr, 0, nullptr},
        };

        // The type keeps a pointer to this table, so it must have static storage. With sq_length
        // set, the interpreter adds the length to negative indexes before it calls sq_item. No
        // sq_contains is set, so the in operator falls back to iteration.
        PySequenceMethods TupleObject_as_sequence = [] {
            PySequenceMethods methods{};
            methods.sq_length = PyAPI_TupleObject_len;
            methods.sq_item = PyAPI_TupleObject_GetItem;
            return methods;
        }();

        // TypeError "tuple() expected at most 1 argument" for more.
        bool tupleArgumentsFit(Py_ssize_t nargs)
        {
            if (nargs > 1) {
                PyErr_SetString(PyExc_TypeError, "tuple() expected at most 1 argument");
                return false;
            }
            return true;
        }

        // The count is checked before the workspace is asked for.
        shared_py_object tryMake_HVKTupleInternal(PyObject *const *args, Py_ssize_t nargs)
        {
            if (!tupleArgumentsFit(nargs)) {
                return {};
            }
            const swine_ptr<Fixture> fixture = PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture();
            // tryMake_HVKTuple checks the count again, since it can also be called directly.
            return tryMake_HVKTuple(fixture, args, nargs, {});
        }
    }

    void setTupleSlots(PyTypeObject &type) noexcept
    {
        // Hash and comparison are set together: the interpreter makes a type that defines only the
        // comparison unhashable.
        type.tp_as_sequence = &TupleObject_as_sequence;
        type.tp_hash = PyAPI_TupleObject_hash;
        type.tp_richcompare = PyAPI_TupleObject_rq;
        type.tp_iter = PyAPI_TupleObject_iter;
        type.tp_str = PyAPI_TupleObject_str;
        type.tp_repr = PyAPI_TupleObject_str;
        type.tp_methods = TupleObject_methods;
    }

    void setTupleIteratorSlots(PyTypeObject &type) noexcept { setIteratorSlots<TupleIterator>(type); }

    bool TupleObject_Check(PyObject *object) noexcept { return Py_TYPE(object) == &TupleObjectType; }

    PyObject *PyAPI_makeTuple(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        return runSafe([args, nargs] {
            // The scope is opened before the API lock is taken and closed after it is released.
            // The outer runSafe is there to catch what the scope's constructor throws, which the
            // inner frame would not see.
            const AtomicMutationApiScope scope;
            return runLocked([args, nargs] { return tryMake_HVKTupleInternal(args, nargs); });
        });
    }

    shared_py_object tryMake_HVKTuple(const swine_ptr<Fixture> &fixture, PyObject *const *args, Py_ssize_t nargs,
                                      AccessFlags access_mode)
    {
        if (!tupleArgumentsFit(nargs)) {
            return {};
        }
        // the items are all there before the record is made: a length that lies cannot matter
        const shared_py_object items(nargs == 1 ? PySequence_Tuple(args[0]) : PyTuple_New(0));
        // A non-iterable argument, or an iterable that raises partway, ends here with its error
        // pending and no record made.
        if (!items) {
            return {};
        }
        const Py_ssize_t size = PyTuple_GET_SIZE(items.get());
        // Running the iterable may execute arbitrary Python code, so the fixture lock is taken
        // only after that is finished.
        FixtureLock lock(fixture);
        const auto fill = [&lock, &items, size](Tuple &tuple) {
            for (Py_ssize_t i = 0; i < size; ++i) {
                // GET_ITEM only borrows the item; the plain tuple keeps it alive until this
                // function returns.
                tuple.setItem(lock, static_cast<std::uint64_t>(i), PyTuple_GET_ITEM(items.get(), i));
            }
            return true;
        };
        return newFilledCollection<Tuple>(*fixture, fill, fixture, object_model::tag_new_tuple(),
                                          static_cast<std::uint32_t>(size), access_mode);
    }

    shared_py_object tryLoadTuple(PyObject *tuple, PyObject *kwargs, LoadPath &path)
    {
        // The temporary plain tuple lives until the call returns. If making it failed, the null
        // goes through and comes back as null with the error still pending.
        return tryLoadPyTuple(plainTupleItems(tupleOf(tuple)).get(), kwargs, path);
    }

    shared_py_object tryLoadPyTuple(PyObject *tuple, PyObject *kwargs, LoadPath &path)
    {
        if (!tuple) {
            return {};
        }
        const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
        shared_py_object loaded(PyTuple_New(size));
        if (!loaded) {
            return {};
        }
        for (Py_ssize_t i = 0; i < size; ++i) {
            // All items share one path object, passed by reference, and the same kwargs.
            shared_py_object item = tryLoad(PyTuple_GET_ITEM(tuple, i), kwargs, nullptr, path, false);
            if (!item) {
                // Loading stops at the first failure, and the items loaded so far are released
                // with the partial tuple.
                return {};
            }
            PyTuple_SET_ITEM(loaded.get(), i, item.release());
        }
        return loaded;
    }

}
