/*
 * Gives stored lists the behaviour of a Python list: indexing, slicing, comparison, arithmetic,
 * iteration and construction. Reading slots enter runLocked and changing or creating ones
 * runMutating; inside, listOf yields the core list, and a null result travels back with its Python
 * error set. New stored lists are made through newListIn, which holds a FixtureLock while the list
 * is built and filled. Selections and loads come back as plain Python lists instead. Several slots
 * and methods are the shared sequence templates instantiated for ListRecord.
 */
#include <bindings/python/collections/PyList.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/collections/PyCollection.hpp>
#include <bindings/python/collections/PyElementsSame.hpp>
#include <bindings/python/collections/PyIterator.hpp>
#include <bindings/python/collections/PySequence.hpp>
#include <core/exception/ThrowIt.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        using List = PyToolkit::List;
        using ListIterator = List::Iterator;

        List &listOf(PyObject *object) { return liveCollectionOf<ListRecord>(object); }

        // The index with the size added once to a negative one; none when it is still out of
        // range.
        bool adjustIndex(long long &index, std::uint64_t size)
        {
            // With 5 items, -2 becomes 3 and is accepted, while -7 becomes -2 and is refused. The
            // caller's index keeps the adjusted value in both cases.
            if (index < 0) {
                index += static_cast<long long>(size);
            }
            // The sign is tested first, since a negative index cast to unsigned would be a huge
            // number.
            return index >= 0 && static_cast<std::uint64_t>(index) < size;
        }

        // A plain list of the items at the indexes.
        template <typename Index> shared_py_object itemsAt(const List &list, Py_ssize_t count, Index &&index)
        {
            // The list starts with empty slots. Should getItem throw part of the way, the holder
            // frees the list, and Python accepts slots that were never filled when it does so.
            shared_py_object result(PyList_New(count));
            if (!result) {
                return {};
            }
            for (Py_ssize_t i = 0; i < count; ++i) {
                // The macro takes over the reference, so it is released from its holder and not
                // counted twice.
                PyList_SET_ITEM(result.get(), i, list.getItem(index(i)).release());
            }
            return result;
        }

        shared_py_object itemsByTuple(const List &list, PyObject *key)
        {
            const Py_ssize_t count = PyTuple_GET_SIZE(key);
            // Every index is checked and stored before the first item is fetched, so a bad one at
            // the end costs no loads.
            std::vector<std::uint64_t> indexes(static_cast<std::size_t>(count));
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyObject *element = PyTuple_GET_ITEM(key, i);
                // A bool passes as well, being an int in Python: True selects item 1.
                if (!PyLong_Check(element)) {
                    THROWF(InputException) << "Expected integer indexes in the tuple";
                }
                long long index = PyLong_AsLongLong(element);
                // -1 is both a valid index and the mark of a failed conversion; only a pending
                // error tells them apart.
                if (index == -1 && PyErr_Occurred()) {
                    return {};
                }
                if (!adjustIndex(index, list.size())) {
                    PyErr_SetString(PyExc_IndexError, "list index out of range");
                    return {};
                }
                indexes[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(index);
            }
            // The items follow the order of the tuple, repeats included: with 4 items, l[-1, 0, 0]
            // gives items 3, 0 and 0.
            return itemsAt(list, count, [&](Py_ssize_t i) { return indexes[static_cast<std::size_t>(i)]; });
        }

        shared_py_object itemsBySlice(const List &list, PyObject *key)
        {
            Py_ssize_t start = 0;
            Py_ssize_t stop = 0;
            Py_ssize_t step = 0;
            // Fails with the Python error set for a zero step or a bound that is not an integer.
            if (PySlice_Unpack(key, &start, &stop, &step) < 0) {
                return {};
            }
            // Clamps the bounds to the size and returns how many items are selected. For l[::-2]
            // on 5 items, start becomes 4, stop -1 and the count 3, so the indexes are 4, 2 and 0.
            const Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(list.size()), &start, &stop, step);
            return itemsAt(list, count, [=](Py_ssize_t i) { return static_cast<std::uint64_t>(start + i * step); });
        }

        shared_py_object tryListObject_GetItemSlice(PyObject *self, PyObject *key)
        {
            const List &list = listOf(self);
            if (PyLong_Check(key)) {
                long long index = PyLong_AsLongLong(key);
                if (index == -1 && PyErr_Occurred()) {
                    return {};
                }
                // The result is not used: an index still out of range goes on to getItem, -7 of 5
                // items arriving as -2 cast to unsigned.
                adjustIndex(index, list.size());
                return list.getItem(static_cast<std::uint64_t>(index));
            }
            if (PyTuple_Check(key)) {
                return itemsByTuple(list, key);
            }
            if (PySlice_Check(key)) {
                return itemsBySlice(list, key);
            }
            // Reached by any key that is not an integer, a tuple or a slice.
            THROWF_COLD(InputException, "Invalid index type: ", Py_TYPE(key)->tp_name);
        }

        // A new List in the fixture, made from the fixture and the arguments and filled by
        // fill(lock, list) under a FixtureLock it takes.
        template <typename Fill, typename... Args>
        shared_py_object newListIn(const swine_ptr<Fixture> &fixture, Fill &&fill, Args &&...args)
        {
            // Taken before the list is made and passed on to fill, so that creation and filling
            // happen under the same lock.
            FixtureLock lock(fixture);
            return newFilledCollection<List>(
                *fixture, [&](List &made) { return fill(lock, made); }, fixture, std::forward<Args>(args)...);
        }

        shared_py_object tryListObject_copy(PyObject *self)
        {
            const List &source = listOf(self);
            const swine_ptr<Fixture> fixture = source.getFixture();
            // The list's constructor copies the source, which leaves nothing for the fill step to
            // do.
            return newListIn(fixture, [](FixtureLock &, List &) { return true; }, source);
        }

        shared_py_object tryListObject_add(PyObject *self, PyObject *other)
        {
            const List &source = listOf(self);
            const swine_ptr<Fixture> fixture = source.getFixture();
            // Obtained before a list is made, so an operand that cannot be iterated fails with
            // nothing created.
            const shared_py_object iterator = iterateForExtend(other);
            if (!iterator) {
                return {};
            }
            // The new list starts as a copy of the source and the other operand's items follow.
            // Only the new list grows, so l + l walks an unchanging source and ends.
            return newListIn(
                fixture, [&](FixtureLock &lock, List &made) { return appendFrom(lock, made, iterator.get()); }, source);
        }

        // l * n for n >= 2: n copies of the items; l * n for n <= 0: an empty List.
        shared_py_object tryListObject_multiply(PyObject *self, PyObject *count)
        {
            const long long times = PyLong_AsLongLong(count);
            // A real -1 goes on to the branch for an empty result; only a number too large for the
            // conversion leaves an error pending.
            if (times == -1 && PyErr_Occurred()) {
                return {};
            }
            const List &source = listOf(self);
            const swine_ptr<Fixture> fixture = source.getFixture();
            if (times <= 0) {
                return newListIn(fixture, [](FixtureLock &, List &) { return true; });
            }
            return newListIn(
                fixture,
                [&](FixtureLock &lock, List &made) {
                    // Counts from 1 because the list was constructed with the first copy: for n =
                    // 3 the loop runs for 1 and 2, and for n = 1 not at all.
                    for (long long i = 1; i < times; ++i) {
                        appendItemsOf(lock, made, source);
                    }
                    return true;
                },
                source);
        }

        shared_py_object tryListObject_rq(PyObject *self, PyObject *other, int op)
        {
            const List &list = listOf(self);
            if (op != Py_EQ && op != Py_NE) {
                // Python then tries the other operand's comparison, and raises TypeError for an
                // ordering that neither side supports.
                return shared_py_object::fromBorrowed(Py_NotImplemented);
            }
            // Stays false for an operand that is neither kind of list, so l == 5 is False and l !=
            // 5 is True.
            bool equal = false;
            if (ListObject_Check(other)) {
                // a failing comparison of two items leaves its error pending, which runSafe returns
                equal = list.equals(listOf(other), [](PyObject *item, PyObject *other_item) {
                    return PyObject_RichCompareBool(item, other_item, Py_EQ) == 1;
                });
            } else if (PyList_Check(other)) {
                const shared_py_object iterator(PyObject_GetIter(other));
                if (!iterator) {
                    // The original error is replaced by one fixed TypeError.
                    PyErr_Clear();
                    PyErr_SetString(PyExc_TypeError, "argument must be a sequence");
                    return {};
                }
                const std::optional<bool> same = has_all_elements_same(self, iterator.get());
                // Null means that an item's comparison or a step failed, with its error already
                // set.
                if (!same) {
                    return {};
                }
                equal = *same;
            }
            // Serves both operators: for unequal lists and !=, equal is false and op == Py_EQ is
            // false, so the result is True.
            return shared_py_object(PyBool_fromBool(equal == (op == Py_EQ)));
        }

        shared_py_object tryListObject_str(PyObject *self)
        {
            const List &list = listOf(self);
            // The text is that of a plain list of the same items, so it needs all of them fetched
            // at once.
            const shared_py_object items =
                itemsAt(list, static_cast<Py_ssize_t>(list.size()), [](Py_ssize_t i) { return std::uint64_t(i); });
            return items ? shared_py_object(PyObject_Repr(items.get())) : items;
        }

        shared_py_object tryListObject_iter(PyObject *self)
        {
            // self is passed so that the iterator can hold the Python object, not just the core
            // list.
            return tryMakeIterator(ListIteratorObjectType, listOf(self).getIterator(self));
        }

        // x in l: 1 when an item is x or equal to it (item == x), under the one lock; the walk
        // follows the list should an item's == change it, and an error of that == is returned.
        int tryListObject_contains(PyObject *self, PyObject *value)
        {
            const std::shared_ptr<ListIterator> iterator = listOf(self).getIterator(self);
            // A null item ends the walk, and each item is released before the next is fetched.
            while (const shared_py_object item = stepIterator(*iterator)) {
                const int found = PyObject_RichCompareBool(item.get(), value, Py_EQ);
                // Both a match (1) and a failed comparison (-1) end the search, and both are
                // already the values the slot must return.
                if (found != 0) {
                    return found;
                }
            }
            return 0;
        }

        PyObject *PyAPI_ListObject_GetItemSlice(PyObject *self, PyObject *key)
        {
            return runLocked([=] { return tryListObject_GetItemSlice(self, key); });
        }

        // Creators take the mutation scope: their writes belong to the caller's atomic section.
        PyObject *PyAPI_ListObject_add(PyObject *self, PyObject *other)
        {
            // Python also calls this slot with the List on the right, as in [1] + l; that form is
            // declined here.
            if (!ListObject_Check(self)) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            return detail::runMutating([=] { return tryListObject_add(self, other); });
        }

        // n * l gives what l * n gives.
        PyObject *PyAPI_ListObject_multiply(PyObject *left, PyObject *right)
        {
            // One operand is a List whenever Python picks this slot. For l * l, count is the
            // second List and the integer test below declines it.
            PyObject *self = ListObject_Check(left) ? left : right;
            PyObject *count = self == left ? right : left;
            if (!PyLong_Check(count)) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            return detail::runMutating([=] { return tryListObject_multiply(self, count); });
        }

        PyObject *PyAPI_ListObject_rq(PyObject *self, PyObject *other, int op)
        {
            return runLocked([=] { return tryListObject_rq(self, other, op); });
        }

        int PyAPI_ListObject_contains(PyObject *self, PyObject *value)
        {
            // -1 reports an error, as 0 and 1 are the answers.
            return runLocked<-1>([=] { return tryListObject_contains(self, value); });
        }

        PyObject *PyAPI_ListObject_iter(PyObject *self)
        {
            return runLocked([=] { return tryListObject_iter(self); });
        }

        PyObject *PyAPI_ListObject_str(PyObject *self)
        {
            return runLocked([=] { return tryListObject_str(self); });
        }

        PyObject *PyAPI_ListObject_clear(PyObject *self, PyObject *const *, Py_ssize_t)
        {
            return detail::runMutating([=] {
                // The clearing runs inside mutateSequence, which supplies the lock that the core
                // list asks for.
                mutateSequence<ListRecord>(self, [](FixtureLock &lock, List &list) { list.clear(lock); });
                return detail::none();
            });
        }

        PyObject *PyAPI_ListObject_copy(PyObject *self, PyObject *const *, Py_ssize_t)
        {
            return detail::runMutating([=] { return tryListObject_copy(self); });
        }

        PyObject *PyAPI_ListObject_count(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            // Must pass before args[0] is read.
            if (!detail::checkArgCount(count, 1, "count() takes one argument.")) {
                return nullptr;
            }
            return runLocked([=] { return shared_py_object(PyLong_FromUnsignedLongLong(listOf(self).count(args[0]))); });
        }

        // The entries with ListRecord as a template argument are shared sequence code; the others
        // are defined above. The null entry ends the table.
        PyMethodDef ListObject_methods[] = {
            {"append", methodOf(PyAPI_ObjectT_append<ListRecord>), METH_FASTCALL, "Append an item to the container."},
            {"pop", methodOf(PyAPI_ObjectT_pop<ListRecord>), METH_FASTCALL, "Removes the element at the specified position."},
            {"clear", methodOf(PyAPI_ListObject_clear), METH_FASTCALL, "Clears all items from the container."},
            {"copy", methodOf(PyAPI_ListObject_copy), METH_FASTCALL, "Returns a copy of the list."},
            {"count", methodOf(PyAPI_ListObject_count), METH_FASTCALL,
             "Returns the number of elements with the specified value."},
            {"extend", methodOf(PyAPI_ObjectT_extend<ListRecord>), METH_FASTCALL,
             "Add the elements of a list (or any iterable), to the end of the current list."},
            {"index", methodOf(PyAPI_ObjectT_index<ListRecord>), METH_FASTCALL,
             "Returns the index of the first element with the specified value."},
            {"remove", methodOf(PyAPI_ObjectT_remove<ListRecord>), METH_FASTCALL,
             "Removes first element with the specified value."},
            {nullptr, nullptr, 0, nullptr},
        };

        // Item assignment exists here only, so Python sends l[i] = x to sq_ass_item, having added
        // the length to a negative i, and refuses a slice as the target.
        PySequenceMethods ListObject_as_sequence = [] {
            PySequenceMethods methods{};
            methods.sq_length = PyAPI_ObjectT_len<ListRecord>;
            methods.sq_item = PyAPI_ObjectT_GetItem<ListRecord>;
            methods.sq_ass_item = PyAPI_ObjectT_SetItem<ListRecord>;
            methods.sq_contains = PyAPI_ListObject_contains;
            return methods;
        }();

        // Python prefers this table for l[key], so subscripts reach the version that knows slices
        // and tuples; sq_item serves callers of the sequence API.
        PyMappingMethods ListObject_as_mapping = [] {
            PyMappingMethods methods{};
            methods.mp_length = PyAPI_ObjectT_len<ListRecord>;
            methods.mp_subscript = PyAPI_ListObject_GetItemSlice;
            return methods;
        }();

        // No in-place members are set, so l += x falls back to nb_add and binds the name to a new
        // List, leaving the old one unchanged.
        PyNumberMethods ListObject_as_number = [] {
            PyNumberMethods methods{};
            methods.nb_add = PyAPI_ListObject_add;
            methods.nb_multiply = PyAPI_ListObject_multiply;
            return methods;
        }();

        shared_py_object tryMake_ListInternal(PyObject *const *args, Py_ssize_t count)
        {
            // Zero arguments give an empty list, one gives a list of its items.
            if (count > 1) {
                PyErr_SetString(PyExc_TypeError, "list() takes exactly one or zero argument");
                return {};
            }
            return tryMake_HVKListInternal(PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture(), args, count,
                                           {});
        }

        // Each item loaded by the recursive load, into a new plain list.
        template <typename GetItem>
        shared_py_object loadEach(std::uint64_t size, PyObject *kwargs, LoadPath &path, GetItem &&get_item)
        {
            // Sized from the count given at the start, so get_item must be able to answer for
            // every index below it.
            shared_py_object result(PyList_New(static_cast<Py_ssize_t>(size)));
            if (!result) {
                return {};
            }
            for (std::uint64_t i = 0; i < size; ++i) {
                // Held in a local so that the item stays alive while it is being loaded, which can
                // run Python code.
                const shared_py_object item = get_item(i);
                shared_py_object loaded = tryLoad(item.get(), kwargs, nullptr, path, false);
                // The first failure ends the load, and the partly filled list goes with its
                // holder.
                if (!loaded) {
                    return {};
                }
                PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), loaded.release());
            }
            return result;
        }
    }

    // Compares the exact type, so objects of a derived type do not match.
    bool ListObject_Check(PyObject *object) noexcept { return Py_TYPE(object) == &ListObjectType; }

    void setListSlots(PyTypeObject &type) noexcept
    {
        type.tp_as_sequence = &ListObject_as_sequence;
        type.tp_as_mapping = &ListObject_as_mapping;
        type.tp_as_number = &ListObject_as_number;
        type.tp_richcompare = PyAPI_ListObject_rq;
        type.tp_iter = PyAPI_ListObject_iter;
        type.tp_str = PyAPI_ListObject_str;
        // repr and str give the same text.
        type.tp_repr = PyAPI_ListObject_str;
        type.tp_methods = ListObject_methods;
    }

    void setListIteratorSlots(PyTypeObject &type) noexcept { setIteratorSlots<ListIterator>(type); }

    PyObject *PyAPI_makeList(PyObject *, PyObject *const *args, Py_ssize_t count)
    {
        return detail::runMutating([=] { return tryMake_ListInternal(args, count); });
    }

    shared_py_object tryMake_HVKListInternal(const swine_ptr<Fixture> &fixture, PyObject *const *args,
                                             Py_ssize_t count, AccessFlags access)
    {
        // Stays null when there is no argument, and the fill step below reads that as nothing to
        // append.
        shared_py_object iterator;
        if (count == 1) {
            // Comes before the lock is taken and the list is made, so an argument that cannot be
            // iterated leaves no trace in the fixture.
            iterator = iterateForExtend(args[0]);
            if (!iterator) {
                return {};
            }
        }
        return newListIn(
            fixture, [&](FixtureLock &lock, List &made) { return !iterator || appendFrom(lock, made, iterator.get()); },
            access);
    }

    shared_py_object PyToolkit::tryMake_HVKList(const swine_ptr<Fixture> &fixture, PyObject *object,
                                                AccessFlags access)
    {
        // The address of the parameter serves as an array of one argument, valid for the length of
        // this call.
        return tryMake_HVKListInternal(fixture, &object, 1, access);
    }

    shared_py_object tryLoadList(PyObject *list, PyObject *kwargs, LoadPath &path)
    {
        const List &stored = listOf(list);
        // Items are fetched from the stored list one by one as the load reaches them, while the
        // size is read once at the start.
        return loadEach(stored.size(), kwargs, path, [&](std::uint64_t i) { return stored.getItem(i); });
    }

    shared_py_object tryLoadPyList(PyObject *list, PyObject *kwargs, LoadPath &path)
    {
        // the items as they are now: a __load__ may change the list
        const shared_py_object items(PySequence_Tuple(list));
        if (!items) {
            return {};
        }
        return loadEach(static_cast<std::uint64_t>(PyTuple_GET_SIZE(items.get())), kwargs, path, [&](std::uint64_t i) {
            // The tuple lends the item and outlives the whole load, and the holder adds a
            // reference of its own.
            return shared_py_object::fromBorrowed(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)));
        });
    }

}
