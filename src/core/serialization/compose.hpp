// o_compose<A, B>: A's stored bytes followed at once by B's. A part that is a plain
// fixed-width value (an address, say) is stored as an o_simple of it.
// An overlay of alignment 1; not thread-safe.
#pragma once

#include <functional>
#include <tuple>
#include <type_traits>

#include <core/serialization/base.hpp>
#include <core/serialization/simple.hpp>

namespace hvk
{

    namespace detail
    {
        template <typename X>
        concept is_overlay = requires(const X &x) { x.sizeOf(); };

        template <typename X> struct overlay_of
        {
            using type = o_simple<X>;
        };
        template <is_overlay X> struct overlay_of<X>
        {
            using type = X;
        };
    }

#pragma pack(push, 1)
    template <typename A, typename B> class o_compose : public o_base<o_compose<A, B>, 0, false>
    {
    public:
        using first_t = typename detail::overlay_of<A>::type;
        using second_t = B;
        using Members = Foundation::Chain<first_t, second_t>;

        // A's argument, then B's constructor arguments.
        template <typename FirstArg, typename... SecondArgs>
        static auto memberArgs(const FirstArg &first, const SecondArgs &...second)
        {
            return std::make_tuple(std::make_tuple(std::cref(first)), std::make_tuple(std::cref(second)...));
        }

        template <typename FirstArg, typename... SecondArgs>
        o_compose(const FirstArg &first, const SecondArgs &...second)
        {
            this->arrangeMembers(first, second...);
        }

        const first_t &first() const { return this->getDynFirst(Foundation::Type<first_t>(), 0); }
        const second_t &second() const { return this->getDynAfter(first(), Foundation::Type<second_t>(), 0); }
    };
#pragma pack(pop)

    // Both parts are members: no fixed part.
    static_assert(detail::fixedSize<o_compose<std::uint64_t, o_simple<std::uint64_t>>>() == 0);

}
