// object_model::FieldSafe: the companion of a class with protected fields: its FieldIDMapper
// (field offsets) and its FieldMaskManager (the accounts' masks), both in the class's memspace,
// named by an 18-byte record: u16 0, u64 mapper record address, u64 mask index address.
// Owned by its class from the moment the class ensures or opens it until the class goes.
// Not thread-safe: callers hold the API lock, writers the fixture lock as well.
// Invariant: the record names this safe's mapper and mask manager, which never move.
#pragma once

#include <cstdint>
#include <cstring>

#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/unaligned.hpp>
#include <core/vspace/VObjectCache.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/class/FieldIDMapper.hpp>
#include <object_model/class/FieldMaskManager.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_field_safe : public o_fixed<o_field_safe>
    {
    public:
        o_field_safe() { std::memset(m_bytes, 0, sizeof(m_bytes)); }

        std::uint64_t getFieldIDMapper() const { return loadUnaligned<std::uint64_t>(m_bytes, c_mapper); }
        void setFieldIDMapper(std::uint64_t address) { storeUnaligned(m_bytes, c_mapper, address); }
        std::uint64_t getFieldMaskManager() const { return loadUnaligned<std::uint64_t>(m_bytes, c_masks); }
        void setFieldMaskManager(std::uint64_t address) { storeUnaligned(m_bytes, c_masks, address); }

    private:
        static constexpr unsigned c_mapper = 2;
        static constexpr unsigned c_masks = 10;

        std::uint8_t m_bytes[18];
    };
#pragma pack(pop)

    static_assert(sizeof(o_field_safe) == 18);

    class FieldSafe
    {
    public:
        // A new record with a new mapper and a new, empty mask manager.
        FieldSafe(Memspace &memspace, VObjectCache &cache);
        // The safe whose record is at the address, with its mapper and mask manager.
        FieldSafe(const mptr &ptr, VObjectCache &cache);

        Address getAddress() const { return m_record.getAddress(); }

        FieldIDMapper &getFieldIDMapper() { return m_mapper; }
        const FieldIDMapper &getFieldIDMapper() const { return m_mapper; }
        FieldMaskManager &getFieldMaskManager() { return m_masks; }
        const FieldMaskManager &getFieldMaskManager() const { return m_masks; }

        void commit() const;
        void detach() const;

    private:
        v_object<o_field_safe> m_record;
        FieldIDMapper m_mapper;
        FieldMaskManager m_masks;
    };

}
