// object_model::EmbeddedObjectOffsetCollector: where the nested embedded objects of a record
// being written land, as offsets from the record's first byte, in writing order (depth first).
// Owns neither the base nor the vector; used by one writer on one thread.
// Invariant: every added pointer lies at or after base.
#pragma once

#include <cstdint>
#include <vector>

namespace hvk::object_model
{

    class EmbeddedObjectOffsetCollector
    {
    public:
        EmbeddedObjectOffsetCollector(const std::uint8_t *base, std::vector<std::uint64_t> &offsets)
            : m_base(base), m_offsets(&offsets)
        {
        }

        void add(const std::uint8_t *at) { m_offsets->push_back(static_cast<std::uint64_t>(at - m_base)); }

    private:
        const std::uint8_t *m_base;
        std::vector<std::uint64_t> *m_offsets;
    };

}
