/*
 * Implements the slots and methods of the Python Dict type on top of a stored Dict. A call enters
 * through a PyAPI_ function, runs inside runLocked or runMutating, and reaches a try function that
 * does the work. A Python key is first turned into a hash and a comparison key, by findKey for
 * lookups and removals and by fileKey where it may be stored. Item writes to an existing dict hash
 * the key, take a FixtureLock, call beginModify and only then change the entry; a new dict is
 * filled under one lock held throughout. A null result means absent when no Python error is
 * pending and failure when one is, so callers check both.
 */
#include <bindings/python/collections/PyDict.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <bindings/python/PyHash.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/collections/PyCollection.hpp>
#include <bindings/python/collections/PyDictKey.hpp>
#include <bindings/python/collections/PyDictView.hpp>
#include <bindings/python/collections/PyIterator.hpp>
#include <bindings/python/collections/PySequence.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        using Dict = PyToolkit::Dict;
        using DictIterator = object_model::DictIterator<PyToolkit>;
        using object_model::IteratorType;

        Dict &dictOf(PyObject *self) { return liveCollectionOf<DictRecord>(self); }

        // The dict, its fixture refreshed first when it is a read-only one marked updated.
        Dict &readableDict(PyObject *self)
        {
            Dict &dict = dictOf(self);
            detail::refreshFixture(dict);
            return dict;
        }

        // Hands the iterator an owning reference to the Python object besides the walk itself, so
        // callers may pass a borrowed self.
        std::shared_ptr<DictIterator> iterate(const Dict &dict, PyObject *self, IteratorType type)
        {
            return dict.getIterator(shared_py_object::fromBorrowed(self), type);
        }

        // A hash of -1 is not proof of failure on its own, so the pending Python error decides.
        // This only works if no older error is pending when the hash is taken.
        bool hashFailed(std::int64_t hash) { return hash == -1 && PyErr_Occurred(); }

        // KeyError(prefix + str(key)).
        void setKeyError(const char *prefix, PyObject *key)
        {
            // PyErr_Format builds the exception from text, so a missing key 5 is reported as the
            // string "5" and not as the integer. If str(key) itself fails, no KeyError is set and
            // the error from str stays pending, so the caller still fails with an error.
            if (const shared_py_object text{PyObject_Str(key)}) {
                PyErr_Format(PyExc_KeyError, "%s%U", prefix, text.get());
            }
        }

        // Where an entry of the key is filed: the hash and the key to compare by.
        struct Filed
        {
            // Signed, so that -1 can mark a failed hash; it is cast to unsigned only when handed
            // to the dict. A hash of -2 is then looked up as 18446744073709551614, and reads and
            // writes must cast alike to meet at the same entry.
            std::int64_t m_hash;
            // Owned here because the key to compare by may be another object than the one the
            // caller passed, with nothing else keeping it alive during the lookup.
            shared_py_object m_key;
        };

        // Where an entry of the key would be, found without writing anything: none when no entry
        // can be filed under the key; a hash of -1 with the Python error pending when it has no
        // hash.
        std::optional<Filed> findKey(const swine_ptr<Fixture> &fixture, PyObject *key)
        {
            // LOOKUP against the STORE of fileKey is what separates asking about a key from filing
            // it. A key with no migrated form, or with no existing hash below, cannot be in the
            // dict, so both give none and no error of their own.
            const shared_py_object migrated = migratedKey(fixture, key, KeyUse::LOOKUP);
            if (!migrated) {
                return std::nullopt;
            }
            auto hashed = getPyHashIfExists(fixture, migrated.get());
            if (!hashed) {
                return std::nullopt;
            }
            // The comparison key is the one returned along with the hash, which replaces the
            // migrated key from here on.
            return Filed{hashed->first, std::move(hashed->second)};
        }

        // TypeError "Unable to find hash function for key of type: " + the type's name, in place
        // of the error of the key's hash.
        void setNoHash(PyObject *key)
        {
            // The name reported is that of the key given here, which callers pass in its migrated
            // form, so it can differ from the type the Python code used.
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "Unable to find hash function for key of type: %s", Py_TYPE(key)->tp_name);
        }

        // Where an assignment files the key; none with the no-hash TypeError.
        std::optional<Filed> fileKey(const swine_ptr<Fixture> &fixture, PyObject *key)
        {
            // The migrated key is both hashed and returned, so the entry is filed under the hash
            // of exactly the object that will be stored.
            shared_py_object migrated = migratedKey(fixture, key, KeyUse::STORE);
            const std::int64_t hash = getPyHash(fixture, migrated.get());
            if (hashFailed(hash)) {
                setNoHash(migrated.get());
                return std::nullopt;
            }
            return Filed{hash, std::move(migrated)};
        }

        // The value filed under the key, or null: absent, or with the Python error of the key's
        // hash pending.
        shared_py_object valueOf(const Dict &dict, PyObject *key)
        {
            const auto found = findKey(dict.getFixture(), key);
            // Two outcomes share the null result: no place for the key leaves no error, a failed
            // hash leaves one pending. Callers have to ask PyErr_Occurred before treating null as
            // absent.
            if (!found || hashFailed(found->m_hash)) {
                return {};
            }
            return dict.getItem(static_cast<std::uint64_t>(found->m_hash), found->m_key.get());
        }

        // d[key] = value under the creator's lock; false with the no-hash TypeError.
        bool assignLocked(FixtureLock &lock, Dict &dict, PyObject *key, PyObject *value)
        {
            // Takes the fixture from the lock already held instead of locking again. There is no
            // beginModify here, since this is used to fill dicts that are still being made;
            // changes to an existing dict go through assign.
            const auto filed = fileKey(lock.getFixture(), key);
            if (!filed) {
                return false;
            }
            dict.setItem(lock, static_cast<std::uint64_t>(filed->m_hash), filed->m_key.get(), value);
            return true;
        }

        // d[key] = value as an item assignment: the key hashed, then the pair set under a
        // FixtureLock of its own, the dict recorded with the caller's atomic section first.
        bool assign(PyObject *self, Dict &dict, PyObject *key, PyObject *value)
        {
            const swine_ptr<Fixture> fixture = dict.getFixture();
            // Hashing comes before the lock and before beginModify, so a key that cannot be hashed
            // returns with the dict neither locked nor recorded as modified.
            const auto filed = fileKey(fixture, key);
            if (!filed) {
                return false;
            }
            FixtureLock lock(fixture);
            dict.beginModify(self);
            dict.setItem(lock, static_cast<std::uint64_t>(filed->m_hash), filed->m_key.get(), value);
            return true;
        }

        // del d[key]: KeyError(str(key)) for an absent key, nothing changed.
        bool remove(PyObject *self, Dict &dict, PyObject *key)
        {
            const swine_ptr<Fixture> fixture = dict.getFixture();
            const auto found = findKey(fixture, key);
            if (found && hashFailed(found->m_hash)) {
                setNoHash(found->m_key.get());
                return false;
            }
            // Declared outside the block that holds the lock, so the reference to the popped value
            // is dropped after the lock is released, and str(key) for the KeyError also runs
            // without it.
            shared_py_object removed;
            if (found) {
                FixtureLock lock(fixture);
                dict.beginModify(self);
                // The result of pop tells whether the key was there, with no separate lookup.
                // Unlike the pop method, this has already called beginModify when the key turns
                // out to be absent.
                removed = dict.pop(lock, static_cast<std::uint64_t>(found->m_hash), found->m_key.get());
            }
            if (!removed) {
                setKeyError("", key);
            }
            return bool(removed);
        }

        // Assigns what update takes from one positional argument by assign(key, value); false
        // with the error of the first step that fails, the assignments before it kept.
        template <typename Assign> bool assignFrom(PyObject *self, PyObject *source, Assign &&assign_pair)
        {
            // When a new dict is being filled, self is null and this test never matches.
            if (source == self) {
                // a dict updated from itself changes nothing
                return true;
            }
            if (DictObject_Check(source)) {
                const auto items = iterate(readableDict(source), source, IteratorType::ITEMS);
                // The key and value are borrowed from the pair tuple, which stays alive for the
                // whole loop body and so through the assignment.
                while (const shared_py_object pair = stepIterator(*items)) {
                    if (!assign_pair(PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1))) {
                        return false;
                    }
                }
                return true;
            }
            const shared_py_object iterator(PyObject_GetIter(source));
            // The error of the failed iteration, whatever it was, is replaced by one fixed
            // TypeError.
            if (!iterator) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "argument must be a sequence or dict");
                return false;
            }
            // Only a plain dict or a subclass of it is read as a mapping. Other iterables,
            // including mapping types that do not derive from dict, are read as a sequence of
            // pairs.
            const bool mapping = PyDict_Check(source);
            while (const shared_py_object element{PyIter_Next(iterator.get())}) {
                if (mapping) {
                    // PyObject_GetItem honours a __getitem__ overridden in a dict subclass and
                    // gives an owned value, which stays valid even if the assignment runs Python
                    // code that changes the source.
                    const shared_py_object value(PyObject_GetItem(source, element.get()));
                    if (!value || !assign_pair(element.get(), value.get())) {
                        return false;
                    }
                    continue;
                }
                // any element of two items is a pair; the text is the same whatever the element
                const Py_ssize_t length = PyObject_Length(element.get());
                // The length is asked first, so an element of another size is never unpacked. A
                // string counts too: "ab" assigns "b" to the key "a". An element without a length
                // gives -1 and an error, which is cleared below.
                const shared_py_object items(length == 2 ? PySequence_Fast(element.get(), "") : nullptr);
                // The size is checked again after unpacking, because an object may report a length
                // of 2 and yield another number of items; the two reads below do no bounds check.
                if (!items || PySequence_Fast_GET_SIZE(items.get()) != 2) {
                    PyErr_Clear();
                    PyErr_SetString(PyExc_ValueError,
                                    "dictionary update sequence element #0 has length 1; 2 is required");
                    return false;
                }
                if (!assign_pair(PySequence_Fast_GET_ITEM(items.get(), 0), PySequence_Fast_GET_ITEM(items.get(), 1))) {
                    return false;
                }
            }
            // PyIter_Next returns null both at the end and on an error, so only the pending error
            // tells a finished source from a broken one.
            return !PyErr_Occurred();
        }

        bool checkUpdateArgs(PyObject *args)
        {
            // Accepts null args as no argument. It has to run before sourceOf, which gives null
            // for two or more arguments just as it does for none.
            if (args && PyTuple_GET_SIZE(args) > 1) {
                PyErr_SetString(PyExc_TypeError, "dict expected at most 1 argument");
                return false;
            }
            return true;
        }

        // update(*args, **kwargs) by assign(key, value): the positional argument's pairs, then
        // the keywords' in their order; false with the error of the first that fails.
        template <typename Assign> bool updateWith(PyObject *self, PyObject *source, PyObject *kwargs, Assign &&assign_pair)
        {
            // The positional argument goes first so that keywords win for the same key: updating
            // with {"a": 1} and a=2 leaves 2 under "a".
            if (source && !assignFrom(self, source, assign_pair)) {
                return false;
            }
            if (kwargs) {
                PyObject *name = nullptr;
                PyObject *value = nullptr;
                // PyDict_Next lends its references and needs kwargs to keep its size during the
                // walk; the assignments write to the Dict, not to kwargs.
                for (Py_ssize_t pos = 0; PyDict_Next(kwargs, &pos, &name, &value);) {
                    if (!assign_pair(name, value)) {
                        return false;
                    }
                }
            }
            return true;
        }

        // The result is borrowed from the tuple, so args must outlive its use.
        PyObject *sourceOf(PyObject *args) { return args && PyTuple_GET_SIZE(args) == 1 ? PyTuple_GET_ITEM(args, 0) : nullptr; }

        // A new Dict in the fixture filled by fill(lock, dict) under a FixtureLock it takes.
        template <typename Fill, typename... Args>
        shared_py_object newDictIn(const swine_ptr<Fixture> &fixture, Fill &&fill, Args &&...args)
        {
            // The lock is taken before the dict is created and held until it is filled, so fill
            // must use the lock it is given. It returns false, with a Python error set, to give up
            // the new dict.
            FixtureLock lock(fixture);
            return newFilledCollection<Dict>(
                *fixture, [&](Dict &made) { return fill(lock, made); }, fixture, std::forward<Args>(args)...);
        }

        shared_py_object makeDictIn(const swine_ptr<Fixture> &fixture, PyObject *source, PyObject *kwargs,
                                    AccessFlags access)
        {
            return newDictIn(
                fixture,
                [&](FixtureLock &lock, Dict &made) {
                    // Self is null because a dict being made cannot be its own source. A null
                    // source and null kwargs are both allowed and give an empty dict.
                    return updateWith(nullptr, source, kwargs, [&](PyObject *key, PyObject *value) {
                        return assignLocked(lock, made, key, value);
                    });
                },
                access);
        }

        Py_ssize_t tryDictObject_len(PyObject *self) { return static_cast<Py_ssize_t>(readableDict(self).size()); }

        shared_py_object tryDictObject_GetItem(PyObject *self, PyObject *key)
        {
            shared_py_object value = valueOf(readableDict(self), key);
            if (!value) {
                if (PyErr_Occurred()) {
                    // Cleared first because setKeyError runs str(key), which must not be called
                    // with an error pending. The original hash error is lost; the prefix in the
                    // message is what tells this case from a missing key.
                    PyErr_Clear();
                    setKeyError("Cannot get hash for key: ", key);
                } else {
                    setKeyError("", key);
                }
            }
            return value;
        }

        // A null value deletes the key.
        int tryDictObject_SetItem(PyObject *self, PyObject *key, PyObject *value)
        {
            Dict &dict = dictOf(self);
            // Python uses this one slot for both d[key] = value and del d[key], and expects 0 for
            // success and -1 with an error set.
            return (value ? assign(self, dict, key, value) : remove(self, dict, key)) ? 0 : -1;
        }

        int tryDictObject_HasItem(PyObject *self, PyObject *key)
        {
            const Dict &dict = readableDict(self);
            const auto found = findKey(dict.getFixture(), key);
            // A key that no entry can be filed under is simply not contained, so the answer is
            // False without an error; only a failed hash makes the test raise.
            if (!found) {
                return 0;
            }
            if (hashFailed(found->m_hash)) {
                return -1;
            }
            return dict.hasItem(static_cast<std::uint64_t>(found->m_hash), found->m_key.get()) ? 1 : 0;
        }

        // Whether the other operand holds the same pairs (values by Python ==); none with the
        // error of a comparison.
        std::optional<bool> equalTo(PyObject *self, const Dict &dict, PyObject *other)
        {
            const bool stored = DictObject_Check(other);
            // Comparing sizes first makes a walk in one direction enough: with equal counts,
            // finding each of this dict's keys in the other leaves no room for extra ones. A dict
            // of 1 entry against one of 2 is unequal before any value is compared, and an operand
            // that is neither kind of dict is unequal, not an error.
            if (stored ? dictOf(other).size() != dict.size()
                       : !PyDict_Check(other) || PyDict_Size(other) != static_cast<Py_ssize_t>(dict.size())) {
                return false;
            }
            const auto items = iterate(dict, self, IteratorType::ITEMS);
            while (const shared_py_object pair = stepIterator(*items)) {
                PyObject *key = PyTuple_GET_ITEM(pair.get(), 0);
                const shared_py_object theirs =
                    stored ? valueOf(dictOf(other), key) : shared_py_object::fromBorrowed(PyDict_GetItemWithError(other, key));
                if (!theirs) {
                    // Null covers both a key missing on the other side and a failed lookup. The
                    // first settles the comparison as unequal, the second has to reach Python as
                    // an error.
                    return PyErr_Occurred() ? std::nullopt : std::optional<bool>(false);
                }
                const int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(pair.get(), 1), theirs.get(), Py_EQ);
                if (same <= 0) {
                    return same < 0 ? std::nullopt : std::optional<bool>(false);
                }
            }
            return true;
        }

        shared_py_object tryDictObject_rq(PyObject *self, PyObject *other, int op)
        {
            // NotImplemented lets Python try the other operand's method and raise its usual
            // TypeError for an ordering such as d < e.
            if (op != Py_EQ && op != Py_NE) {
                return shared_py_object::fromBorrowed(Py_NotImplemented);
            }
            const std::optional<bool> equal = equalTo(self, dictOf(self), other);
            if (!equal) {
                return {};
            }
            // One comparison serves both operators: equal dicts under != give true == false, so
            // False, and unequal ones give false == false, so True.
            return shared_py_object(PyBool_fromBool(*equal == (op == Py_EQ)));
        }

        shared_py_object tryDictObject_iter(PyObject *self)
        {
            return tryMakeIterator(DictIteratorObjectType, iterate(readableDict(self), self, IteratorType::KEYS));
        }

        // "{" + repr(key) + ": " + repr(value) for each pair, joined by ", ", + "}"; a dict met
        // again inside its own repr is "{...}".
        shared_py_object tryDictObject_str(PyObject *self)
        {
            const Dict &dict = dictOf(self);
            const int entered = Py_ReprEnter(self);
            // Py_ReprEnter gives 0 on first entry, a positive number when this dict is already
            // being printed further up, and a negative one on error. Only the 0 case has to be
            // paired with Py_ReprLeave.
            if (entered != 0) {
                return shared_py_object(entered > 0 ? PyUnicode_FromString("{...}") : nullptr);
            }
            // Returns after a successful entry go through this, or later reprs of the same dict on
            // this thread would print as "{...}". The result is built as the argument, thus before
            // the dict is marked as left.
            const auto leave = [self](shared_py_object result) {
                Py_ReprLeave(self);
                return result;
            };
            const shared_py_object parts(PyList_New(0));
            if (!parts) {
                return leave({});
            }
            const auto items = iterate(dict, self, IteratorType::ITEMS);
            while (const shared_py_object pair = stepIterator(*items)) {
                // %R calls the repr of the key and value, which may come back into this function
                // for a nested dict. The pair "a" and 1 gives the part 'a': 1.
                const shared_py_object part(
                    PyUnicode_FromFormat("%R: %R", PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1)));
                if (!part || PyList_Append(parts.get(), part.get()) < 0) {
                    return leave({});
                }
            }
            const shared_py_object separator(PyUnicode_FromString(", "));
            // Joining an empty list gives an empty string, so an empty dict prints as "{}". A null
            // at either step falls through as null with its error pending.
            const shared_py_object joined(separator ? PyUnicode_Join(separator.get(), parts.get()) : nullptr);
            return leave(shared_py_object(joined ? PyUnicode_FromFormat("{%U}", joined.get()) : nullptr));
        }

        shared_py_object tryDictObject_get(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            shared_py_object value = valueOf(readableDict(self), args[0]);
            // Unlike d[key], a failed hash is passed on as it is and is not turned into a
            // KeyError; the default is for keys that are absent.
            if (value || PyErr_Occurred()) {
                return value;
            }
            return shared_py_object::fromBorrowed(nargs == 2 ? args[1] : Py_None);
        }

        shared_py_object tryDictObject_pop(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            Dict &dict = dictOf(self);
            const swine_ptr<Fixture> fixture = dict.getFixture();
            const auto found = findKey(fixture, args[0]);
            if (found && hashFailed(found->m_hash)) {
                return {};
            }
            // The 0 only fills the variable when no place was found; both uses below are guarded
            // by found.
            const auto hash = found ? static_cast<std::uint64_t>(found->m_hash) : 0;
            // Presence is settled before locking, so popping an absent key neither takes the lock
            // nor records the dict as modified.
            if (found && dict.hasItem(hash, found->m_key.get())) {
                FixtureLock lock(fixture);
                dict.beginModify(self);
                return dict.pop(lock, hash, found->m_key.get());
            }
            if (nargs == 2) {
                return shared_py_object::fromBorrowed(args[1]);
            }
            PyErr_SetString(PyExc_KeyError, "not found");
            return {};
        }

        // The value stored for the key: the one there, else the default, assigned first; an
        // assignment that fails is the call's error.
        shared_py_object tryDictObject_setDefault(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            Dict &dict = dictOf(self);
            const swine_ptr<Fixture> fixture = dict.getFixture();
            // The key is prepared for storing even if it turns out to be there already, so one
            // hash serves the lookup, the assignment and the final read.
            const auto filed = fileKey(fixture, args[0]);
            if (!filed) {
                return {};
            }
            const auto hash = static_cast<std::uint64_t>(filed->m_hash);
            if (shared_py_object value = dict.getItem(hash, filed->m_key.get())) {
                return value;
            }
            {
                FixtureLock lock(fixture);
                dict.beginModify(self);
                dict.setItem(lock, hash, filed->m_key.get(), nargs == 2 ? args[1] : Py_None);
            }
            // Read back from the dict once the lock is released, so the caller gets what is stored
            // and not necessarily the default object it passed.
            return dict.getItem(hash, filed->m_key.get());
        }

        shared_py_object tryDictObject_update(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            if (!checkUpdateArgs(args)) {
                return {};
            }
            Dict &dict = dictOf(self);
            // Each pair goes through assign and takes its own lock, so no lock is held while the
            // next element is fetched from the source.
            const bool done = updateWith(self, sourceOf(args), kwargs, [&](PyObject *key, PyObject *value) {
                return assign(self, dict, key, value);
            });
            return done ? detail::none() : shared_py_object();
        }

        shared_py_object tryDictObject_clear(PyObject *self)
        {
            // The helper supplies both the lock and the live dict, so neither is taken by hand
            // here.
            mutateSequence<DictRecord>(self, [](FixtureLock &lock, Dict &dict) { dict.clear(lock); });
            return detail::none();
        }

        shared_py_object tryDictObject_copy(PyObject *self)
        {
            const Dict &source = dictOf(self);
            // The contents come from passing the source dict to the constructor, which leaves the
            // fill step nothing to do but report success. The copy is made in the fixture of the
            // source, not in the current one.
            return newDictIn(source.getFixture(), [](FixtureLock &, Dict &) { return true; }, source);
        }

        // The instance it is called on is not used: the new Dict is in the current prefix.
        shared_py_object tryDictObject_fromKeys(PyObject *const *args, Py_ssize_t nargs)
        {
            // The iterator is obtained before the dict is created, so an argument that cannot be
            // iterated fails without making one.
            const shared_py_object keys(PyObject_GetIter(args[0]));
            if (!keys) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "argument must be a sequence or dict");
                return {};
            }
            PyObject *value = nargs == 2 ? args[1] : Py_None;
            return newDictIn(
                PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture(),
                [&](FixtureLock &lock, Dict &made) {
                    // Every key gets the same value, None unless one was given. A repeated key is
                    // just assigned again: the keys "a", "b", "a" give two entries.
                    while (const shared_py_object key{PyIter_Next(keys.get())}) {
                        if (!assignLocked(lock, made, key.get(), value)) {
                            return false;
                        }
                    }
                    return !PyErr_Occurred();
                },
                AccessFlags());
        }

        shared_py_object tryMake_HVKDictInternal(PyObject *args, PyObject *kwargs, AccessFlags access)
        {
            return tryMake_HVKDict(PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture(), args, kwargs, access);
        }

        // Entry points.
        Py_ssize_t PyAPI_DictObject_len(PyObject *self)
        {
            // The number in angle brackets is what the slot returns on failure. Slots returning an
            // integer need -1 for Python to look for the error, while those returning an object
            // use the default.
            return runLocked<-1>([self] { return tryDictObject_len(self); });
        }

        PyObject *PyAPI_DictObject_GetItem(PyObject *self, PyObject *key)
        {
            return runLocked([=] { return tryDictObject_GetItem(self, key); });
        }

        int PyAPI_DictObject_SetItem(PyObject *self, PyObject *key, PyObject *value)
        {
            // Assignment and deletion share this slot, so both run as mutating calls.
            return detail::runMutating<-1>([=] { return tryDictObject_SetItem(self, key, value); });
        }

        int PyAPI_DictObject_HasItem(PyObject *self, PyObject *key)
        {
            return runLocked<-1>([=] { return tryDictObject_HasItem(self, key); });
        }

        PyObject *PyAPI_DictObject_rq(PyObject *self, PyObject *other, int op)
        {
            return runLocked([=] { return tryDictObject_rq(self, other, op); });
        }

        PyObject *PyAPI_DictObject_iter(PyObject *self)
        {
            return runLocked([self] { return tryDictObject_iter(self); });
        }

        PyObject *PyAPI_DictObject_str(PyObject *self)
        {
            return runLocked([self] { return tryDictObject_str(self); });
        }

        // TypeError with the message when the count is outside [1, 2].
        bool checkOneOrTwo(Py_ssize_t nargs, const char *too_few, const char *too_many)
        {
            // Methods called this way get a bare array and a count, so this check is what makes
            // args[0] readable in the try functions; they read args[1] only when the count is 2.
            if (nargs < 1 || nargs > 2) {
                PyErr_SetString(PyExc_TypeError, nargs < 1 ? too_few : too_many);
                return false;
            }
            return true;
        }

        constexpr const char *TOO_MANY = "fromkeys expected at most 2 arguments";

        PyObject *PyAPI_DictObject_fromKeys(PyObject *, PyObject *const *args, Py_ssize_t nargs)
        {
            if (!checkOneOrTwo(nargs, " fromkeys expected at least 1 argument", TOO_MANY)) {
                return nullptr;
            }
            return detail::runMutating([=] { return tryDictObject_fromKeys(args, nargs); });
        }

        PyObject *PyAPI_DictObject_get(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (!checkOneOrTwo(nargs, " get expected at least 1 argument", TOO_MANY)) {
                return nullptr;
            }
            return runLocked([=] { return tryDictObject_get(self, args, nargs); });
        }

        PyObject *PyAPI_DictObject_pop(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (!checkOneOrTwo(nargs, " get expected at least 1 argument", TOO_MANY)) {
                return nullptr;
            }
            return detail::runMutating([=] { return tryDictObject_pop(self, args, nargs); });
        }

        PyObject *PyAPI_DictObject_setDefault(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (!checkOneOrTwo(nargs, "setdefault expected at least 1 argument", "setdefault expected at most 2 arguments")) {
                return nullptr;
            }
            return detail::runMutating([=] { return tryDictObject_setDefault(self, args, nargs); });
        }

        PyObject *PyAPI_DictObject_update(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            // No count check is needed here: the arguments arrive as a tuple, which
            // tryDictObject_update checks itself.
            return detail::runMutating([=] { return tryDictObject_update(self, args, kwargs); });
        }

        PyObject *PyAPI_DictObject_clear(PyObject *self, PyObject *)
        {
            return detail::runMutating([self] { return tryDictObject_clear(self); });
        }

        PyObject *PyAPI_DictObject_copy(PyObject *self, PyObject *)
        {
            // Runs as a mutating call although the source is only read, because a new dict is
            // created in its fixture.
            return detail::runMutating([self] { return tryDictObject_copy(self); });
        }

        // The kind of view is a template argument because a method table entry carries only a
        // function pointer, with no room for a parameter; each kind thus becomes a function of its
        // own.
        template <IteratorType TYPE> PyObject *PyAPI_DictObject_view(PyObject *self, PyObject *)
        {
            return runLocked([self] { return makeDictView(self, TYPE); });
        }

        // The flag in each row has to agree with the parameters of its function, since Python
        // chooses how to call it by the flag alone. The all-null row marks the end and must stay
        // last.
        PyMethodDef DictObject_methods[] = {
            {"clear", methodOf(PyAPI_DictObject_clear), METH_NOARGS, "Clear all items from dict."},
            {"copy", methodOf(PyAPI_DictObject_copy), METH_NOARGS, "Copy dict."},
            {"fromkeys", methodOf(PyAPI_DictObject_fromKeys), METH_FASTCALL, "Make dict from keys."},
            {"get", methodOf(PyAPI_DictObject_get), METH_FASTCALL, "Get element or return default value."},
            {"pop", methodOf(PyAPI_DictObject_pop), METH_FASTCALL, "Pops element from dict."},
            {"setdefault", methodOf(PyAPI_DictObject_setDefault), METH_FASTCALL,
             "If key is in the dictionary, return its value. If not, insert key with a value of default ."},
            {"update", methodOf(PyAPI_DictObject_update), METH_VARARGS | METH_KEYWORDS, "Update dict values"},
            {"keys", methodOf(PyAPI_DictObject_view<IteratorType::KEYS>), METH_NOARGS, "Get keys dict view."},
            {"values", methodOf(PyAPI_DictObject_view<IteratorType::VALUES>), METH_NOARGS, "Get values dict view."},
            {"items", methodOf(PyAPI_DictObject_view<IteratorType::ITEMS>), METH_NOARGS, "Get items dict view."},
            {nullptr, nullptr, 0, nullptr},
        };

        // Built by a lambda so that the slots can be set by name, with the rest zeroed by the
        // empty braces.
        PyMappingMethods DictObject_as_mapping = [] {
            PyMappingMethods methods{};
            methods.mp_length = PyAPI_DictObject_len;
            methods.mp_subscript = PyAPI_DictObject_GetItem;
            methods.mp_ass_subscript = PyAPI_DictObject_SetItem;
            return methods;
        }();

        PySequenceMethods DictObject_as_sequence = [] {
            PySequenceMethods methods{};
            // With this slot, key in d is a lookup by hash; without it Python would fall back to
            // walking the iterator and comparing key after key.
            methods.sq_contains = PyAPI_DictObject_HasItem;
            return methods;
        }();
    }

    // The object must not be null, since its type is read directly. Instances of a derived type do
    // not pass.
    bool DictObject_Check(PyObject *object) noexcept { return Py_TYPE(object) == &DictObjectType; }

    // Only addresses are stored, so the tables have to live as long as the type. PyType_Ready
    // reads the method table and slots, so this has to be called before it.
    void setDictSlots(PyTypeObject &type) noexcept
    {
        type.tp_as_mapping = &DictObject_as_mapping;
        type.tp_as_sequence = &DictObject_as_sequence;
        type.tp_richcompare = PyAPI_DictObject_rq;
        type.tp_iter = PyAPI_DictObject_iter;
        type.tp_str = PyAPI_DictObject_str;
        type.tp_repr = PyAPI_DictObject_str;
        type.tp_methods = DictObject_methods;
    }

    void setDictIteratorSlots(PyTypeObject &type) noexcept { setIteratorSlots<DictIterator>(type); }

    // The dict is made in the fixture that is current at the time of the call, with default access
    // flags.
    PyObject *PyAPI_makeDict(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return detail::runMutating([=] { return tryMake_HVKDictInternal(args, kwargs, {}); });
    }

    shared_py_object tryMake_HVKDict(const swine_ptr<Fixture> &fixture, PyObject *args, PyObject *kwargs,
                                     AccessFlags access)
    {
        // Argument count is checked before a fixture lock is taken or a dict created.
        if (!checkUpdateArgs(args)) {
            return {};
        }
        return makeDictIn(fixture, sourceOf(args), kwargs, access);
    }

    shared_py_object PyToolkit::tryMake_HVKDict(const swine_ptr<Fixture> &fixture, PyObject *object,
                                                AccessFlags access)
    {
        // The object may be anything update takes as its one positional argument, and null gives
        // an empty dict.
        return makeDictIn(fixture, object, nullptr, access);
    }

    shared_py_object tryLoadDict(PyObject *dict, PyObject *kwargs, LoadPath &path)
    {
        shared_py_object result(PyDict_New());
        if (!result) {
            return {};
        }
        const auto items = iterate(dictOf(dict), dict, IteratorType::ITEMS);
        while (const shared_py_object pair = stepIterator(*items)) {
            const shared_py_object key = tryLoad(PyTuple_GET_ITEM(pair.get(), 0), kwargs, nullptr, path, false);
            // The value is loaded only if the key was, so the single null check below covers both
            // and the key is known to be valid when stored.
            const shared_py_object value =
                key ? tryLoad(PyTuple_GET_ITEM(pair.get(), 1), kwargs, nullptr, path, false) : shared_py_object();
            // PyDict_SetItem takes its own references and fails for a loaded key that Python
            // cannot hash. Two stored keys that load as equal objects end up as one entry with the
            // later value. On failure the partly filled dict is dropped.
            if (!value || PyDict_SetItem(result.get(), key.get(), value.get()) < 0) {
                return {};
            }
        }
        return result;
    }

}
