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
