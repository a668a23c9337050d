// object_model::o_field: one cell of a class's members matrix, naming the member that owns the
// slot (index, offset): a u16 0, then the u32 string-pool reference of the member's name.
// The cell holds one reference on the name. An overlay of alignment 1, fields copied by bytes;
// not thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include <core/collections/pools/RC_LimitedStringPool.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/unaligned.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_field : public o_fixed<o_field>
    {
    public:
        // Bytes to be copied over (a cell read from storage).
        o_field() = default;
        // Takes one new reference on the name from the pool.
        o_field(pools::RC_LimitedStringPool &string_pool, const std::string &name)
        {
            storeUnaligned<std::uint16_t>(m_bytes, 0, 0);
            setName(string_pool.addRef(name));
        }

        std::uint32_t getName() const { return loadUnaligned<std::uint32_t>(m_bytes, c_name); }
        void setName(std::uint32_t name_ref) { storeUnaligned(m_bytes, c_name, name_ref); }

    private:
        static constexpr unsigned c_name = 2;

        std::uint8_t m_bytes[6];
    };
#pragma pack(pop)

    static_assert(sizeof(o_field) == 6);

}
