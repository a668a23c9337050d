// object_model::o_content_index: the stored record of a class's content index, 42 bytes,
// little-endian: u16 0, u64 address of the hash index, u64 entry count (the registrations
// held), 24 zero bytes.
// An overlay of alignment 1, fields copied by bytes; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>

#include <core/serialization/base.hpp>
#include <core/serialization/unaligned.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_content_index : public o_fixed<o_content_index>
    {
    public:
        o_content_index() { std::memset(m_bytes, 0, sizeof(m_bytes)); }
        explicit o_content_index(std::uint64_t hash_index) : o_content_index() { setHashIndex(hash_index); }

        std::uint64_t getHashIndex() const { return loadUnaligned<std::uint64_t>(m_bytes, c_hash_index); }
        void setHashIndex(std::uint64_t address) { storeUnaligned(m_bytes, c_hash_index, address); }
        std::uint64_t getSize() const { return loadUnaligned<std::uint64_t>(m_bytes, c_size); }
        void setSize(std::uint64_t size) { storeUnaligned(m_bytes, c_size, size); }

    private:
        static constexpr unsigned c_hash_index = 2;
        static constexpr unsigned c_size = 10;

        std::uint8_t m_bytes[42];
    };
#pragma pack(pop)

    static_assert(sizeof(o_content_index) == 42);

}
