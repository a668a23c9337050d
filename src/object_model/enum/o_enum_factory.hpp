// object_model::o_enum_factory: the 34-byte root of a prefix's enum factory: u16 version 0,
// then the addresses of its four key maps (type id keys, "enum:" name ".pkg:" module keys,
// "enum:" name "#:" hash keys, and the fourth, which stays empty).
// An overlay on mapped record bytes; not thread-safe.
#pragma once

#include <array>
#include <cstdint>

#include <core/serialization/base.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_enum_factory : public o_fixed<o_enum_factory>
    {
    public:
        static constexpr std::size_t c_key_maps = 4;

        explicit o_enum_factory(const std::array<std::uint64_t, c_key_maps> &maps) : m_maps(maps) {}

        std::uint64_t getMap(std::size_t n) const { return m_maps[n]; }
        const std::array<std::uint64_t, c_key_maps> &getMaps() const { return m_maps; }

    private:
        std::uint16_t m_version = 0;
        std::array<std::uint64_t, c_key_maps> m_maps;
    };
#pragma pack(pop)

    static_assert(sizeof(o_enum_factory) == 34);

}
