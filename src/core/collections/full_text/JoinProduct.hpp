// JoinProduct<K>: for one tag key of a join query, the keys that each dimension shares with the
// objects of that tag (one intersection per dimension, kept in memory), and the odometer that
// enumerates every combination of one key per dimension; dimension 0 turns fastest. It holds
// the sum of the per-dimension counts, never their product. TP_Vector<K> receives one
// combination, one key per dimension in dimension order. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_ANDIterator.hpp>

namespace hvk
{

    template <typename K> using TP_Vector = std::vector<K>;

    template <typename K> class JoinProduct
    {
    public:
        using iterator_t = FT_Iterator<K>;

        // Appends one dimension: the keys common to a and b, as a descending unique AND
        // yields them. A dimension with no key leaves the product exhausted.
        void add(std::unique_ptr<iterator_t> &&a, std::unique_ptr<iterator_t> &&b)
        {
            if (m_ranges.empty()) {
                m_exhausted = false;
            }
            const std::uint64_t offset = m_keys.size();
            FT_JoinANDIterator<K, true> common(std::move(a), std::move(b), -1);
            while (!common.isEnd()) {
                K key;
                common.next(&key);
                m_keys.push_back(key);
            }
            const std::uint64_t count = m_keys.size() - offset;
            m_ranges.emplace_back(offset, count);
            m_counters.push_back(0);
            m_exhausted = m_exhausted || count == 0;
        }

        bool isExhausted() const { return m_exhausted; }

        // Writes the current combination to buffer (when given, resized to the dimension count)
        // and turns the odometer; exhausted after the combination with every counter last.
        void next(TP_Vector<K> *buffer)
        {
            if (buffer) {
                buffer->resize(m_counters.size());
            }
            bool carry = true;
            for (std::size_t i = 0; i < m_counters.size(); ++i) {
                const auto [offset, count] = m_ranges[i];
                if (buffer) {
                    (*buffer)[i] = m_keys[offset + m_counters[i]];
                }
                if (carry) {
                    if (++m_counters[i] == count) {
                        m_counters[i] = 0;
                    } else {
                        carry = false;
                    }
                }
            }
            m_exhausted = carry;
        }

    private:
        std::vector<K> m_keys;
        // (offset into m_keys, count) per dimension
        std::vector<std::pair<std::uint64_t, std::uint64_t>> m_ranges;
        std::vector<std::uint64_t> m_counters;
        bool m_exhausted = true;
    };

}
