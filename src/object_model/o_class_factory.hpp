// o_class_factory: the stored root of a prefix's class factory, 74 bytes: u16 version 0, the
// head addresses of the four name maps (one per name variant) and of the class index, then 32
// reserved zero bytes. Written once at creation; the addresses never change.
// An overlay of alignment 1; not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <core/memory/Address.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/unaligned.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_class_factory : public o_fixed<o_class_factory>
    {
    public:
        static constexpr std::size_t c_name_maps = 4;

        o_class_factory(const std::array<Address, c_name_maps> &name_maps, Address class_index)
        {
            for (std::size_t n = 0; n < c_name_maps; ++n) {
                storeUnaligned<std::uint64_t>(m_name_maps, 8 * n, name_maps[n]);
            }
            storeUnaligned<std::uint64_t>(m_class_index, 0, class_index);
        }

        // Requires: n below c_name_maps.
        Address getNameMap(std::size_t n) const { return loadUnaligned<std::uint64_t>(m_name_maps, 8 * n); }
        Address getClassIndex() const { return loadUnaligned<std::uint64_t>(m_class_index, 0); }

    private:
        std::uint16_t m_version = 0;
        std::uint8_t m_name_maps[8 * c_name_maps] = {};
        std::uint8_t m_class_index[8] = {};
        std::uint8_t m_reserved[32] = {};
    };
#pragma pack(pop)

    static_assert(sizeof(o_class_factory) == 74);

}
