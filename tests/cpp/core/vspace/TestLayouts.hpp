// Small stored layouts for the handle tests: fixed-size records of the sizes the system's
// records have, and a string-keyed map node sized by its key (as the persistent maps store it).
#pragma once

#include <cstdint>
#include <cstring>
#include <tuple>

#include <core/collections/pools/o_base_string.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/simple.hpp>

namespace hvk::testing
{

#pragma pack(push, 1)
    // Two u64 values, 16 bytes (the size of a long weak reference).
    class Pair16 : public o_fixed<Pair16>
    {
    public:
        Pair16(std::uint64_t first, std::uint64_t second) : m_first(first), m_second(second) {}

        std::uint64_t first() const { return m_first; }
        std::uint64_t second() const { return m_second; }
        void setFirst(std::uint64_t value) { m_first = value; }
        void setSecond(std::uint64_t value) { m_second = value; }

    private:
        std::uint64_t m_first;
        std::uint64_t m_second;
    };

    // A fixed record of N bytes: a u16 version, then N - 2 bytes all set to one value.
    template <unsigned N> class Filled : public o_base<Filled<N>, 0, true>
    {
    public:
        explicit Filled(std::uint8_t fill) { std::memset(m_bytes, fill, sizeof(m_bytes)); }

        std::uint8_t fill() const { return m_bytes[0]; }

        std::uint8_t m_bytes[N - 2];
    };

    // An extension of a fixed record by 4 bytes of its own; fixed too.
    class Extended : public o_ext<Extended, Filled<26>, 0, false>
    {
    public:
        Extended(std::uint8_t fill, std::uint32_t extra) : o_ext(fill), m_extra(extra) {}

        static std::uint64_t measure(std::uint8_t, std::uint32_t) { return sizeof(Extended); }

    private:
        std::uint32_t m_extra;
    };

    // Three u64 links, a string key (packed length, then the bytes) and a u64 value: 32 + P(n)
    // + n bytes for an n-byte key.
    class MapNode : public o_base<MapNode, 0, false>
    {
    public:
        using key_t = o_base_string<false>;
        using value_t = o_simple<std::uint64_t>;
        using Members = Foundation::Chain<key_t, value_t>;

        static auto memberArgs(const char *key, std::uint64_t value)
        {
            return std::make_tuple(std::make_tuple(key), std::make_tuple(value));
        }

        MapNode(const char *key, std::uint64_t value) { arrangeMembers(key, value); }

        const key_t &key() const { return getDynFirst(Foundation::Type<key_t>(), 0); }
        std::uint64_t value() const { return getDynAfter(key(), Foundation::Type<value_t>(), 0).value(); }

        std::uint64_t m_links[3] = {0, 0, 0};
    };
#pragma pack(pop)

    static_assert(sizeof(Pair16) == 16 && sizeof(Filled<94>) == 94 && sizeof(Extended) == 30);

}
