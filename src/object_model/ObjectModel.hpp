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

    // Registers the eleven collectable types of the language toolkit the module is built with
    // (python::PyToolkit) with the collector, once per process (thread-safe) and before any
    // other type, in this order, which their ids follow: Class, the immutable and the mutable
    // memo object, List, Set, WeakSet, Dict, Tuple, Index, Enum, ByteArray (ids are the
    // process's own, never stored; the stored list keeps storage classes, and storage class 13
    // maps to the mutable memo object). initializer() calls it; types registered after it
    // (the tests' own) take over the storage classes they share.
    void registerCollectableTypes();

}
