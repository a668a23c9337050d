#include "Prefix.hpp"

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    namespace
    {
        [[noreturn]] void refuseAtomic()
        {
            THROWF(InternalException) << "Atomic operations not supported by this prefix implementation";
            __builtin_unreachable();
        }
    }

    Prefix::Prefix(std::string name) : m_name(std::move(name)) {}

    Prefix::~Prefix() = default;

    const std::uint8_t *Prefix::mapForWalk(Address address, std::uint64_t size, MemLock &keep)
    {
        keep = mapRange(address, size, AccessOptions::read);
        return static_cast<const std::uint8_t *>(keep.m_buffer);
    }

    bool Prefix::beginRefresh() { return false; }

    bool Prefix::completeRefresh() { return false; }

    bool Prefix::refresh()
    {
        if (!beginRefresh()) {
            return false;
        }
        return completeRefresh();
    }

    void Prefix::beginAtomic() { refuseAtomic(); }

    void Prefix::endAtomic() { refuseAtomic(); }

    void Prefix::cancelAtomic() { refuseAtomic(); }

    void Prefix::cleanup() const {}

    void Prefix::getStats(const StatsCallback &) const {}

}
