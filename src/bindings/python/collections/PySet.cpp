#include <bindings/python/collections/PySet.hpp>

#include <cstdint>
#include <utility>
#include <vector>

#include <bindings/python/collections/PyList.hpp>
#include <bindings/python/collections/PySetFamily.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk::python
{

    namespace
    {
        using Set = PyToolkit::Set;
        using SetIterator = object_model::SetIterator<PyToolkit>;

        Set &coreOf(PyObject *object) { return setOf<Set>(object); }

        swine_ptr<Fixture> currentFixture() { return PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture(); }

        shared_py_object boolean(bool value) { return shared_py_object(PyBool_FromLong(value)); }

        // A Set, or a plain set or frozenset (a subtype too): what the operators and comparisons
        // take.
        bool isSetOperand(PyObject *object) { return SetObject_Check(object) || PyAnySet_Check(object); }

        // Whether the operand holds the item: a Set by its hashes, anything else by the
        // interpreter's containment test; -1 with the error it raised.
        int containedIn(PyObject *operand, PyObject *item)
        {
            if (SetObject_Check(operand)) {
                return holds(coreOf(operand), item);
            }
            return PySequence_Contains(operand, item);
        }

        // The length of an operand: the stored count of a Set, else len(); -1 with its error.
        Py_ssize_t lengthOf(PyObject *operand)
        {
            if (SetObject_Check(operand)) {
                return static_cast<Py_ssize_t>(coreOf(operand).size());
            }
            return PyObject_Size(operand);
        }

        // Appends to made each item of the source set (its object) that keep(item) passes (1);
        // false with the Python error pending when keep or a hash fails (-1).
        template <typename Keep> bool appendKept(FixtureLock &lock, Set &made, PyObject *source, Keep &&keep)
        {
            const swine_ptr<Fixture> fixture = made.getFixture();
            return forEachItem<Set>(source, [&](PyObject *item) {
                const int kept = keep(item);
                std::uint64_t hash = 0;
                if (kept < 0 || (kept == 1 && !storageHash(fixture, item, hash))) {
                    return false;
                }
                if (kept == 1) {
                    made.append(lock, hash, item);
                }
                return true;
            });
        }

        // The source of each pass of a call over several operands: the set itself, then the set
        // the pass before made. A set made for a pass leaves the language cache when the next
        // pass replaces it, or when the call fails, so that it goes with what it holds once the
        // call lets it go; the last one, the result, stays.
        class PassSource
        {
        public:
            explicit PassSource(PyObject *self) : m_self(self), m_set(shared_py_object::fromBorrowed(self)) {}
            ~PassSource()
            {
                try {
                    uncache();
                } catch (...) {
                    // a set whose prefix went has no cache entry left
                }
            }
            PassSource(const PassSource &) = delete;
            PassSource &operator=(const PassSource &) = delete;

            PyObject *get() const noexcept { return m_set.get(); }
            void replace(shared_py_object made)
            {
                uncache();
                m_set = std::move(made);
            }
            shared_py_object takeResult() { return std::exchange(m_set, shared_py_object()); }

        private:
            void uncache()
            {
                if (m_set && m_set.get() != m_self) {
                    const Set &made = coreOf(m_set.get());
                    made.getFixture()->getLangCacheView().erase(made.getAddress());
                }
            }

            PyObject *const m_self;
            shared_py_object m_set;
        };

        shared_py_object trySetObject_pop(PyObject *self)
        {
            shared_py_object item =
                mutateSequence<SetRecord>(self, [](FixtureLock &lock, Set &set) { return set.pop(lock); });
            if (!item) {
                PyErr_SetString(PyExc_KeyError, "Cannot pop from empty set");
            }
            return item;
        }

        // change(lock, set, iterator) of the set under its mutation, with an iterator over the
        // operand; the set itself, or null when the operand is refused or the change is false.
        template <typename Change> shared_py_object changeByOperand(PyObject *self, PyObject *other, Change &&change)
        {
            const shared_py_object iterator = iterateOperand(other);
            if (!iterator) {
                return {};
            }
            const bool done = mutateSequence<SetRecord>(
                self, [&](FixtureLock &lock, Set &set) { return change(lock, set, iterator.get()); });
            return done ? shared_py_object::fromBorrowed(self) : shared_py_object();
        }

        // update(x) and s |= x: every item of any iterable added; the set itself.
        shared_py_object trySetObject_update(PyObject *self, PyObject *other)
        {
            return changeByOperand(self, other, appendEach<Set>);
        }

        // s &= x: the items that x does not hold are found first, so a containment test that
        // raises leaves the set as it was; then they go.
        shared_py_object trySetObject_intersection_in_place(PyObject *self, PyObject *other)
        {
            const swine_ptr<Fixture> fixture = coreOf(self).getFixture();
            std::vector<std::pair<std::uint64_t, shared_py_object>> gone;
            const bool walked = forEachItem<Set>(self, [&](PyObject *item) {
                const int found = containedIn(other, item);
                std::uint64_t hash = 0;
                if (found < 0 || (found == 0 && !storageHash(fixture, item, hash))) {
                    return false;
                }
                if (found == 0) {
                    gone.emplace_back(hash, shared_py_object::fromBorrowed(item));
                }
                return true;
            });
            if (!walked) {
                return {};
            }
            mutateSequence<SetRecord>(self, [&](FixtureLock &lock, Set &set) {
                for (const auto &[hash, item] : gone) {
                    set.remove(lock, hash, item.get());
                }
            });
            return shared_py_object::fromBorrowed(self);
        }

        // s -= x: every item of x that the set holds goes.
        shared_py_object trySetObject_difference_in_place(PyObject *self, PyObject *other)
        {
            return changeByOperand(self, other, [](FixtureLock &lock, Set &set, PyObject *iterator) {
                const swine_ptr<Fixture> fixture = set.getFixture();
                while (const shared_py_object item{PyIter_Next(iterator)}) {
                    std::uint64_t hash = 0;
                    shared_py_object key;
                    if (lookupHash(fixture, item.get(), hash, key)) {
                        set.remove(lock, hash, key.get());
                    } else if (PyErr_Occurred()) {
                        return false;
                    }
                }
                return !PyErr_Occurred();
            });
        }

        // s ^= x: each item of x is queued for removal when the set holds it, else for adding;
        // the removals go first, then the additions, in the order x gave them.
        shared_py_object trySetObject_symmetric_difference_in_place(PyObject *self, PyObject *other)
        {
            return changeByOperand(self, other, [](FixtureLock &lock, Set &set, PyObject *iterator) {
                const swine_ptr<Fixture> fixture = set.getFixture();
                std::vector<std::pair<std::uint64_t, shared_py_object>> removals;
                std::vector<std::pair<std::uint64_t, shared_py_object>> additions;
                while (shared_py_object item{PyIter_Next(iterator)}) {
                    std::uint64_t hash = 0;
                    if (!storageHash(fixture, item.get(), hash)) {
                        return false;
                    }
                    auto &queue = set.hasItem(hash, item.get()) ? removals : additions;
                    queue.emplace_back(hash, std::move(item));
                }
                if (PyErr_Occurred()) {
                    return false;
                }
                for (const auto &[hash, item] : removals) {
                    set.remove(lock, hash, item.get());
                }
                for (const auto &[hash, item] : additions) {
                    set.append(lock, hash, item.get());
                }
                return true;
            });
        }

        // union(*others): a copy in the set's prefix with the items of every operand added, a
        // Set's of the same prefix under its stored hashes (a memo type's hash is its class in
        // the prefix, so the items of another prefix's Set are hashed again).
        shared_py_object trySetObject_union(PyObject *self, PyObject *const *others, Py_ssize_t count)
        {
            const Set &source = coreOf(self);
            return newSetIn<Set>(source.getFixture(), [&](FixtureLock &lock, Set &made) {
                made.insert(source);
                for (Py_ssize_t i = 0; i < count; ++i) {
                    if (SetObject_Check(others[i]) && *coreOf(others[i]).getFixture() == *made.getFixture()) {
                        made.insert(coreOf(others[i]));
                        continue;
                    }
                    const shared_py_object iterator = iterateOperand(others[i]);
                    if (!iterator || !appendEach(lock, made, iterator.get())) {
                        return false;
                    }
                }
                return true;
            });
        }

        // One new set of the current prefix per operand, filled by pass(lock, made, source,
        // operand) from the one before (the set itself first); the last one, or a copy of the set
        // without operands.
        template <typename Pass>
        shared_py_object passEachOperand(PyObject *self, PyObject *const *others, Py_ssize_t count, Pass &&pass)
        {
            if (count == 0) {
                return trySetObject_copyInternal<Set>(self);
            }
            // a read-only prefix of the set refuses, wherever the result would live
            const FixtureLock lock(coreOf(self).getFixture());
            PassSource source(self);
            for (Py_ssize_t i = 0; i < count; ++i) {
                shared_py_object made = newSetIn<Set>(currentFixture(), [&](FixtureLock &made_lock, Set &made_set) {
                    return pass(made_lock, made_set, source.get(), others[i]);
                });
                if (!made) {
                    return {};
                }
                source.replace(std::move(made));
            }
            return source.takeResult();
        }

        // intersection(*others): each pass holds the items of the one before that the operand
        // holds.
        shared_py_object trySetObject_intersection_func(PyObject *self, PyObject *const *others, Py_ssize_t count)
        {
            return passEachOperand(self, others, count,
                                   [](FixtureLock &lock, Set &made, PyObject *source, PyObject *other) {
                                       return iterateOperand(other) &&
                                              appendKept(lock, made, source,
                                                         [other](PyObject *item) { return containedIn(other, item); });
                                   });
        }

        // difference(*others) and symmetric_difference(other): each pass holds the items of the
        // one before that the operand lacks, and in the symmetric form then the operand's items
        // that it lacks.
        shared_py_object trySetObject_differenceInternal(PyObject *self, PyObject *const *others, Py_ssize_t count,
                                                         bool symmetric)
        {
            return passEachOperand(self, others, count, [symmetric](FixtureLock &lock, Set &made, PyObject *source,
                                                                     PyObject *other) {
                const auto lacks = [](PyObject *container, PyObject *item) {
                    const int found = containedIn(container, item);
                    return found < 0 ? found : 1 - found;
                };
                if (!appendKept(lock, made, source, [&](PyObject *item) { return lacks(other, item); })) {
                    return false;
                }
                if (!symmetric) {
                    return true;
                }
                const shared_py_object iterator(PyObject_GetIter(other));
                if (!iterator) {
                    PyErr_Clear();
                    THROWF(InputException) << c_not_iterable;
                }
                const swine_ptr<Fixture> fixture = made.getFixture();
                while (const shared_py_object item{PyIter_Next(iterator.get())}) {
                    const int kept = lacks(source, item.get());
                    std::uint64_t hash = 0;
                    if (kept < 0 || (kept == 1 && !storageHash(fixture, item.get(), hash))) {
                        return false;
                    }
                    if (kept == 1) {
                        made.append(lock, hash, item.get());
                    }
                }
                return !PyErr_Occurred();
            });
        }

        // isdisjoint(other): two Sets by one walk of their hash indexes; any other operand,
        // which must have a length, item by item.
        shared_py_object trySetObject_isdisjoint(PyObject *self, PyObject *other)
        {
            const Set &set = coreOf(self);
            if (SetObject_Check(other)) {
                const Set &theirs = coreOf(other);
                return boolean(set.size() == 0 || theirs.size() == 0 || set.isDisjoint(theirs));
            }
            const Py_ssize_t length = PyObject_Size(other);
            if (length < 0) {
                return {};
            }
            if (set.size() == 0 || length == 0) {
                return boolean(true);
            }
            const shared_py_object iterator = iterateOperand(other);
            if (!iterator) {
                return {};
            }
            while (const shared_py_object item{PyIter_Next(iterator.get())}) {
                const int found = holds(set, item.get());
                if (found != 0) {
                    return found < 0 ? shared_py_object() : boolean(false);
                }
            }
            return PyErr_Occurred() ? shared_py_object() : boolean(true);
        }

        // 1 when every item of the set is in other, 0 when not, -1 with the error of a test.
        int isSubset(PyObject *self, PyObject *other)
        {
            int result = 1;
            forEachItem<Set>(self, [&](PyObject *item) {
                result = containedIn(other, item);
                return result == 1;
            });
            return result;
        }

        // 1 when the set holds every item of other, 0 when not, -1 with the error raised (the
        // interpreter's TypeError for an operand that is not iterable).
        int isSuperset(PyObject *self, PyObject *other)
        {
            const shared_py_object iterator(PyObject_GetIter(other));
            if (!iterator) {
                return -1;
            }
            const Set &set = coreOf(self);
            while (const shared_py_object item{PyIter_Next(iterator.get())}) {
                const int found = holds(set, item.get());
                if (found != 1) {
                    return found;
                }
            }
            return PyErr_Occurred() ? -1 : 1;
        }

        shared_py_object asResult(int answer) { return answer < 0 ? shared_py_object() : boolean(answer == 1); }

        shared_py_object trySetObject_rq(PyObject *self, PyObject *other, int op)
        {
            const Set &set = coreOf(self);
            if (!isSetOperand(other)) {
                if (op == Py_EQ || op == Py_NE) {
                    return boolean(op == Py_NE);
                }
                return shared_py_object::fromBorrowed(Py_NotImplemented);
            }
            const Py_ssize_t theirs = lengthOf(other);
            if (theirs < 0) {
                return {};
            }
            const bool same_length = static_cast<Py_ssize_t>(set.size()) == theirs;
            switch (op) {
            case Py_LT: return same_length ? boolean(false) : asResult(isSubset(self, other));
            case Py_LE: return asResult(isSubset(self, other));
            case Py_GT: return same_length ? boolean(false) : asResult(isSuperset(self, other));
            case Py_GE: return asResult(isSuperset(self, other));
            default: {
                // of one length, equal when the set holds every item of the other
                const int equal = same_length ? isSuperset(self, other) : 0;
                return equal < 0 ? shared_py_object() : boolean((equal == 1) == (op == Py_EQ));
            }
            }
        }

        enum class SetOp
        {
            UNION,
            INTERSECTION,
            DIFFERENCE,
            SYMMETRIC_DIFFERENCE
        };

        // The method form of the operator with one other operand.
        shared_py_object applyOp(SetOp op, PyObject *self, PyObject *other)
        {
            switch (op) {
            case SetOp::UNION: return trySetObject_union(self, &other, 1);
            case SetOp::INTERSECTION: return trySetObject_intersection_func(self, &other, 1);
            case SetOp::DIFFERENCE: return trySetObject_differenceInternal(self, &other, 1, false);
            default: return trySetObject_differenceInternal(self, &other, 1, true);
            }
        }

        // plain op Set: a plain set.
        shared_py_object trySetObject_reflectedBinary(PyObject *plain, PyObject *self, SetOp op)
        {
            const Set &set = coreOf(self);
            if (op == SetOp::INTERSECTION) {
                shared_py_object result(PySet_New(nullptr));
                const shared_py_object iterator(result ? PyObject_GetIter(plain) : nullptr);
                if (!iterator) {
                    return {};
                }
                while (const shared_py_object item{PyIter_Next(iterator.get())}) {
                    const int found = holds(set, item.get());
                    if (found < 0 || (found == 1 && PySet_Add(result.get(), item.get()) < 0)) {
                        return {};
                    }
                }
                return PyErr_Occurred() ? shared_py_object() : result;
            }
            shared_py_object result(PySet_New(plain));
            if (!result) {
                return {};
            }
            const bool done = forEachItem<Set>(self, [&](PyObject *item) {
                if (op == SetOp::UNION) {
                    return PySet_Add(result.get(), item) == 0;
                }
                const int discarded = PySet_Discard(result.get(), item);
                if (discarded == 0 && op == SetOp::SYMMETRIC_DIFFERENCE) {
                    return PySet_Add(result.get(), item) == 0;
                }
                return discarded >= 0;
            });
            return done ? result : shared_py_object();
        }

        // a op b: the method form for a Set on the left and a set operand on the right (it makes
        // a set, so it takes the mutation scope), the reflected one for a plain set on the left.
        template <SetOp Op> PyObject *PyAPI_SetObject_binary(PyObject *left, PyObject *right)
        {
            if (SetObject_Check(left) && isSetOperand(right)) {
                return detail::runMutating([=] { return applyOp(Op, left, right); });
            }
            if (SetObject_Check(right) && PyAnySet_Check(left)) {
                return runLocked([=] { return trySetObject_reflectedBinary(left, right, Op); });
            }
            Py_RETURN_NOTIMPLEMENTED;
        }

        template <shared_py_object (*Body)(PyObject *, PyObject *)>
        PyObject *PyAPI_SetObject_inPlace(PyObject *self, PyObject *other)
        {
            return detail::runMutating([=] { return Body(self, other); });
        }

        PyObject *PyAPI_SetObject_rq(PyObject *self, PyObject *other, int op)
        {
            return runLocked([=] { return trySetObject_rq(self, other, op); });
        }

        // The methods of one argument, its count tested first.
        template <const char *Error, shared_py_object (*Body)(PyObject *, PyObject *)>
        PyObject *PyAPI_SetObject_ofOne(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            if (!detail::checkArgCount(count, 1, Error)) {
                return nullptr;
            }
            return runLocked([=] { return Body(self, args[0]); });
        }

        constexpr char ISDISJOINT_ERROR[] = "isdisjoint() takes exactly one argument";
        constexpr char ISSUBSET_ERROR[] = "issubset() takes exactly one argument";
        constexpr char ISSUPERSET_ERROR[] = "issuperset() takes exactly one argument";

        shared_py_object trySetObject_issubsetInternal(PyObject *self, PyObject *other)
        {
            return asResult(isSubset(self, other));
        }

        shared_py_object trySetObject_issupersetInternal(PyObject *self, PyObject *other)
        {
            return asResult(isSuperset(self, other));
        }

        PyObject *PyAPI_SetObject_union(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            return detail::runMutating([=] { return trySetObject_union(self, args, count); });
        }

        PyObject *PyAPI_SetObject_intersection(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            return detail::runMutating([=] { return trySetObject_intersection_func(self, args, count); });
        }

        PyObject *PyAPI_SetObject_difference(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            return detail::runMutating([=] { return trySetObject_differenceInternal(self, args, count, false); });
        }

        PyObject *PyAPI_SetObject_symmetric_difference(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            if (!detail::checkArgCount(count, 1, "symmetric_difference() takes exacly 1 argument")) {
                return nullptr;
            }
            return detail::runMutating([=] { return trySetObject_differenceInternal(self, args, count, true); });
        }

        PyObject *PyAPI_SetObject_pop(PyObject *self, PyObject *const *, Py_ssize_t)
        {
            return detail::runMutating([=] { return trySetObject_pop(self); });
        }

        PyObject *PyAPI_SetObject_update(PyObject *self, PyObject *other)
        {
            return detail::runMutating([=] { return trySetObject_update(self, other); });
        }

        PyMethodDef SetObject_methods[] = {
            {"add", methodOf(PyAPI_SetObject_add<Set>), METH_FASTCALL, "Add an item to the set."},
            {"isdisjoint", methodOf(PyAPI_SetObject_ofOne<ISDISJOINT_ERROR, trySetObject_isdisjoint>), METH_FASTCALL,
             "Return True if the set has no elements in common with other."},
            {"issubset", methodOf(PyAPI_SetObject_ofOne<ISSUBSET_ERROR, trySetObject_issubsetInternal>),
             METH_FASTCALL, "Test whether every element in the set is in other."},
            {"issuperset", methodOf(PyAPI_SetObject_ofOne<ISSUPERSET_ERROR, trySetObject_issupersetInternal>),
             METH_FASTCALL, "Test whether every element of other is in set."},
            {"copy", methodOf(PyAPI_SetObject_copy<Set>), METH_NOARGS, "Returns copy of set."},
            {"union", methodOf(PyAPI_SetObject_union), METH_FASTCALL, "Returns union of sets"},
            {"intersection", methodOf(PyAPI_SetObject_intersection), METH_FASTCALL, "Returns difference of sets"},
            {"difference", methodOf(PyAPI_SetObject_difference), METH_FASTCALL, "Returns difference of sets"},
            {"symmetric_difference", methodOf(PyAPI_SetObject_symmetric_difference), METH_FASTCALL,
             "Returns difference of sets"},
            {"remove", methodOf(PyAPI_SetObject_remove<Set, true>), METH_FASTCALL,
             "Remove an item to the set. Throws when item not found."},
            {"discard", methodOf(PyAPI_SetObject_remove<Set, false>), METH_FASTCALL, "Discar an item to the set."},
            {"pop", methodOf(PyAPI_SetObject_pop), METH_FASTCALL, "Pop an element from set."},
            {"clear", methodOf(PyAPI_SetObject_clear<Set>), METH_FASTCALL, "Clear all items from set."},
            {"update", methodOf(PyAPI_SetObject_update), METH_O, "Update set, adding elements from all others."},
            {nullptr, nullptr, 0, nullptr},
        };

        PySequenceMethods SetObject_as_sequence{};

        PyNumberMethods SetObject_as_number = [] {
            PyNumberMethods methods{};
            methods.nb_or = PyAPI_SetObject_binary<SetOp::UNION>;
            methods.nb_and = PyAPI_SetObject_binary<SetOp::INTERSECTION>;
            methods.nb_subtract = PyAPI_SetObject_binary<SetOp::DIFFERENCE>;
            methods.nb_xor = PyAPI_SetObject_binary<SetOp::SYMMETRIC_DIFFERENCE>;
            methods.nb_inplace_or = PyAPI_SetObject_update;
            methods.nb_inplace_and = PyAPI_SetObject_inPlace<trySetObject_intersection_in_place>;
            methods.nb_inplace_subtract = PyAPI_SetObject_inPlace<trySetObject_difference_in_place>;
            methods.nb_inplace_xor = PyAPI_SetObject_inPlace<trySetObject_symmetric_difference_in_place>;
            return methods;
        }();
    }

    bool SetObject_Check(PyObject *object) noexcept { return Py_TYPE(object) == &SetObjectType; }

    void setSetSlots(PyTypeObject &type) noexcept
    {
        setSharedSetSlots<Set>(type, SetObject_as_sequence);
        type.tp_as_number = &SetObject_as_number;
        type.tp_richcompare = PyAPI_SetObject_rq;
        type.tp_methods = SetObject_methods;
    }

    void setSetIteratorSlots(PyTypeObject &type) noexcept { setIteratorSlots<SetIterator>(type); }

    PyObject *PyAPI_makeSet(PyObject *, PyObject *const *args, Py_ssize_t count)
    {
        return PyAPI_makeSetOf<Set>(args, count);
    }

    shared_py_object tryMake_HVKSet(const swine_ptr<Fixture> &fixture, PyObject *const *args, Py_ssize_t count,
                                    AccessFlags)
    {
        return tryMakeSetIn<Set>(fixture, args, count);
    }

    shared_py_object PyToolkit::tryMake_HVKSet(const swine_ptr<Fixture> &fixture, PyObject *object,
                                               AccessFlags access)
    {
        return python::tryMake_HVKSet(fixture, &object, 1, access);
    }

    shared_py_object tryLoadSet(PyObject *set, PyObject *kwargs, LoadPath &path)
    {
        const shared_py_object iterator = iterateOperand(set);
        // the items as they are now: a __load__ may change the set
        const shared_py_object items(iterator ? PySequence_List(iterator.get()) : nullptr);
        return items ? tryLoadPyList(items.get(), kwargs, path) : items;
    }

}
