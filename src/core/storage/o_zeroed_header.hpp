// o_zeroed_header<Derived, Size>: Size stored bytes, all zero when built: the header data of a
// page index's tree head, whose fields its index reads and writes by offset (little-endian).
// An overlay of alignment 1; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>

namespace hvk
{

#pragma pack(push, 1)
    template <typename Derived, std::uint32_t Size> class o_zeroed_header
    {
    public:
        static constexpr std::uint32_t c_size = Size;

        static Derived &__new(void *at)
        {
            std::memset(at, 0, Size);
            return __ref(at);
        }
        static Derived &__ref(void *at) { return *static_cast<Derived *>(at); }
        static const Derived &__const_ref(const void *at) { return *static_cast<const Derived *>(at); }

    private:
        std::uint8_t m_bytes[Size];
    };
#pragma pack(pop)

}
