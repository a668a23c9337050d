// The data-filter checks: whether the object of a class at a unique address may be handed out
// (fetch) or counted (exists) under the data filters of its prefix, and which data-filter
// predicates a query over a class gets. A refusal is a PermissionException, which the fetch
// path turns into the missing-object error and a query passes on as PermissionError.
// No data filter can be set up yet, so every fetched object passes; a query over an
// access-controlled class is refused unless the fixture has a filter state of its own, and one
// over a fixture that has one is refused as not built yet.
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

    void authorizeDataFilterFetch(const swine_ptr<Fixture> &fixture, const object_model::Class &cls,
                                  UniqueAddress address);

    // Appends to predicates what a query over the class (none: every class) on the fixture is
    // ANDed with. A class without access control adds nothing. An access-controlled class on a
    // fixture without a filter state of its own: PermissionException "data filter must be
    // initialized before querying an access-controlled type", whatever other prefixes hold.
    // A fixture with a filter state (asked for an access-controlled class or for none):
    // InternalException "Not built yet: data filter predicate".
    void appendDataFilterPredicate(const swine_ptr<Fixture> &fixture, const std::shared_ptr<object_model::Class> &cls,
                                   object_model::ObjectIterable::PredicateList &predicates);

}
