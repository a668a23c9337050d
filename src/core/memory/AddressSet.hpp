// AddressSet: a set of addresses in one flat table (open addressing, linear probing over a
// power-of-two array at most half full), for the slab manager's deferred frees: an insert
// costs no allocation of its own once the table has grown, and the addresses are read out in
// one pass over contiguous slots. clear keeps the table's room for the next cycle unless the
// table is far larger than what it held.
// Not thread-safe.
// Invariants: every address lies in the probe run that starts at its hash's slot, with no
// free slot between; 2 * size() <= capacity().
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hvk
{

    class AddressSet
    {
    public:
        std::size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        std::size_t capacity() const { return m_slots.size(); }

        // False, changing nothing, when the address is in the set.
        bool insert(std::uint64_t address)
        {
            if (2 * (m_size + 1) > m_slots.size()) {
                grow();
            }
            std::size_t at = home(address);
            for (; m_slots[at] != c_free; at = next(at)) {
                if (m_slots[at] == address) {
                    return false;
                }
            }
            m_slots[at] = address;
            ++m_size;
            return true;
        }

        bool contains(std::uint64_t address) const
        {
            if (m_size == 0) {
                return false;
            }
            for (std::size_t at = home(address); m_slots[at] != c_free; at = next(at)) {
                if (m_slots[at] == address) {
                    return true;
                }
            }
            return false;
        }

        // The addresses, in no order.
        std::vector<std::uint64_t> values() const
        {
            std::vector<std::uint64_t> result;
            result.reserve(m_size);
            for (const std::uint64_t slot : m_slots) {
                if (slot != c_free) {
                    result.push_back(slot);
                }
            }
            return result;
        }

        // A table much larger than what it held goes, so that a clear costs what the set held.
        void clear()
        {
            if (m_slots.size() > 1024 && m_slots.size() > 8 * m_size) {
                m_slots = {};
                m_shift = 64;
            } else {
                std::fill(m_slots.begin(), m_slots.end(), c_free);
            }
            m_size = 0;
        }

    private:
        // No address of a prefix reaches it (a unique address shifts an address left by 14).
        static constexpr std::uint64_t c_free = ~std::uint64_t(0);

        std::size_t home(std::uint64_t address) const
        {
            // Fibonacci hashing: the high bits of the product spread addresses of one stride
            return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ull) >> m_shift);
        }
        std::size_t next(std::size_t at) const { return (at + 1) & (m_slots.size() - 1); }

        void grow()
        {
            std::vector<std::uint64_t> old(m_slots.empty() ? 16 : 2 * m_slots.size(), c_free);
            old.swap(m_slots);
            m_shift = 64 - static_cast<unsigned>(std::countr_zero(m_slots.size()));
            m_size = 0;
            for (const std::uint64_t slot : old) {
                if (slot != c_free) {
                    insert(slot);
                }
            }
        }

        std::vector<std::uint64_t> m_slots;
        unsigned m_shift = 64;
        std::size_t m_size = 0;
    };

}
