// loadUnaligned / storeUnaligned: a fixed-width value read from or written to a byte offset of
// a stored record by a byte copy, since packed records leave their fields unaligned.
// Reentrant: they touch only the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace hvk
{

    template <typename V> V loadUnaligned(const std::uint8_t *bytes, std::size_t offset)
    {
        static_assert(std::is_trivially_copyable_v<V>);
        V value;
        std::memcpy(&value, bytes + offset, sizeof(value));
        return value;
    }

    template <typename V> void storeUnaligned(std::uint8_t *bytes, std::size_t offset, V value)
    {
        static_assert(std::is_trivially_copyable_v<V>);
        std::memcpy(bytes + offset, &value, sizeof(value));
    }

}
