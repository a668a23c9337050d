// o_unbound_array<T>: count items of a fixed-size value type T end to end, with no stored
// length: the owner knows the count (a constant of its layout), and a handle on the array is
// sized by its allocation. Built with every item set to one value (zero by default).
// An overlay of alignment 1; items are read and written by byte copies, so T may be any
// trivially copyable type whatever its alignment. Not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace hvk
{

    template <typename T> class o_unbound_array
    {
        static_assert(std::is_trivially_copyable_v<T>);

    public:
        static std::uint64_t measure(std::uint64_t count, const T & = T()) { return count * sizeof(T); }

        static o_unbound_array &__new(void *at, std::uint64_t count, const T &value = T())
        {
            auto *bytes = static_cast<std::uint8_t *>(at);
            for (std::uint64_t i = 0; i < count; ++i) {
                std::memcpy(bytes + i * sizeof(T), &value, sizeof(T));
            }
            return __ref(at);
        }
        static o_unbound_array &__ref(void *at) { return *static_cast<o_unbound_array *>(at); }
        static const o_unbound_array &__const_ref(const void *at) { return *static_cast<const o_unbound_array *>(at); }

        // Nothing stored tells the length: the array ends where its allocation does.
        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &) { return 0; }

        T get(std::uint64_t index) const
        {
            T value;
            std::memcpy(&value, bytes() + index * sizeof(T), sizeof(T));
            return value;
        }
        void set(std::uint64_t index, const T &value) { std::memcpy(bytes() + index * sizeof(T), &value, sizeof(T)); }

    private:
        const std::uint8_t *bytes() const { return reinterpret_cast<const std::uint8_t *>(this); }
        std::uint8_t *bytes() { return reinterpret_cast<std::uint8_t *>(this); }
    };

}
