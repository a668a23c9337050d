// object_model::LongWeakRef: what a member keeps when it refers to a memo object of another
// prefix (storage class OBJECT_LONG_WEAK_REF): a handle on an o_long_weak_ref record in the
// referring prefix, which holds the UUID of the target's prefix and the target's unique
// address there. It keeps the target alive no more than a weak reference does; the record
// belongs to the one member value that holds its address.
// A v_object handle: thread-safety as v_object; callers hold the API lock, and a fixture lock
// to create. Invariant: an opened record lies inside a live allocation of its memspace.
#pragma once

#include <cstdint>

#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/serialization/base.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    // The stored record: 16 bytes, no version, no header.
    class o_long_weak_ref : public o_fixed<o_long_weak_ref>
    {
    public:
        o_long_weak_ref(std::uint64_t prefix_uuid, UniqueAddress address)
            : m_prefix_uuid(prefix_uuid), m_address(address)
        {
        }

        std::uint64_t getPrefixUUID() const { return m_prefix_uuid; }
        UniqueAddress getAddress() const { return m_address; }

    private:
        std::uint64_t m_prefix_uuid;
        UniqueAddress m_address;
    };
#pragma pack(pop)

    static_assert(sizeof(o_long_weak_ref) == 16);

    class LongWeakRef : public v_object<o_long_weak_ref>
    {
    public:
        // A new record in the referring memspace naming the object, through the UUID of the
        // object's own fixture and its unique address. Requires: a writable memspace.
        template <typename ObjectT>
            requires requires(const ObjectT &object) {
                object.getFixture()->getUUID();
                object.getUniqueAddress();
            }
        LongWeakRef(Memspace &memspace, const ObjectT &object)
            : v_object(memspace, object.getFixture()->getUUID(), object.getUniqueAddress())
        {
        }

        // The record at the address of the memspace: BadAddressException "Invalid address
        // access" when no live allocation there holds it.
        LongWeakRef(Memspace &memspace, Address address) : v_object(tag_verified(), mptr(memspace, address)) {}

        std::uint64_t getPrefixUUID() const { return (*this)->getPrefixUUID(); }
        UniqueAddress getTargetAddress() const { return (*this)->getAddress(); }
    };

}
