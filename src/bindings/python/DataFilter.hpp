// The data-filter checks: whether the object of a class at a unique address may be handed out
// (fetch) or counted (exists) under the data filters of its prefix, and which data-filter
// predicates a query over a class gets. A refusal is a PermissionException, which the fetch
// path turns into the missing-object error and a query passes on as PermissionError.
// Both fail closed: an access-controlled class on a fixture without a filter binding of its own
// is refused, whatever other prefixes are bound to. The predicate is read from the binding's
// context variable in the calling thread, so each task or thread sees its own.
// Requires: the API lock and the interpreter's global lock.
#pragma once

#include <memory>

#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    // Returns when the object may be handed out: its class is not access-controlled, or the
    // predicate set holds it, or none is set in debug mode. PermissionException "data filter
    // must be initialized before fetching an access-controlled type", "data filter predicate
    // does not include referenced object", "data filter predicate is not set" (release mode);
    // InputException "Unable to get data filter predicate: " + the Python error.
    void authorizeDataFilterFetch(const swine_ptr<Fixture> &fixture, const object_model::Class &cls,
                                  UniqueAddress address);

    // Appends to predicates what a query over the class (none: every class) on the fixture is
    // ANDed with. A class without access control adds nothing. An access-controlled class on a
    // fixture without a filter state of its own: PermissionException "data filter must be
    // initialized before querying an access-controlled type", whatever other prefixes hold.
    // A fixture with a filter state (asked for an access-controlled class or for none): the
    // query of the predicate set; none in debug mode, PermissionException "data filter
    // predicate is not set" in release mode; InputException as for the fetch.
    void appendDataFilterPredicate(const swine_ptr<Fixture> &fixture, const std::shared_ptr<object_model::Class> &cls,
                                   object_model::ObjectIterable::PredicateList &predicates);

}
