/*
 * Exposes a query to Python as an object that can be looped over, counted, tested for truth,
 * indexed by a tuple of positions and sliced. Each of these uses first refuses predicate-only
 * queries and then has ensureDataFilterPredicates attach the data filters, before results are
 * read; compare and signature work on the query itself and skip both steps. Slicing wraps a new
 * query, while iterating makes a separate pass object that is also given to the prefix's pool
 * where there is one.
 */
#include <bindings/python/types/PyObjectIterable.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <bindings/python/DataFilter.hpp>
#include <bindings/python/PermissionException.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/types/PyObjectIterator.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/utils/base32.hpp>
#include <object_model/tags/ObjectIterator.hpp>
#include <object_model/tags/ObjectIteratorPool.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    namespace
    {
        using object_model::ObjectIterable;
        using object_model::SliceDef;

        // The cast is unchecked: Python calls the slots with a self of this type, and other
        // objects must pass PyObjectIterable_Check first, as in compareQueries.
        ObjectIterable &queryOf(PyObject *self) { return reinterpret_cast<ObjectIterableObject *>(self)->modifyExt(); }

        // A predicate-only query serves data filters only.
        void refusePredicateOnly(const ObjectIterable &iterable, const char *message)
        {
            if (iterable.isPredicateOnly()) {
                throw PermissionException(message);
            }
        }

        // The query ready for a use that reads its results.
        ObjectIterable &usableQuery(PyObject *self, const char *predicate_refusal)
        {
            ObjectIterable &iterable = queryOf(self);
            refusePredicateOnly(iterable, predicate_refusal);
            ensureDataFilterPredicates(iterable);
            return iterable;
        }

        PyObject *iterQuery(PyObject *self)
        {
            return runLocked([self] {
                ObjectIterable &iterable = queryOf(self);
                refusePredicateOnly(iterable, "predicate queries cannot be iterated directly");
                const swine_ptr<Fixture> fixture = iterable.getFixture();
                ensureDataFilterPredicates(iterable);
                std::shared_ptr<object_model::ObjectIterator> pass = iterable.iter();
                shared_py_object result = makeObjectIterator(pass);
                // The pool gets the same pass that the Python iterator was made from, and only
                // once that object exists, so a failed allocation leaves no entry behind. A
                // fixture without a pool is accepted.
                if (auto *pool = fixture->getResourceManager().trySelect<object_model::ObjectIteratorPool>()) {
                    pool->add(pass);
                }
                return result;
            });
        }

        Py_ssize_t queryLength(PyObject *self)
        {
            return runLocked<-1>([self] {
                ObjectIterable &iterable = queryOf(self);
                refusePredicateOnly(iterable, "predicate queries cannot be counted directly");
                const swine_ptr<Fixture> fixture = iterable.getFixture();
                ensureDataFilterPredicates(iterable);
                return static_cast<Py_ssize_t>(iterable.getSize());
            });
        }

        int queryIsTrue(PyObject *self)
        {
            return runLocked<-1>([self] {
                const ObjectIterable &iterable =
                    usableQuery(self, "predicate queries cannot be tested for truth directly");
                // Python prefers nb_bool to the length for truth tests, so a plain if on a query
                // asks empty() and does not call getSize().
                return iterable.empty() ? 0 : 1;
            });
        }

        // The results at the tuple's positions, in the tuple's order.
        shared_py_object itemsAt(const ObjectIterable &iterable, PyObject *key)
        {
            const Py_ssize_t size = PyTuple_GET_SIZE(key);
            std::vector<std::uint64_t> indices;
            indices.reserve(static_cast<std::size_t>(size));
            for (Py_ssize_t i = 0; i < size; ++i) {
                PyObject *item = PyTuple_GET_ITEM(key, i);
                if (!PyLong_Check(item)) {
                    THROWF(InputException) << "Expected integer indexes in the tuple";
                }
                // positions are unsigned: a negative one lies past every end
                indices.push_back(PyLong_AsUnsignedLongLongMask(item));
            }
            // Made only after every index has been checked. A null result carries Python's own
            // error back to the caller.
            shared_py_object result(PyTuple_New(size));
            if (!result) {
                return result;
            }
            // PyTuple_SET_ITEM takes over the reference, hence release(). The slot comes from i,
            // not from the order of the calls: for the key (7, 2), slot 0 receives the result at
            // position 7 and slot 1 the one at position 2.
            object_model::getItemsByIndices(iterable, indices, [&result](std::uint32_t i, shared_py_object item) {
                PyTuple_SET_ITEM(result.get(), i, item.release());
            });
            return result;
        }

        // The slice's positions over the query, its length counted at most once and only for a
        // negative bound. Start at or past stop keeps nothing.
        SliceDef sliceOf(PyObject *slice, const ObjectIterable &iterable)
        {
            // PySlice_Unpack refuses a zero step with its own error
            PyObject *step_object = reinterpret_cast<PySliceObject *>(slice)->step;
            int overflow = 0;
            // Catches an integer 0 alone: a step too large for long returns -1 with overflow set,
            // and None is no integer, so both pass on to PySlice_Unpack.
            if (PyLong_Check(step_object) && PyLong_AsLongAndOverflow(step_object, &overflow) == 0 && !overflow) {
                THROWF(InputException) << "Slice step cannot be zero";
            }
            Py_ssize_t start = 0;
            Py_ssize_t stop = 0;
            Py_ssize_t step = 0;
            if (PySlice_Unpack(slice, &start, &stop, &step) < 0) {
                // The pending Python error is dropped because the InputException takes its place.
                PyErr_Clear();
                THROWF(InputException) << "Invalid slice object";
            }
            // PySlice_Unpack gives PY_SSIZE_T_MAX for a missing stop with a positive step, and
            // clips larger numbers to it, so such a stop counts as no limit.
            const bool unbounded = stop == PY_SSIZE_T_MAX;
            std::optional<Py_ssize_t> length;
            // Over 10 results, [-3:-1] becomes start 7 and stop 9 with a single getSize() call,
            // and [-20:4] gets start 0, because -20 + 10 = -10 is raised to 0.
            const auto fromEnd = [&](Py_ssize_t &bound) {
                if (bound < 0) {
                    if (!length) {
                        length = static_cast<Py_ssize_t>(iterable.getSize());
                    }
                    bound = std::max<Py_ssize_t>(bound + *length, 0);
                }
            };
            fromEnd(start);
            fromEnd(stop);
            if (step < 0) {
                THROWF(InternalException) << "Reversed order iteration over hvk query results is not supported";
            }
            SliceDef def;
            def.m_start = static_cast<std::uint64_t>(start);
            if (!unbounded) {
                // Keeps m_stop from falling below m_start: [5:2] yields start 5 and stop 5, an
                // empty range. fromEnd has left no negative bound for the unsigned casts to
                // distort.
                def.m_stop = std::max(def.m_start, static_cast<std::uint64_t>(stop));
            }
            // The step is cast to 32 bits; the cap stops 4294967296 from being cut down to 0.
            def.m_step = static_cast<std::uint32_t>(
                std::min<Py_ssize_t>(step, std::numeric_limits<std::uint32_t>::max()));
            return def;
        }

        PyObject *subscriptQuery(PyObject *self, PyObject *key)
        {
            return runLocked([self, key]() -> shared_py_object {
                const ObjectIterable &iterable =
                    usableQuery(self, "predicate queries cannot be indexed or sliced directly");
                // A plain integer has no branch: query[3] ends in the exception below, whereas
                // query[3,] passes a tuple and returns a tuple of one.
                if (PyTuple_Check(key)) {
                    return itemsAt(iterable, key);
                }
                if (PySlice_Check(key)) {
                    const SliceDef slice = sliceOf(key, iterable);
                    // A slice that keeps everything returns the same object with an added
                    // reference. This precedes the isSliced() test, so [:] also works on a query
                    // that is already sliced.
                    if (slice.isDefault()) {
                        return shared_py_object::fromBorrowed(self);
                    }
                    if (iterable.isSliced()) {
                        THROWF(InputException) << "Cannot slice an already sliced iterable (Operation not supported)";
                    }
                    return makeObjectIterable(std::make_shared<ObjectIterable>(iterable, slice));
                }
                THROWF_COLD(InputException, "Invalid subscript type for ObjectIterable: ", Py_TYPE(key)->tp_name);
            });
        }

        PyObject *compareQueries(PyObject *self, PyObject *const *args, Py_ssize_t count)
        {
            return runLocked([=]() -> PyObject * {
                // args is a bare array, so the count has to be checked before args[0] is read.
                if (count != 1) {
                    PyErr_SetString(PyExc_TypeError, "Expected exactly one argument");
                    return nullptr;
                }
                if (!PyObjectIterable_Check(args[0])) {
                    PyErr_SetString(PyExc_TypeError, "Expected an ObjectIterable");
                    return nullptr;
                }
                return PyFloat_FromDouble(queryOf(self).compareTo(queryOf(args[0])));
            });
        }

        PyObject *querySignature(PyObject *self, PyObject *)
        {
            return runLocked([self] {
                const std::vector<std::uint8_t> bytes = queryOf(self).getSignature();
                // Base32 writes one character per 5 bits, so 20 bytes give 32 characters against a
                // buffer of 41; the extra 1 keeps the buffer non-empty for an empty signature.
                std::vector<char> text(bytes.size() * 2 + 1);
                const std::uint64_t length = base32_encode(bytes.data(), bytes.size(), text.data());
                return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(length));
            });
        }

        void deallocQuery(PyObject *self) noexcept { deallocWrapper<ObjectIterableObject, true>(self); }

        // compareQueries takes an argument array and a count, not the PyCFunction signature, so it
        // is cast by way of a plain function pointer. METH_FASTCALL tells Python how to call it,
        // and the two must agree.
        PyMethodDef query_methods[] = {
            {"compare", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compareQueries)), METH_FASTCALL,
             "Compare two iterables"},
            {"signature", querySignature, METH_NOARGS, "Get the signature of the query"},
            {nullptr, nullptr, 0, nullptr},
        };

        PyNumberMethods query_number = [] {
            PyNumberMethods number{};
            number.nb_bool = queryIsTrue;
            return number;
        }();

        // The type refers to this table and query_number by address, so both need static storage.
        // The null entry is item assignment, which Python therefore refuses.
        PyMappingMethods query_mapping = {queryLength, subscriptQuery, nullptr};

        PyTypeObject makeObjectIterableType()
        {
            PyTypeObject type{};
            Py_SET_REFCNT(reinterpret_cast<PyObject *>(&type), 1);
            type.tp_name = "ObjectIterable";
            type.tp_basicsize = sizeof(ObjectIterableObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_doc = "halvek object iterable";
            type.tp_new = PyType_GenericNew;
            type.tp_dealloc = deallocQuery;
            type.tp_iter = iterQuery;
            type.tp_as_number = &query_number;
            type.tp_as_mapping = &query_mapping;
            type.tp_methods = query_methods;
            return type;
        }
    }

    PyTypeObject PyObjectIterableType = makeObjectIterableType();

    shared_py_object makeObjectIterable(std::shared_ptr<ObjectIterable> iterable)
    {
        shared_py_object object = allocateStatic(PyObjectIterableType);
        // a fresh record's zero-filled pointer is an empty one
        reinterpret_cast<ObjectIterableObject *>(object.get())->m_ext = std::move(iterable);
        return object;
    }

    bool PyObjectIterable_Check(PyObject *object) noexcept
    {
        return object && Py_TYPE(object) == &PyObjectIterableType;
    }

    // Hands out the query as it stands, without attaching data filters; the pointer is borrowed
    // from the Python object and must not outlive it.
    const ObjectIterable *tryGetObjectIterable(PyObject *object)
    {
        return PyObjectIterable_Check(object) ? &reinterpret_cast<ObjectIterableObject *>(object)->ext() : nullptr;
    }

    void ensureDataFilterPredicates(ObjectIterable &iterable)
    {
        // Without this test every further length, truth or index use would add the same predicates
        // again.
        if (iterable.hasDataFilterPredicates()) {
            return;
        }
        ObjectIterable::PredicateList predicates;
        appendDataFilterPredicate(iterable.getFixture(), iterable.getType(), predicates);
        if (!predicates.empty()) {
            iterable.addDataFilterPredicates(std::move(predicates));
        }
    }

}
