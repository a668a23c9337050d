// o_fixture: the root record of every prefix, 154 bytes at the meta allocator's first
// address (slot 0, realm 0), little-endian:
//   [0, 2)     u16 0
//   [2, 10)    u64 UUID of the prefix, never 0 (0 names the current prefix)
//   [10, 18)   u64 address of the object catalogue's root
//   [18, 146)  slots 1 to 8, 16 bytes each at 18 + 16 (n - 1): u64 start of a reserved slab,
//              u64 its size; slot 1 holds the string pool's data, slot 2 the class and enum
//              records, slots 3 to 8 stay zero
//   [146, 154) u64 address of the string pool's root
// A layout over stored bytes; every field is read and written by byte copies.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include <core/memory/Address.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/unaligned.hpp>
#include <core/utils/uuid.hpp>

namespace hvk
{

    class MetaAllocator;
    class Prefix;

#pragma pack(push, 1)
    class o_fixture : public o_fixed<o_fixture>
    {
    public:
        static constexpr std::uint32_t c_slot_count = 8;
        static constexpr std::uint32_t c_pool_slot = 1;
        static constexpr std::uint32_t c_type_slot = 2;

        struct Slot
        {
            Address m_address;
            std::uint64_t m_size;
        };

        // u16 0, a fresh UUID and zeros.
        o_fixture()
        {
            std::memset(m_bytes, 0, sizeof(m_bytes));
            std::uint64_t uuid = 0;
            while (uuid == 0) {
                uuid = make_UUID();
            }
            storeUnaligned(m_bytes, c_uuid, uuid);
        }

        std::uint64_t getUUID() const { return loadUnaligned<std::uint64_t>(m_bytes, c_uuid); }
        Address getCatalogueAddress() const { return Address(loadUnaligned<std::uint64_t>(m_bytes, c_catalogue)); }
        void setCatalogueAddress(Address address) { storeUnaligned<std::uint64_t>(m_bytes, c_catalogue, address); }
        Address getPoolAddress() const { return Address(loadUnaligned<std::uint64_t>(m_bytes, c_pool)); }
        void setPoolAddress(Address address) { storeUnaligned<std::uint64_t>(m_bytes, c_pool, address); }

        // Requires: 1 <= n <= c_slot_count.
        Slot getSlot(std::uint32_t n) const
        {
            return {Address(loadUnaligned<std::uint64_t>(m_bytes, slotOffset(n))),
                    loadUnaligned<std::uint64_t>(m_bytes, slotOffset(n) + 8)};
        }
        void setSlot(std::uint32_t n, Address address, std::uint64_t size)
        {
            storeUnaligned<std::uint64_t>(m_bytes, slotOffset(n), address);
            storeUnaligned<std::uint64_t>(m_bytes, slotOffset(n) + 8, size);
        }

        // A copy of the prefix's root record, read through a memspace of its own. Its fields
        // must have the shape a formatted record has (u16 0, a UUID, slots 1 and 2 two slabs,
        // slots 3 to 8 zero); with check, for a file not known to hold one, the record must
        // also be a live allocation of 154 bytes at least, which opens the allocator's first
        // slab. BadAddressException "Invalid address access" otherwise.
        static o_fixture read(const std::shared_ptr<Prefix> &prefix, MetaAllocator &allocator, bool check = false);

    private:
        static constexpr std::size_t c_uuid = 2;
        static constexpr std::size_t c_catalogue = 10;
        static constexpr std::size_t c_slots = 18;
        static constexpr std::size_t c_pool = 146;

        static constexpr std::size_t slotOffset(std::uint32_t n) { return c_slots + 16 * (n - 1); }

        bool isWellFormed() const;

        std::uint8_t m_bytes[154];
    };
#pragma pack(pop)
    static_assert(sizeof(o_fixture) == 154);

}
