// BlockTable: the data blocks a block vector knows, by block number: one 64-bit entry a block,
// whose meaning is the vector's (0: not known). The first entry is kept inline, so that a vector
// of one block needs no heap.
// Thread-safety: entries are read and stored atomically, so that iterators on several threads
// may read and fill them at once (find, note); the length changes only through enter, truncate
// and clear, which run while nothing else uses the table.
// Invariant: the length is 1 + the entries kept on the heap; find gives 0 beyond it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace hvk
{

    class BlockTable
    {
    public:
        // The entry of the block, 0 when not known.
        std::uint64_t find(std::uint64_t number) const
        {
            if (number == 0) {
                return load(m_first);
            }
            return number <= m_rest.size() ? load(m_rest[number - 1]) : 0;
        }

        // Keeps the entry when the table is long enough to hold the number.
        void note(std::uint64_t number, std::uint64_t entry) const
        {
            if (number == 0) {
                store(m_first, entry);
            } else if (number <= m_rest.size()) {
                store(m_rest[number - 1], entry);
            }
        }

        // Keeps the entry, the table growing to hold the number and at least length entries;
        // a table that cannot grow keeps nothing but its first entry.
        void enter(std::uint64_t number, std::uint64_t entry, std::uint64_t length = 0) noexcept
        {
            try {
                const std::uint64_t rest = std::max(number, length > 0 ? length - 1 : 0);
                if (m_rest.size() < rest) {
                    m_rest.resize(rest);
                }
                note(number, entry);
            } catch (...) {
                m_rest.clear();
            }
        }

        // Forgets the blocks from the number on.
        void truncate(std::uint64_t number) noexcept
        {
            if (number == 0) {
                clear();
            } else if (number - 1 < m_rest.size()) {
                m_rest.resize(number - 1);
            }
        }

        void clear() noexcept
        {
            m_first = 0;
            m_rest.clear();
        }

    private:
        static std::uint64_t load(std::uint64_t &entry)
        {
            return std::atomic_ref<std::uint64_t>(entry).load(std::memory_order_relaxed);
        }
        static void store(std::uint64_t &entry, std::uint64_t value)
        {
            std::atomic_ref<std::uint64_t>(entry).store(value, std::memory_order_relaxed);
        }

        mutable std::uint64_t m_first = 0;
        // blocks 1 on
        mutable std::vector<std::uint64_t> m_rest;
    };

}
