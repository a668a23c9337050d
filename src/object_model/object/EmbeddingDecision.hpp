// The embedding decision: whether a member value of a pending immutable memo object is embedded
// in the object's record or stored the ordinary way. It weighs the bytes the value would take
// in the record against the bytes and separate allocations embedding saves: each avoided
// allocation counts 64 bytes, and an embedded value is charged 2048 bytes per whole 4096 it
// occupies. A value the embedded layouts cannot hold (a memo object that is not a pending
// immutable one, an integer past 64 bits, a type they have no element for) is declined, not
// refused; size limits and nesting past c_max_embedded_depth still raise.
// Stateless; requires the interpreter's global lock (the values are walked).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include <bindings/python/TypeId.hpp>
#include <object_model/object/ImmutableObjectInitializer.hpp>
#include <object_model/value/StorageClass.hpp>

namespace hvk::object_model
{

    struct EmbeddingMeasure
    {
        // The bytes the value would take inside the record.
        std::uint64_t m_embedded_size = 0;
        // The bytes of a separate record (strings and bytes only).
        std::uint64_t m_external_bytes = 0;
        // Saturating at 0xFFFFFFFF.
        std::uint32_t m_allocations_avoided = 0;
    };

    bool shouldEmbedValue(bindings::TypeId type_id, StorageClass storage_class, PyObject *value);
    // None when the storage class and value cannot be embedded.
    std::optional<EmbeddingMeasure> tryMeasureEmbeddingValue(bindings::TypeId type_id, StorageClass storage_class,
                                                             PyObject *value);

    // The separate allocations a value nested in an embedded one would have cost; none when
    // the embedded layouts cannot hold it (or something inside it).
    std::optional<std::uint32_t> nestedAllocationsAvoided(bindings::TypeId type_id, PyObject *value);
    std::optional<std::uint32_t> iterableAllocationsAvoided(PyObject *value);
    std::optional<std::uint32_t> initializerObjectAllocationsAvoided(ImmutableObjectInitializer &initializer);

    // a + b, saturating at 0xFFFFFFFF.
    constexpr std::uint32_t saturatingAdd(std::uint32_t a, std::uint32_t b)
    {
        return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b;
    }

}
