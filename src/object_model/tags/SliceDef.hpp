// object_model::SliceDef: the positions of a query's key stream that a slice keeps: start,
// start + step, start + 2 * step, ... below stop. The default {0, u64 max, 1} keeps every one.
// A plain value. Invariant: step is never 0 (callers never pass one).
#pragma once

#include <cstdint>
#include <limits>

namespace hvk::object_model
{

    struct SliceDef
    {
        std::uint64_t m_start = 0;
        std::uint64_t m_stop = std::numeric_limits<std::uint64_t>::max();
        std::uint32_t m_step = 1;

        bool isDefault() const
        {
            return m_start == 0 && m_stop == std::numeric_limits<std::uint64_t>::max() && m_step == 1;
        }

        // This slice applied after the other: whichever is not the default. InputException
        // "Cannot slice an already sliced iterable (Operation not supported)" when neither is.
        SliceDef combineWith(const SliceDef &other) const;

        bool operator==(const SliceDef &) const = default;
    };

}
