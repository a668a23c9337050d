/*
 * Tracks read-only nesting with two counters that a context raises and lowers together: s_depth
 * and the atomic s_total_depth. The external calls move only the total, and an optional provider
 * function supplies further depth to the queries.
 */
#include "ReadOnlyContext.hpp"

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    ReadOnlyContext::ReadOnlyContext()
    {
        ++s_depth;
        enterExternal();
    }

    ReadOnlyContext::~ReadOnlyContext()
    {
        try {
            close();
        } catch (...) {
        }
    }

    void ReadOnlyContext::close()
    {
        if (!m_active) {
            return;
        }
        if (s_depth == 0) {
            THROWF(InternalException) << "read_only context depth underflow";
        }
        // Lowered first and restored on failure; with m_active still set, a failed close changes
        // nothing and can be repeated.
        --s_depth;
        try {
            exitExternal();
        } catch (...) {
            ++s_depth;
            throw;
        }
        m_active = false;
    }

    void ReadOnlyContext::enterExternal() { ++s_total_depth; }

    void ReadOnlyContext::exitExternal()
    {
        // A failed exchange reloads total, so zero is tested again before each attempt. If two
        // threads both read 1, one stores 0 and the other then sees 0 and throws instead of
        // wrapping the counter.
        std::uint64_t total = s_total_depth.load();
        do {
            if (total == 0) {
                THROWF(InternalException) << "read_only total depth underflow";
            }
        } while (!s_total_depth.compare_exchange_weak(total, total - 1));
    }

    bool ReadOnlyContext::isActiveHere()
    {
        if (s_depth != 0) {
            return true;
        }
        // Loaded once, so the null test and the call use the same pointer even if the provider is
        // replaced meanwhile.
        const DepthProvider provider = s_depth_provider.load();
        return provider && provider() != 0;
    }

    std::uint32_t ReadOnlyContext::depth()
    {
        // With a total of 0 the provider is not asked, so its depth shows here only while a
        // context or an enterExternal call is outstanding.
        if (s_total_depth.load() == 0) {
            return 0;
        }
        const DepthProvider provider = s_depth_provider.load();
        return static_cast<std::uint32_t>(s_depth) + (provider ? provider() : 0);
    }

    void ReadOnlyContext::setDepthProvider(DepthProvider provider) { s_depth_provider.store(provider); }

}
