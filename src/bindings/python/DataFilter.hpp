// The data-filter check of the fetch path: whether the object of a class at a unique address
// may be handed out (fetch) or counted (exists) under the data filters of its prefix. A refusal
// is a PermissionException, which the fetch path turns into the missing-object error.
// No data filter can be set up yet, so every object passes.
// Requires: the API lock and the interpreter's global lock.
#pragma once

#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/class/Class.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    void authorizeDataFilterFetch(const swine_ptr<Fixture> &fixture, const object_model::Class &cls,
                                  UniqueAddress address);

}
