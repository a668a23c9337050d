/*
 * Applies the predicate held in a context variable to fetches and queries. Both entry points take
 * the same path: the class's access-control flag, the filter state of the prefix, the predicate,
 * and the query the prefix's PredicateFactory makes of it. The fetch then tests one address
 * against that query, while the other hands the query on to be combined with the caller's own.
 * Refusals are exceptions, so a normal return means that the caller may go on.
 */
#include <bindings/python/DataFilter.hpp>

#include <string>

#include <bindings/python/PermissionException.hpp>
#include <bindings/python/PyDataStates.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/PredicateFactory.hpp>
#include <object_model/tags/TagIndex.hpp>

namespace hvk::python
{

    namespace
    {
        // The predicate the task or thread set (empty for unset or None). InputException
        // "Unable to get data filter predicate: " + the Python error when it cannot be read.
        shared_py_object readPredicate(const PyDataFilterState &state)
        {
            PyObject *raw = nullptr;
            // A variable with neither value nor default is no error: the call succeeds and raw
            // stays null. Only a negative result has a Python error behind it.
            if (PyContextVar_Get(state.getContextVar(), nullptr, &raw) < 0) {
                THROWF(InputException) << "Unable to get data filter predicate: " << PyToolkit::getLastError();
            }
            // PyContextVar_Get hands out a new reference, which value now owns.
            shared_py_object value(raw);
            if (value.get() == Py_None) {
                value.reset();
            }
            // Outside debug mode this throws, so an empty result reaches the callers in debug mode
            // only.
            if (!value && !state.isDebug()) {
                throw PermissionException("data filter predicate is not set");
            }
            return value;
        }

        std::shared_ptr<object_model::ObjectIterable> queryOf(Fixture &fixture, PyObject *predicate)
        {
            return fixture.getResourceManager().select<object_model::PredicateFactory>().get(predicate);
        }
    }

    void authorizeDataFilterFetch(const swine_ptr<Fixture> &fixture, const object_model::Class &cls,
                                  UniqueAddress address)
    {
        if (!cls.isAccessControl()) {
            return;
        }
        const PyDataFilterState *state = PyDataFilterState::of(*fixture);
        if (!state) {
            // fails closed: a filter of another prefix says nothing about this one
            throw PermissionException("data filter must be initialized before fetching an access-controlled type");
        }
        const shared_py_object predicate = readPredicate(*state);
        if (!predicate) {
            return;
        }
        // The query comes from the factory of the same prefix whose TagIndex is asked below.
        const std::shared_ptr<object_model::ObjectIterable> query = queryOf(*fixture, predicate.get());
        if (!fixture->getResourceManager().select<object_model::TagIndex>().contains(address, *query)) {
            throw PermissionException("data filter predicate does not include referenced object");
        }
    }

    void appendDataFilterPredicate(const swine_ptr<Fixture> &fixture, const std::shared_ptr<object_model::Class> &cls,
                                   object_model::ObjectIterable::PredicateList &predicates)
    {
        const bool access_control = cls && cls->isAccessControl();
        // Three cases: a class without access control ends here; an access-controlled class and a
        // query without a class go on.
        if (cls && !access_control) {
            return;
        }
        const PyDataFilterState *state = PyDataFilterState::of(*fixture);
        if (!state) {
            // fails closed: a filter of another prefix says nothing about this one
            if (access_control) {
                throw PermissionException("data filter must be initialized before querying an access-controlled type");
            }
            // Only a query without a class gets here, and it stays unfiltered on a prefix that has
            // no filter state.
            return;
        }
        if (const shared_py_object predicate = readPredicate(*state)) {
            predicates.push_back(queryOf(*fixture, predicate.get()));
        }
    }

}
