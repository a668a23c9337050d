// MappedAddress: the address of a new record together with a MemLock that already covers its
// bytes, made by a structure that places the record inside space it has allocated and mapped
// itself (taking the lock with MemLock::getSubrange). The adopting constructor of v_object
// takes the lock over; otherwise destroying a MappedAddress releases it.
// A plain value, not synchronised. Invariant: m_mem_lock maps the bytes from m_address on.
#pragma once

#include <utility>

#include <core/memory/Address.hpp>
#include <core/memory/MemLock.hpp>

namespace hvk
{

    struct MappedAddress
    {
        Address m_address = 0;
        MemLock m_mem_lock;

        MappedAddress() = default;
        MappedAddress(Address address, MemLock mem_lock) : m_address(address), m_mem_lock(std::move(mem_lock)) {}
    };

}
