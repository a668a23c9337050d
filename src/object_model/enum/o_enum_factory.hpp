// object_model::o_enum_factory: the 34-byte root of a prefix's enum factory: u16 version 0,
// then the addresses of its four key maps (type id keys, "enum:" name ".pkg:" module keys,
// "enum:" name "#:" hash keys, and the fourth, which stays empty).
// An overlay on mapped record bytes; not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include <core/serialization/base.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_enum_factory : public o_fixed<o_enum_factory>
    {
    public:
        static constexpr std::size_t c_key_maps = 4;

        explicit o_enum_factory(const std::array<std::uint64_t, c_key_maps> &maps)
        {
            std::memcpy(m_maps, maps.data(), sizeof(m_maps));
        }

        std::array<std::uint64_t, c_key_maps> getMaps() const
        {
            std::array<std::uint64_t, c_key_maps> maps;
            std::memcpy(maps.data(), m_maps, sizeof(m_maps));
            return maps;
        }

    private:
        std::uint16_t m_version = 0;
        // the addresses, unaligned
        std::uint8_t m_maps[c_key_maps * sizeof(std::uint64_t)];
    };
#pragma pack(pop)

    static_assert(sizeof(o_enum_factory) == 34);

}
