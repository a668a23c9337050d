// o_simple<T>: a fixed-width value stored as its own bytes, unchanged (little-endian for
// integers); the plain item of stored lists and the value of string-keyed maps.
// An overlay of alignment 1, so it may lie at any byte; not thread-safe.
#pragma once

#include <type_traits>

#include <core/serialization/base.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <typename T> class o_simple : public o_fixed<o_simple<T>>
    {
        static_assert(std::is_trivially_copyable_v<T>);

    public:
        explicit o_simple(const T &value) : m_value(value) {}

        T value() const { return m_value; }

    private:
        T m_value;
    };
#pragma pack(pop)

    static_assert(sizeof(o_simple<std::uint64_t>) == 8 && sizeof(o_simple<std::uint8_t>) == 1);

}
