// num_pack<T, N>: N numbers kept together as one index key, stored as they are, no padding.
// Ordered by the first number as a whole unsigned value, then, on a tie, by each later number
// under the tag-address order (a passive tag compares as its low 50 bits); so two packs may
// be equivalent with different bytes. The two-part key of long tags: num_pack<u64, 2>.
// A plain value; thread-safe to read.
#pragma once

#include <cstddef>
#include <cstdint>

#include <core/collections/full_text/TagAddress.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <typename T, std::size_t N> struct num_pack
    {
        static_assert(N >= 1);

        T m_values[N] = {};

        friend bool operator<(const num_pack &lhs, const num_pack &rhs)
        {
            if (lhs.m_values[0] != rhs.m_values[0]) {
                return lhs.m_values[0] < rhs.m_values[0];
            }
            for (std::size_t i = 1; i < N; ++i) {
                const TagAddress a(lhs.m_values[i]);
                const TagAddress b(rhs.m_values[i]);
                if (a != b) {
                    return a < b;
                }
            }
            return false;
        }
    };
#pragma pack(pop)

    static_assert(sizeof(num_pack<std::uint64_t, 2>) == 16);

}
