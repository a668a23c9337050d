/*
 * Backs the Python index object with a stored range index and keeps that object alive while the
 * index holds buffered changes. Objects come from tryMakeIndex, for a new index, or from
 * unloadIndex, for a stored one, and both install the holdWhileDirty callback that takes and
 * returns the extra references. Slots check their arguments first, then enter runLocked for reads
 * or runMutating for changes, and reach the index through its record. sort and range hand back new
 * ObjectIterables built over iterators or factories that the index supplies.
 */
#include <bindings/python/collections/PyIndex.hpp>

#include <cstdint>
#include <memory>
#include <utility>

#include <bindings/python/DataFilter.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/collections/PyCollection.hpp>
#include <bindings/python/collections/PySequence.hpp>
#include <bindings/python/types/PyObjectIterable.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/index/IndexToolkit.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        using RangeIndex = PyToolkit::Index;
        using object_model::ObjectIterable;

        RangeIndex &indexOf(PyObject *self) { return liveCollectionOf<IndexRecord>(self); }

        // The dirty callback of an Index object: one reference more while its index reports
        // unflushed changes, given back when it reports them flushed or dropped. The release
        // comes last, as it may free the object and this callback with it.
        RangeIndex::DirtyCallback holdWhileDirty(PyObject *object)
        {
            // The object is captured as a bare pointer, since a counted one would keep the object
            // alive for good through its own callback. held makes the references balance: reports
            // of dirty, dirty, clean, clean take it through 1, 2, 1, 0, and a further clean report
            // changes nothing.
            return [object, held = std::uint64_t(0)](bool dirty) mutable {
                // When the toolkit is no longer valid, neither the count nor the Python object is
                // touched.
                if (!PyToolkit::isValid()) {
                    return;
                }
                if (dirty) {
                    ++held;
                    Py_INCREF(object);
                } else if (held > 0) {
                    --held;
                    Py_DECREF(object);
                }
            };
        }

        shared_py_object tryMakeIndex()
        {
            const swine_ptr<Fixture> fixture = PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture();
            // Held until the return, so the index is created and given its callback under one
            // lock.
            FixtureLock lock(fixture);
            // The fill step adds nothing and reports success, which leaves the new index empty.
            shared_py_object object =
                newFilledCollection<RangeIndex>(*fixture, [](RangeIndex &) { return true; }, fixture);
            // Set only now because the callback needs the address of the finished object, and
            // before the object is returned, so no caller can buffer a change that goes unheld.
            collectionOf<IndexRecord>(object.get()).setDirtyCallback(holdWhileDirty(object.get()));
            return object;
        }

        Py_ssize_t tryIndexObject_len(PyObject *self)
        {
            RangeIndex &index = indexOf(self);
            // Comes before size(), so the count is taken after the refresh.
            detail::refreshFixture(index);
            return static_cast<Py_ssize_t>(index.size());
        }

        // A copy of the query whose results come ordered by their keys in the index.
        shared_py_object tryIndexObject_sort(PyObject *self, PyObject *query, bool ascending, bool null_first)
        {
            // The cast below is unchecked, so another type has to be turned away here.
            if (!PyObjectIterable_Check(query)) {
                PyErr_SetString(PyExc_TypeError, "sort() takes ObjectIterable as an argument");
                return {};
            }
            RangeIndex &index = indexOf(self);
            const ObjectIterable &source = reinterpret_cast<ObjectIterableObject *>(query)->ext();
            // the entries hold addresses of the index's prefix alone
            if (source.getFixture()->getUUID() != index.getFixture()->getUUID()) {
                // Prefixes are compared by UUID, so two fixture handles of the same prefix pass.
                THROWF(InputException) << "Index objects must belong to the index's prefix";
            }
            // before the source's tree is begun, which may read this index
            index.flushIfDirty();
            // A query that is already sorted feeds its sorted iterator into this sort, so sorts
            // can be chained; any other query feeds the iterator of its own search.
            std::unique_ptr<SortedIterator> sorted = source.isSorted()
                                                         ? index.sort(source.beginSorted(), ascending, null_first)
                                                         : index.sort(source.beginFTQuery(-1), ascending, null_first);
            // The source is only read: the result is a second iterable built from it and the
            // sorted iterator, with no observers or filters added.
            return makeObjectIterable(std::make_shared<ObjectIterable>(
                source, std::move(sorted), ObjectIterable::ObserverList(), ObjectIterable::FilterList()));
        }

        // A query over the objects whose keys lie between low and high (null or None: open).
        shared_py_object tryIndexObject_range(PyObject *self, PyObject *low, PyObject *high, bool null_first)
        {
            RangeIndex &index = indexOf(self);
            const swine_ptr<Fixture> fixture = index.getFixture();
            // The bounds go to the index as they came, null for an argument that was not given.
            std::shared_ptr<IteratorFactory> factory = index.range(low, high, null_first);
            ObjectIterable::PredicateList predicates;
            appendDataFilterPredicate(fixture, nullptr, predicates);
            auto iterable = std::make_shared<ObjectIterable>(fixture, std::move(factory), nullptr, nullptr,
                                                             ObjectIterable::ObserverList(),
                                                             ObjectIterable::FilterList(), false);
            // The predicates are gathered before the iterable exists and attached only when there
            // are some.
            if (!predicates.empty()) {
                iterable->addDataFilterPredicates(std::move(predicates));
            }
            return makeObjectIterable(std::move(iterable));
        }

        // One body for add and remove: the member function is a template argument, so each
        // instance is a plain function that the two slots below can call with their own error
        // text.
        template <void (RangeIndex::*CHANGE)(FixtureLock &, PyObject *, PyObject *)>
        PyObject *PyAPI_IndexObject_change(PyObject *self, PyObject *const *args, Py_ssize_t count, const char *error)
        {
            // Has to come before args is indexed, as the call passes a bare array whose length is
            // known from count alone.
            if (!detail::checkArgCount(count, 2, error)) {
                return nullptr;
            }
            return detail::runMutating([=] {
                // args is captured as a pointer, which is enough because the work ends before the
                // slot returns to the caller that owns the array.
                mutateSequence<IndexRecord>(
                    self, [=](FixtureLock &lock, RangeIndex &index) { (index.*CHANGE)(lock, args[0], args[1]); });
                return detail::none();
            });
        }

        PyObject *PyAPI_IndexObject_add(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            return PyAPI_IndexObject_change<&RangeIndex::add>(self, args, count, "add() takes exactly two arguments");
        }

        PyObject *PyAPI_IndexObject_remove(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            return PyAPI_IndexObject_change<&RangeIndex::remove>(self, args, count,
                                                                 "remove() takes exactly two arguments");
        }

        // The keyword's truth into flag, when it is given; false with the error of a failing
        // truth test.
        bool readFlag(PyObject *kwargs, const char *name, bool &flag)
        {
            // kwargs is null when the call has no keywords. The value found is borrowed, so it is
            // not released here.
            PyObject *value = kwargs ? PyDict_GetItemString(kwargs, name) : nullptr;
            if (!value) {
                // The flag keeps the default that the caller gave it.
                return true;
            }
            // The test gives 1, 0 or -1: desc=[] yields 0, so flag becomes false and the read
            // succeeds, while -1 means that the test raised and makes the result false.
            const int truth = PyObject_IsTrue(value);
            flag = truth == 1;
            return truth >= 0;
        }

        PyObject *PyAPI_IndexObject_sort(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            if (PyTuple_GET_SIZE(args) != 1) {
                PyErr_SetString(PyExc_TypeError, "sort() takes exactly one positional argument");
                return nullptr;
            }
            bool descending = false;
            bool null_first = false;
            // The first failing flag ends the read, so its Python error is the one reported.
            if (!readFlag(kwargs, "desc", descending) || !readFlag(kwargs, "null_first", null_first)) {
                return nullptr;
            }
            PyObject *query = PyTuple_GET_ITEM(args, 0);
            // The keyword asks for descending order and the index takes ascending, hence the
            // negation: with no desc given, descending is false and the sort ascends.
            return runLocked([=] { return tryIndexObject_sort(self, query, !descending, null_first); });
        }

        PyObject *PyAPI_IndexObject_range(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            // The parser needs the null at the end to know where the names stop.
            static const char *keywords[] = {"low", "high", "null_first", nullptr};
            PyObject *low = nullptr;
            PyObject *high = nullptr;
            // An int and not a bool, because the "p" format writes through an int pointer.
            int null_first = 0;
            // All three arguments are optional. low and high come back as borrowed references,
            // kept alive by args and kwargs for the length of the call.
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOp", const_cast<char **>(keywords), &low, &high,
                                             &null_first)) {
                return nullptr;
            }
            return runLocked([=] { return tryIndexObject_range(self, low, high, null_first != 0); });
        }

        // The counterpart of the change template for operations that take the lock alone; the
        // unnamed second parameter is the null that a method without arguments receives.
        template <void (RangeIndex::*OP)(FixtureLock &)> PyObject *PyAPI_IndexObject_apply(PyObject *self, PyObject *)
        {
            return detail::runMutating([=] {
                mutateSequence<IndexRecord>(self, [](FixtureLock &lock, RangeIndex &index) { (index.*OP)(lock); });
                return detail::none();
            });
        }

        Py_ssize_t PyAPI_IndexObject_len(PyObject *self)
        {
            // -1 tells Python that the length failed and an error is set.
            return runLocked<-1>([self] { return tryIndexObject_len(self); });
        }

        // range and select are two names for the same function, so a change to it shows under
        // both. The null entry ends the table.
        PyMethodDef IndexObject_methods[] = {
            {"add", methodOf(PyAPI_IndexObject_add), METH_FASTCALL, "Add item to index."},
            {"remove", methodOf(PyAPI_IndexObject_remove), METH_FASTCALL, "Remove item from index if it exists."},
            {"sort", methodOf(PyAPI_IndexObject_sort), METH_VARARGS | METH_KEYWORDS,
             "Sort results of other iterator."},
            {"range", methodOf(PyAPI_IndexObject_range), METH_VARARGS | METH_KEYWORDS, "Deprecated"},
            {"select", methodOf(PyAPI_IndexObject_range), METH_VARARGS | METH_KEYWORDS,
             "Extract unsorted values from a specific range"},
            {"flush", methodOf(PyAPI_IndexObject_apply<&RangeIndex::flush>), METH_NOARGS,
             "Flush buffered changes"},
            {"clear", methodOf(PyAPI_IndexObject_apply<&RangeIndex::clear>), METH_NOARGS,
             "Clears all items from the index."},
            {nullptr, nullptr, 0, nullptr},
        };

        // Length is the only sequence operation filled in; the other members stay null.
        PySequenceMethods IndexObject_as_sequence = [] {
            PySequenceMethods methods{};
            methods.sq_length = PyAPI_IndexObject_len;
            return methods;
        }();
    }

    void setIndexSlots(PyTypeObject &type) noexcept
    {
        type.tp_as_sequence = &IndexObject_as_sequence;
        type.tp_methods = IndexObject_methods;
    }

    PyObject *PyAPI_makeIndex(PyObject *, PyObject *const *, Py_ssize_t count)
    {
        // Checked before the mutation scope is entered, so a wrong call creates nothing.
        if (count != 0) {
            PyErr_SetString(PyExc_TypeError, "Index object does not accept arguments");
            return nullptr;
        }
        return detail::runMutating([] { return tryMakeIndex(); });
    }

    void bindIndexToolkit() { object_model::bindIndexMembers<PyToolkit>(); }

    shared_py_object PyToolkit::unloadIndex(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access)
    {
        // cached whatever the options say: the reference a change takes must reach the one object
        shared_py_object object =
            unloadStoredCollection<Index>(fixture, address, access.set(AccessOptions::no_cache, false));
        // The index is needed here only to look at its callback.
        Index &index = collectionOf<IndexRecord>(object.get());
        // a cached object has its callback, a new one gets it
        if (!index.hasDirtyCallback()) {
            // A callback already in place must stay, as it carries the count: if held were 1, a
            // fresh one would start at 0 and ignore the next clean report, and the object would
            // never lose its extra reference.
            index.setDirtyCallback(holdWhileDirty(object.get()));
        }
        return object;
    }

}
