// DirtyFlushShares: how a request to write out dirty bytes is divided among the prefixes of
// a workspace: each in turn is asked for a part of what remains of the request in proportion
// to its part of the dirty bytes still outstanding, and the pass ends once the outstanding
// total or the remaining request is used up, or a prefix wrote more than what remained.
// A plain value for one pass.
// Invariant: a share never exceeds what remains of the request.
#pragma once

#include <cstdint>

namespace hvk
{

    class DirtyFlushShares
    {
    public:
        // total: the dirty bytes of all prefixes; limit: the bytes asked for.
        DirtyFlushShares(std::uint64_t total, std::uint64_t limit) : m_total(total), m_remaining(limit) {}

        bool done() const { return m_total == 0 || m_remaining == 0; }
        // What to ask of a prefix holding that many dirty bytes.
        // Requires: !done().
        std::uint64_t share(std::uint64_t dirty) const
        {
            if (dirty >= m_total) {
                return m_remaining;
            }
            const double part = static_cast<double>(dirty) / static_cast<double>(m_total);
            const auto bytes = static_cast<std::uint64_t>(part * static_cast<double>(m_remaining));
            return bytes < m_remaining ? bytes : m_remaining;
        }
        // Records what the prefix wrote; false when the pass is over.
        bool flushed(std::uint64_t bytes)
        {
            if (bytes > m_remaining) {
                return false;
            }
            m_remaining -= bytes;
            m_total -= bytes < m_total ? bytes : m_total;
            return !done();
        }

    private:
        std::uint64_t m_total;
        std::uint64_t m_remaining;
    };

}
