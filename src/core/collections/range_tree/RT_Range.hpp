// RT_Range<K>: a range of keys of a range tree: an optional lower and an optional upper bound,
// each inclusive or exclusive; an absent bound leaves that side open. K is u64 (compared
// unsigned) or i64 (compared signed). A plain value; thread-safe to read.
#pragma once

#include <optional>

namespace hvk
{

    template <typename K> struct RT_Range
    {
        std::optional<K> m_min;
        bool m_min_inclusive = true;
        std::optional<K> m_max;
        bool m_max_inclusive = true;

        bool contains(K key) const
        {
            const bool above = !m_min || *m_min < key || (key == *m_min && m_min_inclusive);
            const bool below = !m_max || key < *m_max || (key == *m_max && m_max_inclusive);
            return above && below;
        }
    };

}
