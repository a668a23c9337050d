// RT_Range<K>: a range of keys of a range tree: an optional lower and an optional upper bound,
// each inclusive or exclusive; an absent bound leaves that side open. K is u64 (compared
// unsigned) or i64 (compared signed). Stored form, 2 to 20 bytes, little-endian: u8 has-lower,
// then only when it is 1 the lower key (8 bytes) and u8 lower-inclusive; the same for the upper
// bound. Reading, a bound is present only when its byte is exactly 1, and an inclusive flag is
// the low bit of its byte; fewer bytes than a field needs raise InternalException "Not enough
// bytes to read". A plain value; thread-safe to read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <core/serialization/bytes.hpp>

namespace hvk
{

    template <typename K> struct RT_Range
    {
        std::optional<K> m_min;
        bool m_min_inclusive = true;
        std::optional<K> m_max;
        bool m_max_inclusive = true;

        bool contains(K key) const { return notBelow(key) && notAbove(key); }
        // The lower bound does not exclude the key.
        bool notBelow(K key) const { return !m_min || *m_min < key || (key == *m_min && m_min_inclusive); }
        // The upper bound does not exclude the key.
        bool notAbove(K key) const { return !m_max || key < *m_max || (key == *m_max && m_max_inclusive); }

        void serialize(std::vector<std::uint8_t> &out) const
        {
            writeBound(out, m_min, m_min_inclusive);
            writeBound(out, m_max, m_max_inclusive);
        }

        static RT_Range deserialize(std::vector<std::uint8_t>::const_iterator &position,
                                    std::vector<std::uint8_t>::const_iterator end)
        {
            RT_Range range;
            readBound(position, end, range.m_min, range.m_min_inclusive);
            readBound(position, end, range.m_max, range.m_max_inclusive);
            return range;
        }

    private:
        static void writeBound(std::vector<std::uint8_t> &out, const std::optional<K> &bound, bool inclusive)
        {
            serial::write(out, std::uint8_t(bound ? 1 : 0));
            if (bound) {
                serial::write(out, *bound);
                serial::write(out, std::uint8_t(inclusive ? 1 : 0));
            }
        }

        static void readBound(std::vector<std::uint8_t>::const_iterator &position,
                              std::vector<std::uint8_t>::const_iterator end, std::optional<K> &bound, bool &inclusive)
        {
            std::uint8_t present = 0;
            serial::read(position, end, present);
            if (present != 1) {
                return;
            }
            K key{};
            serial::read(position, end, key);
            std::uint8_t flag = 0;
            serial::read(position, end, flag);
            bound = key;
            inclusive = (flag & 1) != 0;
        }
    };

}
