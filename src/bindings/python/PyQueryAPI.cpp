/*
 * Builds object queries from Python arguments and hands them back as iterables. The find and
 * predicate functions differ only in the flags they give findIn, which resolves the arguments,
 * refreshes the fixture, gathers data-filter predicates, asks the tag index and wraps the result.
 * The filter function starts from an existing iterable and adds a Python callable to it. The work
 * runs inside runLocked, while argument errors found before it are returned as plain Python
 * errors.
 */
#include <bindings/python/PyQueryAPI.hpp>

#include <memory>
#include <utility>
#include <vector>

#include <bindings/python/DataFilter.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/StringArgument.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/types/PyObjectIterable.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/tags/FindParams.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    using object_model::ObjectIterable;

    // The order is fixed by the data: the fixture comes out of the arguments, the data filters
    // need the fixture and the type, and the iterable takes over the finished query and its
    // observers.
    shared_py_object findIn(Snapshot &snapshot, PyObject *const *args, std::size_t count, PyObject *context,
                            const char *prefix_name, bool skip_data_filter, bool predicate_only)
    {
        std::vector<shared_py_object> tags;
        std::shared_ptr<object_model::Class> type;
        PyTypeObject *lang_type = nullptr;
        bool no_result = false;
        // Besides returning the fixture, this call fills tags, type, lang_type and no_result,
        // which the steps below depend on.
        const swine_ptr<Fixture> fixture =
            object_model::getFindParams(snapshot, args, count, tags, type, lang_type, no_result, prefix_name);
        // Done before the filter step and the index lookup, so that both work on the refreshed
        // fixture.
        fixture->refreshIfUpdated();
        ObjectIterable::PredicateList predicates;
        if (!skip_data_filter) {
            appendDataFilterPredicate(fixture, type, predicates);
        }
        // The index takes plain pointers. They are borrowed from tags, which must stay alive and
        // unchanged until find returns.
        std::vector<PyObject *> tag_args;
        tag_args.reserve(tags.size());
        for (const shared_py_object &tag : tags) {
            tag_args.push_back(tag.get());
        }
        ObjectIterable::ObserverList observers;
        // A set no_result does not end the function early: it is passed to the index, and the
        // caller still gets an iterable to work with.
        auto query = fixture->getResourceManager().select<object_model::TagIndex>().find(
            tag_args.data(), tag_args.size(), type.get(), observers, no_result);
        auto iterable = std::make_shared<ObjectIterable>(fixture, std::move(query), type, lang_type,
                                                         std::move(observers), ObjectIterable::FilterList(),
                                                         predicate_only);
        // An empty list is not attached, whether the step was skipped or simply had no predicate
        // to add.
        if (!predicates.empty()) {
            iterable->addDataFilterPredicates(std::move(predicates));
        }
        if (context) {
            iterable->attachContext(context);
        }
        return makeObjectIterable(std::move(iterable));
    }

    namespace
    {
        // find and predicate: the positional arguments are the query's, "prefix" names its prefix.
        PyObject *findQuery(const char *name, PyObject *args, PyObject *kwargs, bool predicate_only)
        {
            const char *prefix_name = nullptr;
            if (kwargs) {
                // The lookup gives a borrowed reference, or null when the keyword is absent;
                // prefix_name then stays null and findIn is left to choose the prefix.
                if (PyObject *prefix = PyDict_GetItemString(kwargs, "prefix")) {
                    prefix_name = parseStringLikeArgument(prefix, name, "prefix");
                    // The parser has refused the argument, so the call ends before the API lock is
                    // taken.
                    if (!prefix_name) {
                        return nullptr;
                    }
                }
            }
            // args is the tuple of positional arguments, so its item array is used directly
            // without a copy. predicate_only is passed twice on purpose: find gives false, false
            // and runs the data-filter step, while predicate gives true, true and skips it.
            return runLocked([=] {
                return findIn(PyToolkit::m_py_workspace.getWorkspace(), PySequence_Fast_ITEMS(args),
                              static_cast<std::size_t>(PyTuple_GET_SIZE(args)), nullptr, prefix_name, predicate_only,
                              predicate_only);
            });
        }
    }

    PyObject *PyAPI_find(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return findQuery("find", args, kwargs, false);
    }

    PyObject *PyAPI_predicate(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return findQuery("predicate", args, kwargs, true);
    }

    PyObject *PyAPI_filter(PyObject *, PyObject *args, PyObject *kwargs)
    {
        // Empty names make both parameters positional-only, so filter(callable=f, query=q) is
        // refused with a TypeError. The parsed pointers are borrowed from the arguments.
        static const char *const keywords[] = {"", "", nullptr};
        PyObject *callable = nullptr;
        PyObject *query = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:filter", const_cast<char **>(keywords), &callable,
                                         &query)) {
            return nullptr;
        }
        return runLocked([callable, query] {
            if (!PyCallable_Check(callable)) {
                THROWF(InputException) << "Invalid filter object";
            }
            if (!PyObjectIterable_Check(query)) {
                THROWF(InputException) << "Invalid query object";
            }
            // The iterable can outlive this call, so the filter owns a reference to the callable
            // instead of relying on the borrowed one.
            const ObjectIterable::FilterT accepts = [held = shared_py_object::fromBorrowed(callable)](PyObject *object) {
                const shared_py_object verdict(PyObject_CallOneArg(held.get(), object));
                if (!verdict) {
                    THROWF(InputException) << PyToolkit::getLastError();
                }
                // The verdict need not be a bool, as Python's truth rules decide: 5 accepts the
                // object, while None or an empty list rejects it. An exception, from the call or
                // from the truth test, becomes an InputException carrying its text.
                const int truth = PyObject_IsTrue(verdict.get());
                if (truth < 0) {
                    THROWF(InputException) << PyToolkit::getLastError();
                }
                return truth == 1;
            };
            // The filter list holds just the new callable; the rest of the query comes from the
            // iterable passed in.
            return makeObjectIterable(
                std::make_shared<ObjectIterable>(*tryGetObjectIterable(query), ObjectIterable::FilterList{accepts}));
        });
    }

}
