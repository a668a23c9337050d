// The atomic sections' detach entries for the stored kinds whose Python records exist: each
// finds the core object in the record (the exact record type of the kind) and makes it drop
// its mapped data, so that it reads its stored state again after an approve or a cancel. A
// record that holds no stored object (its type called directly, or a memo object still
// pending) is left alone; an embedded view of an immutable object (TypeId 119 too) has no data
// of its own and is skipped.
// Entries: 100 memo object, 101 List, 102 Dict, 103 Tuple, 104 Set, 108 Index, 109 ByteArray,
// 119 immutable memo object, 120 WeakSet. No entry marks anything modified: the sections call
// them while they walk their records.
// Not thread-safe: the table is filled once, on its first use (AtomicContext), and the entries
// run under the API lock and the interpreter's global lock.
#pragma once

#include <array>

#include <bindings/python/TypeId.hpp>
#include <workspace/AtomicContext.hpp>

namespace hvk::python
{

    using DetachTable = std::array<AtomicContext::DetachFunction, bindings::TYPE_ID_SLOTS>;

    // Sets the entries above in the table; the others are left as they are.
    void addDetachEntries(DetachTable &table) noexcept;

}
