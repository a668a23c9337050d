// object_model::ResourceRecord: the stored root of a per-prefix resource whose own layout has
// not landed yet (tag index): a record of 8 zero bytes, created in
// the prefix so that the resource has an address to catalogue, and opened again from the
// catalogued address, verified against its allocation (a damaged catalogue is refused, never
// read past). A v_object handle: commit and detach are the handle's.
// Thread-safety: as v_object; callers hold the API lock.
// Invariant: an opened record lies inside a live allocation of its prefix.
#pragma once

#include <cstdint>

#include <core/memory/Memspace.hpp>
#include <core/serialization/base.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_resource_record : public o_fixed<o_resource_record>
    {
        std::uint64_t m_reserved = 0;
    };
#pragma pack(pop)

    static_assert(sizeof(o_resource_record) == 8);

    class ResourceRecord : public v_object<o_resource_record>
    {
    public:
        // A new record in the memspace. Requires: a writable memspace.
        explicit ResourceRecord(Memspace &memspace) : v_object(memspace) {}
        // The record at the address: BadAddressException "Invalid address access" when no live
        // allocation there holds it.
        explicit ResourceRecord(const mptr &ptr) : v_object(tag_verified(), ptr) {}
    };

}
