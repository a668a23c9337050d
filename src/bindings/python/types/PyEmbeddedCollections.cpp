/*
 * Backs the Python types for read-only tuples, sets and dicts stored inside an immutable record,
 * and makes new views over a root object. A call that converts or compares items runs its body in
 * runLocked, builds an ItemReader, whose constructor refreshes the root's prefix, and then reads
 * the layout through the view's ref. Items turn into Python values one by one, so the views share
 * no cache here. Iterators hold the view they walk plus a position of their own. Failure leaves as
 * an empty object, or as -1 from the int slots, with the Python error set; an iterator that
 * returns empty without an error has ended.
 */
#include <bindings/python/types/PyEmbeddedCollections.hpp>

#include <string>

#include <bindings/python/Types.hpp>
#include <bindings/python/collections/PyCollection.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/types/EmbeddedDictLookup.hpp>
#include <bindings/python/types/EmbeddedIteratorRef.hpp>
#include <bindings/python/types/EmbeddedView.hpp>
#include <object_model/object/o_tuple_item.hpp>

namespace hvk::python
{

    using object_model::o_dict_pair;
    using object_model::o_tuple_item;

    namespace
    {
        using EmbeddedSetIteratorRecord = PyWrapper<EmbeddedSetIteratorRef, false>;
        using EmbeddedDictIteratorRecord = PyWrapper<EmbeddedDictIteratorRef, false>;
        using ItemKind = EmbeddedDictIteratorRef::ItemKind;

        // Nothing is checked here: self must really have the memory layout of RecordT. This holds
        // because the slot functions and the type that carries them are instantiated with the same
        // record.
        template <typename RecordT> const auto &refOf(PyObject *self) { return reinterpret_cast<RecordT *>(self)->ext(); }
        template <typename RecordT> auto &iteratorOf(PyObject *self)
        {
            // The mutable counterpart of refOf, needed by the iterators because next() moves the
            // position kept inside the record.
            return reinterpret_cast<RecordT *>(self)->modifyExt();
        }

        // The stored items of one view as Python values, its root's prefix brought up to date
        // first; made before the layout is read, which the refresh may map anew.
        class ItemReader
        {
        public:
            // Works for any ref that has a rootObject(). The refresh runs in the initializer of
            // m_fixture, so once a reader exists the layout may be read; callers that need nothing
            // but the refresh build a reader as well.
            template <typename RefT>
            explicit ItemReader(const RefT &ref) : m_fixture(refreshedFixture(ref)), m_root(ref.rootObject())
            {
            }

            shared_py_object value(const o_tuple_item &item) const
            {
                // Gives a new owned reference. The root is passed along because nested containers
                // and objects become views over that same root.
                return PyToolkit::unloadEmbeddedInstance(m_fixture, m_root, item);
            }

            // The item's repr appended to the text; false with the Python error of a failed one.
            bool append(std::string &text, const o_tuple_item &item) const
            {
                // The converted item is a temporary that lives to the end of this statement, which
                // is long enough for PyObject_Repr; what stays is the text object.
                const shared_py_object repr(PyObject_Repr(value(item).get()));
                Py_ssize_t size = 0;
                // The bytes belong to the repr object and die with it, so they are copied into the
                // text before it goes. The size counts UTF-8 bytes rather than characters, and a
                // text that UTF-8 cannot encode, such as a lone surrogate, gives null with the
                // error set.
                const char *bytes = repr ? PyUnicode_AsUTF8AndSize(repr.get(), &size) : nullptr;
                if (!bytes) {
                    return false;
                }
                text.append(bytes, static_cast<std::size_t>(size));
                return true;
            }

            // 1 when the item equals the key, 0 when not, -1 with the Python error.
            int equals(const o_tuple_item &item, PyObject *key) const
            {
                // PyObject_RichCompareBool takes identical objects as equal before it asks __eq__,
                // as Python's own containers do. The stored item is the left operand, so its type
                // is normally asked first.
                return PyObject_RichCompareBool(value(item).get(), key, Py_EQ);
            }

        private:
            swine_ptr<Fixture> m_fixture;
            // A borrowed pointer: the view being read keeps the root alive, so a reader must not
            // outlive the call that made it.
            PyObject *m_root;
        };

        shared_py_object textOf(const std::string &text)
        {
            // The size is given explicitly, so a NUL character inside an item's repr does not cut
            // the text short.
            return shared_py_object(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        }

        // The items' reprs between open and close; one, text of an only item after its repr.
        template <typename RecordT>
        shared_py_object printItems(PyObject *self, const char *open, const char *close, const char *one = "")
        {
            const auto &ref = refOf<RecordT>(self);
            const ItemReader reader(ref);
            std::string text = open;
            std::size_t count = 0;
            for (const o_tuple_item &item : ref.layout()) {
                // The count goes up for the first item too, so separators start with the second,
                // and after the loop it holds the number of items printed.
                if (count++ > 0) {
                    text += ", ";
                }
                if (!reader.append(text, item)) {
                    return {};
                }
            }
            // With "(", ")" and "," an only item 1 gives "(1" + "," + ")", which is "(1,)"; two
            // items give "(1, 2)" and none gives "()". Without the comma Python would read the
            // single case as a plain value in parentheses.
            text += count == 1 ? one : "";
            return textOf(text + close);
        }

        // The position of the first item of the view equal to the key, -1 for none, -2 with
        // the Python error of a failed comparison; with a count, the number of equal items.
        template <typename RecordT> Py_ssize_t findItem(PyObject *self, PyObject *key, Py_ssize_t *count = nullptr)
        {
            const auto &ref = refOf<RecordT>(self);
            const ItemReader reader(ref);
            Py_ssize_t position = 0;
            for (const o_tuple_item &item : ref.layout()) {
                const int equal = reader.equals(item, key);
                // A comparison that raises ends the scan at once. It has a code of its own, -2,
                // because -1 already stands for an item that was not found.
                if (equal < 0) {
                    return -2;
                }
                if (equal > 0) {
                    // With a count the scan goes on to the end and returns -1 even when items
                    // matched. For items 1, 2, 1 and key 1 the result is position 0 without a
                    // count, and -1 with two added to *count when there is one. The count is added
                    // to, not reset, so the caller must start it at zero.
                    if (!count) {
                        return position;
                    }
                    ++*count;
                }
                ++position;
            }
            return -1;
        }

        template <typename RecordT> Py_ssize_t PyAPI_EmbeddedView_len(PyObject *self)
        {
            // CPython reads -1 from a length slot as an error, hence the -1 given to runLocked;
            // the functions that return objects use null instead.
            return runLocked<-1>([self] { return static_cast<Py_ssize_t>(refOf<RecordT>(self).layout().size()); });
        }

        // A view's sequence slots: its length, and the item or membership it offers.
        template <typename RecordT> PySequenceMethods sequenceMethods(ssizeargfunc item, objobjproc contains)
        {
            // Value-initialized, so that the slots not set below are null, which CPython takes as
            // an operation the type does not offer. The assignment slots stay null in this way,
            // and a null item or contains argument leaves out that operation.
            PySequenceMethods methods{};
            methods.sq_length = PyAPI_EmbeddedView_len<RecordT>;
            methods.sq_item = item;
            methods.sq_contains = contains;
            return methods;
        }

        // The garbage collector's walk for the iterators. An iterator holds the view it came from,
        // so that is the reference to report; the root is reported by the view's own traverse
        // function.
        template <typename RecordT> int traverseView(PyObject *self, visitproc visit, void *arg)
        {
            const RecordT &record = *reinterpret_cast<const RecordT *>(self);
            // The collector may meet a record without a ref in it, and such a record has no view
            // to visit.
            if (record.hasExt()) {
                // Py_VISIT uses the parameters by their names visit and arg, and returns from this
                // function when the visitor gives a nonzero result, so neither parameter may be
                // renamed.
                Py_VISIT(record.ext().viewObject());
            }
            return 0;
        }

        // The one argument of a method; TypeError with the text for another count.
        PyObject *onlyArgument(PyObject *const *args, Py_ssize_t count, const char *text)
        {
            // METH_FASTCALL passes the arguments through uncounted, so the count is tested before
            // args[0] is touched. The result is borrowed from the caller, who keeps it alive
            // during the call.
            if (count != 1) {
                PyErr_SetString(PyExc_TypeError, text);
                return nullptr;
            }
            return args[0];
        }

        // EmbeddedTuple

        PyObject *PyAPI_EmbeddedTuple_str(PyObject *self)
        {
            return runLocked([self] { return printItems<EmbeddedTupleRecord>(self, "(", ")", ","); });
        }

        // Python has added the length to a negative index once already.
        PyObject *PyAPI_EmbeddedTuple_GetItem(PyObject *self, Py_ssize_t index)
        {
            return runLocked([self, index]() -> shared_py_object {
                const EmbeddedTupleRef &ref = refOf<EmbeddedTupleRecord>(self);
                const ItemReader reader(ref);
                const object_model::o_tuple<false> &tuple = ref.layout();
                // With three items, index -1 arrives here as 2 and passes, while -5 arrives as -2
                // and is out of range. The size is cast to the signed type so that a negative
                // index is not turned into a huge unsigned one.
                if (index < 0 || index >= static_cast<Py_ssize_t>(tuple.size())) {
                    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
                    return {};
                }
                // The range test comes first, so the narrowing cast sees nothing outside 0 to size
                // - 1.
                return reader.value(tuple.item(static_cast<std::uint32_t>(index)));
            });
        }

        PyObject *PyAPI_EmbeddedTuple_count(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            PyObject *key = onlyArgument(args, count, "count() takes one argument.");
            if (!key) {
                return nullptr;
            }
            return runLocked([self, key]() -> shared_py_object {
                Py_ssize_t equal = 0;
                // With a count, -1 is the normal result of a complete scan, so -2 is the one value
                // to test for. What was counted before a failed comparison is dropped.
                if (findItem<EmbeddedTupleRecord>(self, key, &equal) == -2) {
                    return {};
                }
                return shared_py_object(PyLong_FromSsize_t(equal));
            });
        }

        PyObject *PyAPI_EmbeddedTuple_index(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            // Takes the key alone; the start and stop arguments of Python's own tuple.index are
            // refused with a TypeError.
            PyObject *key = onlyArgument(args, count, "index() takes one argument.");
            if (!key) {
                return nullptr;
            }
            return runLocked([self, key]() -> shared_py_object {
                const Py_ssize_t position = findItem<EmbeddedTupleRecord>(self, key);
                // Two negative results part here: -1 needs the ValueError set now, while -2 comes
                // with the comparison's own error, which must not be overwritten. Both then return
                // empty.
                if (position == -1) {
                    PyErr_SetString(PyExc_ValueError, "tuple.index(x): x not in tuple");
                }
                return position < 0 ? shared_py_object() : shared_py_object(PyLong_FromSsize_t(position));
            });
        }

        // With a null sq_contains, the "in" operator falls back to iteration. For a type without
        // tp_iter Python iterates by calling sq_item with 0, 1, 2 and so on until IndexError, so
        // GetItem has to raise exactly that error past the end.
        PySequenceMethods EmbeddedTuple_as_sequence =
            sequenceMethods<EmbeddedTupleRecord>(PyAPI_EmbeddedTuple_GetItem, nullptr);

        // METH_FASTCALL functions have another signature than the table's field, so methodOf
        // adapts them. The entry of nulls ends the table and must stay last.
        PyMethodDef EmbeddedTuple_methods[] = {
            {"count", methodOf(PyAPI_EmbeddedTuple_count), METH_FASTCALL, nullptr},
            {"index", methodOf(PyAPI_EmbeddedTuple_index), METH_FASTCALL, nullptr},
            {nullptr, nullptr, 0, nullptr},
        };

        // EmbeddedSet

        PyObject *PyAPI_EmbeddedSet_str(PyObject *self)
        {
            return runLocked([self] {
                // An empty set cannot go through printItems, as "{}" is how Python writes an empty
                // dict.
                return refOf<EmbeddedSetRecord>(self).layout().empty() ? textOf("set()")
                                                                       : printItems<EmbeddedSetRecord>(self, "{", "}");
            });
        }

        // A scan in layout order: the hash index knows only the stored kinds, not Python's equality.
        int PyAPI_EmbeddedSet_contains(PyObject *self, PyObject *key)
        {
            return runLocked<-1>([self, key] {
                const Py_ssize_t position = findItem<EmbeddedSetRecord>(self, key);
                // Translates the result of findItem to the slot's convention: -2 becomes -1 for an
                // error, a position such as 0 or 3 becomes 1, and -1 becomes 0. Returned
                // unchanged, a plain miss would be read as an error.
                return position == -2 ? -1 : position >= 0 ? 1 : 0;
            });
        }

        PyObject *PyAPI_EmbeddedSet_iter(PyObject *self)
        {
            // Gives a new iterator with its own position, so nested loops over one set do not
            // disturb each other. The iterator is made over self, the view, not over the root.
            return runLocked(
                [self] { return newEmbeddedView<EmbeddedSetIteratorRecord>(&EmbeddedSetIteratorType, self); });
        }

        PyObject *PyAPI_EmbeddedSetIterator_next(PyObject *self)
        {
            return runLocked([self]() -> shared_py_object {
                EmbeddedSetIteratorRef &iterator = iteratorOf<EmbeddedSetIteratorRecord>(self);
                // Built from the ref of the view being walked, and before next() is called,
                // because next() goes to the layout that the refresh may move.
                const ItemReader reader(iterator.viewRef());
                const o_tuple_item *item = iterator.next();
                // An empty result with no error set is how tp_iternext reports the end; the
                // interpreter makes StopIteration of it.
                return item ? reader.value(*item) : shared_py_object();
            });
        }

        PySequenceMethods EmbeddedSet_as_sequence =
            sequenceMethods<EmbeddedSetRecord>(nullptr, PyAPI_EmbeddedSet_contains);

        // EmbeddedDict

        PyObject *PyAPI_EmbeddedDict_str(PyObject *self)
        {
            return runLocked([self]() -> shared_py_object {
                const EmbeddedDictRef &ref = refOf<EmbeddedDictRecord>(self);
                const ItemReader reader(ref);
                std::string text = "{";
                for (const o_dict_pair &pair : ref.layout()) {
                    // The text starts as "{", one character long, and a printed pair makes it
                    // longer, so a size above 1 means that a pair is already there. After the pair
                    // 1 and 'a' the text is "{1: 'a'", seven characters.
                    if (text.size() > 1) {
                        text += ", ";
                    }
                    if (!reader.append(text, pair.key())) {
                        return {};
                    }
                    text += ": ";
                    if (!reader.append(text, pair.value())) {
                        return {};
                    }
                }
                return textOf(text + "}");
            });
        }

        int PyAPI_EmbeddedDict_contains(PyObject *self, PyObject *key)
        {
            return runLocked<-1>([self, key] {
                const EmbeddedDictRef &ref = refOf<EmbeddedDictRecord>(self);
                // Not used by name below: it is built for the refresh in its constructor, which
                // has to come before the lookup reads the layout.
                const ItemReader reader(ref);
                return findEmbeddedDictValue(ref, key) ? 1 : 0;
            });
        }

        PyObject *PyAPI_EmbeddedDict_subscript(PyObject *self, PyObject *key)
        {
            return runLocked([self, key]() -> shared_py_object {
                const EmbeddedDictRef &ref = refOf<EmbeddedDictRecord>(self);
                const ItemReader reader(ref);
                if (const o_tuple_item *value = findEmbeddedDictValue(ref, key)) {
                    return reader.value(*value);
                }
                // A null from the lookup is either a missing key or a failure that has already set
                // its own error. KeyError is raised for the first alone, so that the cause of the
                // second is kept.
                if (!PyErr_Occurred()) {
                    // in a tuple of its own, so that a tuple key is not taken for the arguments
                    const shared_py_object error(PyTuple_Pack(1, key));
                    // If the tuple could not be made, PyTuple_Pack has set its own error, and that
                    // one is left to stand.
                    if (error) {
                        PyErr_SetObject(PyExc_KeyError, error.get());
                    }
                }
                return {};
            });
        }

        PyObject *PyAPI_EmbeddedDict_get(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            if (count != 1 && count != 2) {
                PyErr_SetString(PyExc_TypeError, "get() takes one or two arguments.");
                return nullptr;
            }
            return runLocked([self, args, count]() -> shared_py_object {
                const EmbeddedDictRef &ref = refOf<EmbeddedDictRecord>(self);
                const ItemReader reader(ref);
                if (const o_tuple_item *value = findEmbeddedDictValue(ref, args[0])) {
                    return reader.value(*value);
                }
                // A miss gives the caller's default, or None without one. Both are borrowed, while
                // the result must be an owned reference, hence fromBorrowed.
                return shared_py_object::fromBorrowed(count == 2 ? args[1] : Py_None);
            });
        }

        // One iterator type serves keys, values and items; the kind travels with the iterator and
        // is looked at when a pair is turned into a value.
        shared_py_object newDictIterator(PyObject *self, ItemKind kind)
        {
            return newEmbeddedView<EmbeddedDictIteratorRecord>(&EmbeddedDictIteratorType, self, kind);
        }

        PyObject *PyAPI_EmbeddedDict_iter(PyObject *self)
        {
            return runLocked([self] { return newDictIterator(self, ItemKind::KEYS); });
        }

        PyObject *PyAPI_EmbeddedDict_values(PyObject *self, PyObject *)
        {
            // Unlike Python's dict.values(), this gives a one-pass iterator and not a reusable
            // view, so a second loop needs a new call. The same goes for keys() and items().
            return runLocked([self] { return newDictIterator(self, ItemKind::VALUES); });
        }

        PyObject *PyAPI_EmbeddedDict_items(PyObject *self, PyObject *)
        {
            return runLocked([self] { return newDictIterator(self, ItemKind::ITEMS); });
        }

        // Calls the iter slot function directly and takes no lock of its own, as that function
        // already runs in runLocked.
        PyObject *PyAPI_EmbeddedDict_keys(PyObject *self, PyObject *) { return PyAPI_EmbeddedDict_iter(self); }

        PyObject *PyAPI_EmbeddedDictIterator_next(PyObject *self)
        {
            return runLocked([self]() -> shared_py_object {
                EmbeddedDictIteratorRef &iterator = iteratorOf<EmbeddedDictIteratorRecord>(self);
                const ItemReader reader(iterator.viewRef());
                const o_dict_pair *pair = iterator.next();
                if (!pair) {
                    return {};
                }
                switch (iterator.itemKind()) {
                case ItemKind::KEYS: return reader.value(pair->key());
                case ItemKind::VALUES: return reader.value(pair->value());
                case ItemKind::ITEMS: {
                    const shared_py_object key = reader.value(pair->key());
                    const shared_py_object value = reader.value(pair->value());
                    // PyTuple_Pack adds references of its own, so the two locals still release
                    // theirs on the way out.
                    return shared_py_object(PyTuple_Pack(2, key.get(), value.get()));
                }
                }
                // Reached when the kind is none of the three above. The error must be set, since
                // an empty result without one would look like a normal end of the iteration.
                PyErr_SetString(PyExc_SystemError, "unknown embedded dict iterator mode");
                return {};
            });
        }

        PySequenceMethods EmbeddedDict_as_sequence =
            sequenceMethods<EmbeddedDictRecord>(nullptr, PyAPI_EmbeddedDict_contains);

        PyMappingMethods EmbeddedDict_as_mapping = [] {
            PyMappingMethods methods{};
            // The same length function stands in both the sequence and the mapping table, so the
            // two protocols agree. mp_ass_subscript stays null, which makes item assignment and
            // deletion raise TypeError.
            methods.mp_length = PyAPI_EmbeddedView_len<EmbeddedDictRecord>;
            methods.mp_subscript = PyAPI_EmbeddedDict_subscript;
            return methods;
        }();

        PyMethodDef EmbeddedDict_methods[] = {
            {"get", methodOf(PyAPI_EmbeddedDict_get), METH_FASTCALL, nullptr},
            {"keys", PyAPI_EmbeddedDict_keys, METH_NOARGS, nullptr},
            {"values", PyAPI_EmbeddedDict_values, METH_NOARGS, nullptr},
            {"items", PyAPI_EmbeddedDict_items, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr},
        };

        template <typename RecordT>
        PyTypeObject viewType(const char *name, const char *doc, reprfunc repr, PySequenceMethods *sequence)
        {
            // The size, the deallocator and the traverse function are all taken from the same
            // RecordT, so an instance is allocated, walked and destroyed as one and the same
            // record.
            PyTypeObject type = makeEmbeddedViewType(name, doc, sizeof(RecordT), deallocWrapper<RecordT, true>, repr,
                                                     traverseRoot<RecordT>);
            // The type keeps this pointer, so the table must live as long as the type; the tables
            // passed in are namespace-scope objects.
            type.tp_as_sequence = sequence;
            return type;
        }

        template <typename RecordT> PyTypeObject iteratorType(const char *name, const char *doc, iternextfunc next)
        {
            // Differs from viewType in its traverse function, since an iterator refers to a view
            // and not directly to the root.
            PyTypeObject type = makeEmbeddedViewType(name, doc, sizeof(RecordT), deallocWrapper<RecordT, true>,
                                                     nullptr, traverseView<RecordT>);
            // An iterator returns itself from iter(), so it can stand in a for loop; a loop begun
            // on a half-used one goes on from where it was.
            type.tp_iter = PyObject_SelfIter;
            type.tp_iternext = next;
            return type;
        }
    }

    PyTypeObject EmbeddedTupleType = [] {
        PyTypeObject type = viewType<EmbeddedTupleRecord>("halvek.EmbeddedTuple", "halvek embedded immutable tuple view",
                                                          PyAPI_EmbeddedTuple_str, &EmbeddedTuple_as_sequence);
        type.tp_methods = EmbeddedTuple_methods;
        return type;
    }();
    PyTypeObject EmbeddedSetType = [] {
        PyTypeObject type = viewType<EmbeddedSetRecord>("halvek.EmbeddedSet", "halvek embedded immutable set view",
                                                        PyAPI_EmbeddedSet_str, &EmbeddedSet_as_sequence);
        type.tp_iter = PyAPI_EmbeddedSet_iter;
        return type;
    }();
    PyTypeObject EmbeddedSetIteratorType = iteratorType<EmbeddedSetIteratorRecord>(
        "halvek.EmbeddedSetIterator", "halvek embedded immutable set iterator", PyAPI_EmbeddedSetIterator_next);
    PyTypeObject EmbeddedDictType = [] {
        PyTypeObject type = viewType<EmbeddedDictRecord>("halvek.EmbeddedDict", "halvek embedded immutable dict view",
                                                         PyAPI_EmbeddedDict_str, &EmbeddedDict_as_sequence);
        // Subscripts go through the mapping table, which Python tries before the sequence one.
        // Membership still needs the sequence table, as the mapping protocol has no slot for "in".
        type.tp_as_mapping = &EmbeddedDict_as_mapping;
        type.tp_iter = PyAPI_EmbeddedDict_iter;
        type.tp_methods = EmbeddedDict_methods;
        return type;
    }();
    PyTypeObject EmbeddedDictIteratorType = iteratorType<EmbeddedDictIteratorRecord>(
        "halvek.EmbeddedDictIterator", "halvek embedded immutable dict iterator", PyAPI_EmbeddedDictIterator_next);

    shared_py_object makeEmbeddedTuple(PyObject *root, const object_model::o_tuple<false> &layout)
    {
        // The type object was given the size of this same record, so the record named here and the
        // one in the type's definition have to be changed together.
        return newEmbeddedView<EmbeddedTupleRecord>(&EmbeddedTupleType, root, layout);
    }

    shared_py_object makeEmbeddedSet(PyObject *root, const object_model::o_set &layout)
    {
        return newEmbeddedView<EmbeddedSetRecord>(&EmbeddedSetType, root, layout);
    }

    shared_py_object makeEmbeddedDict(PyObject *root, const object_model::o_dict &layout)
    {
        return newEmbeddedView<EmbeddedDictRecord>(&EmbeddedDictType, root, layout);
    }

}
