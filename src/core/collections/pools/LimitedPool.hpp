// pools::LimitedPool<ItemT, PtrT>: stores items in a pool memspace (its own copy of it) and
// names each by its address cut to PtrT (32 bits for the string pool). An item is an
// o_compose of a back-address (u64) and the payload; it is allocated to its exact measure in
// slot 0. An address that PtrT cannot hold is never handed out: the item is freed and
// InternalException "LimitedPool: address does not fit in 32 bits: " + the address is raised,
// so a handle never names another allocation.
// Not thread-safe: used under the owner's locks.
#pragma once

#include <cstdint>
#include <limits>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/Memspace.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk::pools
{

    template <typename ItemT, typename PtrT> class LimitedPool
    {
    public:
        explicit LimitedPool(const Memspace &memspace) : m_memspace(memspace) {}

        // Stores the back-address and the payload built from the arguments; returns the
        // item's handle. Allocation and mapping errors propagate.
        template <typename... Args> PtrT add(std::uint64_t back_address, const Args &...args)
        {
            v_object<ItemT> item(m_memspace, back_address, args..., AccessFlags(AccessOptions::write));
            const std::uint64_t address = item.getAddress();
            if (address > std::numeric_limits<PtrT>::max()) {
                item.destroy();
                THROWF(InternalException) << "LimitedPool: address does not fit in " << sizeof(PtrT) * 8
                                          << " bits: " << address;
            }
            return static_cast<PtrT>(address);
        }

        // Handles of items are opened in it, also to read them.
        Memspace &getMemspace() const { return m_memspace; }

    private:
        mutable Memspace m_memspace;
    };

}
