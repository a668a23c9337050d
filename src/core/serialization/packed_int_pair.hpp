// o_packed_int_pair: a packed u32 followed at once by a packed u64, nothing else stored.
// An overlay of its own bytes; not thread-safe.
#pragma once

#include <cstdint>
#include <tuple>

#include <core/serialization/base.hpp>
#include <core/serialization/packed_int.hpp>

namespace hvk
{

#pragma pack(push, 1)
    class o_packed_int_pair : public o_base<o_packed_int_pair, 0, false>
    {
    public:
        using first_t = o_packed_int<std::uint32_t>;
        using second_t = o_packed_int<std::uint64_t>;
        using Members = Foundation::Chain<first_t, second_t>;

        static auto memberArgs(std::uint32_t first, std::uint64_t second)
        {
            return std::make_tuple(std::make_tuple(first), std::make_tuple(second));
        }

        o_packed_int_pair(std::uint32_t first, std::uint64_t second) { arrangeMembers(first, second); }

        std::uint32_t getFirst() const { return first().value(); }
        std::uint64_t getSecond() const { return getDynAfter(first(), Foundation::Type<second_t>(), 0).value(); }

    private:
        const first_t &first() const { return getDynFirst(Foundation::Type<first_t>(), 0); }
    };
#pragma pack(pop)

    static_assert(detail::fixedSize<o_packed_int_pair>() == 0);

}
