/*
 * Derives a new query from an existing one and wraps it as a Python object. The tag split and the
 * candidate selection start the source query with beginFTQuery, put their own iterator around it,
 * and pass it to a new ObjectIterable together with the observers collected on the way. The
 * snapshot split leaves the combining to the object model and adds the snapshots as context of the
 * result. The helpers refuse bad arguments by throwing InputException inside runLocked, while
 * failures of Python calls leave the Python error set and return an empty object.
 */
#include <bindings/python/PySplitAPI.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <bindings/python/PySnapshot.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/types/PyObjectIterable.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/Prefix.hpp>
#include <object_model/tags/ModificationCandidates.hpp>
#include <object_model/tags/SplitIterable.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    using object_model::ObjectIterable;

    namespace
    {
        // The query an argument must be; InputException "Invalid argument type" for any other object.
        const ObjectIterable &queryOf(PyObject *object)
        {
            // The check has to come first, because the extracted pointer is dereferenced without a
            // test of its own.
            if (!PyObjectIterable_Check(object)) {
                THROWF(InputException) << "Invalid argument type";
            }
            return *tryGetObjectIterable(object);
        }

        // The unsigned 32-bit state number of an int of the scope; None gives nothing.
        std::optional<std::uint32_t> stateOf(PyObject *item)
        {
            if (item == Py_None) {
                return std::nullopt;
            }
            // The conversion returns the largest unsigned long both on failure and for that very
            // number, so only the pending Python error tells them apart. A negative int such as -1
            // fails here; its OverflowError is cleared so that only the InputException reaches the
            // caller.
            const unsigned long state = PyLong_AsUnsignedLong(item);
            if (state == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                THROWF(InputException) << "Invalid argument type";
            }
            return static_cast<std::uint32_t>(state);
        }

        // The scope (from, to or None) of _select_mod_candidates, to filled in from the prefix.
        std::pair<std::uint32_t, std::uint32_t> scopeOf(PyObject *scope, const Fixture &fixture)
        {
            // The order of the tests matters: PyTuple_GET_ITEM checks neither the type nor the
            // bounds, so both must be settled before an item is read.
            if (!PyTuple_Check(scope) || PyTuple_GET_SIZE(scope) != 2 || !PyLong_Check(PyTuple_GET_ITEM(scope, 0)) ||
                !(PyLong_Check(PyTuple_GET_ITEM(scope, 1)) || PyTuple_GET_ITEM(scope, 1) == Py_None)) {
                THROWF(InputException) << "Invalid argument type";
            }
            // The first item is known to be an int by now, so the optional holds a value and can
            // be dereferenced.
            const std::uint32_t from = *stateOf(PyTuple_GET_ITEM(scope, 0));
            // value_or evaluates its argument in any case, so the prefix is asked for its state
            // number even when the scope gives one.
            const std::uint32_t to =
                stateOf(PyTuple_GET_ITEM(scope, 1)).value_or(fixture.getPrefix().getStateNum(true));
            // An empty span is allowed: (5, 5) passes, while (5, 4) raises "Invalid state range: 5
            // - 4". With None as the end, a start beyond the prefix's state is refused the same
            // way.
            if (to < from) {
                THROWF(InputException) << "Invalid state range: " << from << " - " << to;
            }
            return {from, to};
        }
    }

    PyObject *PyAPI_splitBy(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *const keywords[] = {"tags", "query", "exclusive", nullptr};
        PyObject *tags = nullptr;
        PyObject *query = nullptr;
        int exclusive = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|p", const_cast<char **>(keywords), &tags, &query,
                                         &exclusive)) {
            return nullptr;
        }
        return runLocked([=] {
            const ObjectIterable &iterable = queryOf(query);
            const swine_ptr<Fixture> fixture = iterable.getFixture();
            ObjectIterable::ObserverList observers;
            // beginFTQuery fills the observers while the arguments are evaluated; the split's own
            // observer can only join them afterwards. The whole list then moves into the new query
            // along with the iterator.
            auto [split, observer] = fixture->getResourceManager().select<object_model::TagIndex>().splitBy(
                tags, iterable.beginFTQuery(observers, -1), exclusive != 0);
            observers.push_back(std::move(observer));
            return makeObjectIterable(std::make_shared<ObjectIterable>(iterable, std::move(split), std::move(observers),
                                                                       ObjectIterable::FilterList()));
        });
    }

    PyObject *PyAPI_selectModCandidates(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *const keywords[] = {"query", "scope", nullptr};
        return runLocked([args, kwargs] {
            PyObject *query = nullptr;
            PyObject *scope = nullptr;
            // A parse failure has already set the Python error, so the empty object is enough to
            // report it.
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|", const_cast<char **>(keywords), &query, &scope)) {
                return shared_py_object();
            }
            const ObjectIterable &iterable = queryOf(query);
            const swine_ptr<Fixture> fixture = iterable.getFixture();
            // The scope is checked before the source query is started, so a bad one costs no query
            // work.
            const auto [from, to] = scopeOf(scope, *fixture);
            ObjectIterable::ObserverList observers;
            auto candidates = object_model::selectModCandidates(iterable.beginFTQuery(observers, -1),
                                                                fixture->getPrefix().getStorage(), from, to);
            // Unlike in the tag split, the source query is not passed on here, so its type,
            // language type and filters are handed over one by one.
            return makeObjectIterable(std::make_shared<ObjectIterable>(
                fixture, std::move(candidates), iterable.getType(), iterable.getLangType(), std::move(observers),
                iterable.getFilters(), false));
        });
    }

    PyObject *PyAPI_splitBySnapshots(PyObject *, PyObject *const *args, Py_ssize_t count)
    {
        return runLocked([args, count]() -> shared_py_object {
            // Three arguments are the query and two snapshots, the smallest split accepted.
            if (count < 3) {
                PyErr_SetString(PyExc_TypeError, "splitBySnapshots requires at least 3 arguments");
                return {};
            }
            const ObjectIterable &iterable = queryOf(args[0]);
            std::vector<Snapshot *> snapshots;
            snapshots.reserve(static_cast<std::size_t>(count - 1));
            for (Py_ssize_t i = 1; i < count; ++i) {
                if (!PySnapshot_Check(args[i])) {
                    PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                    return {};
                }
                snapshots.push_back(&reinterpret_cast<SnapshotRecord *>(args[i])->modifyExt());
            }
            const std::shared_ptr<object_model::SplitIterable> split =
                object_model::splitBySnapshots(iterable, snapshots);
            // the snapshots' views live as long as the query
            const shared_py_object held(PyTuple_New(count - 1));
            if (!held) {
                return {};
            }
            for (Py_ssize_t i = 1; i < count; ++i) {
                // PyTuple_SET_ITEM takes over the reference it is given, whereas args are only
                // borrowed, hence the new reference. Slots are shifted by one because args[0] is
                // the query: args[1] goes to slot 0.
                PyTuple_SET_ITEM(held.get(), i - 1, Py_NewRef(args[i]));
            }
            split->attachContext(held.get());
            return makeObjectIterable(split);
        });
    }

}
