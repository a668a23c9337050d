// object_model::initializer: the set-up the workspace runs on every fixture it opens or creates
// (and views on every snapshot fixture): it creates or opens the fixture's object-model
// resources (collector, class factory, enum factory, tag index, predicate factory), catalogues
// the stored ones in a new prefix, registers their handlers with the fixture, and collects what
// the previous writer left unreferenced when an existing prefix opens for writing.
// Stateless; runs under the workspace's open path with the API lock held.
#pragma once

#include <workspace/Workspace.hpp>

namespace hvk::object_model
{

    // A new function object over the set-up, called with (fixture, is_new, read_only,
    // is_snapshot). InternalException "Cannot create a new fixture in read-only mode" for a new
    // read-only prefix; "Object of type " + key + " not found in the catalogue" for an existing
    // prefix missing one of its resources.
    // Requires: read_only whenever is_snapshot.
    Workspace::FixtureInitializer initializer();

    // Registers the object model's collectable types with the collector, once per process and
    // before any other type, so that Class is type id 0 (and Enum 1; ids are the process's
    // own, never stored). initializer() calls it.
    void registerCollectableTypes();

}
