// FastPageTable: the data-page locks that serve one state of a prefix cache, by page number, so
// that mapping a page already mapped in that state skips the page maps and their mutex. An entry
// holds a page, its lock and the lock's bytes; the lock is one the cache recycler holds, and the
// recycler takes it out (ResourceLock::leaveFastTable) before it lets the lock go, so that every
// lock in the table is alive. The owning cache forgets a page whenever its versions change and
// empties the table whenever the state it fills moves; lookups answer only for the state the owner
// says it serves (its current state), and find nothing while that differs. Entries are
// direct-mapped (page number folded on its high bits); a page whose place another page took is
// simply not found. The table grows while pages keep pushing each other out. What a lookup reads
// (the page, its generation and the bytes) sits apart from the rest, 16 bytes an entry, so that the
// table of a large working set stays in the nearest cache; the hits a lookup records are one byte
// an entry, in an array of their own.
// Not synchronised: every use runs under the API mutex (python::PyToolkit::m_api_mutex), the
// owning cache's mappings and the cache recycler's evictions alike, whichever prefix's mapping
// started them; debug builds check it where lookups, views, entries and removals begin.
// Invariants: a lock in an entry is recycled and names this table as its table; an entry of an
// older generation is never found.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>

#include <core/memory/Address.hpp>

namespace hvk
{

    class DP_Lock;
    class ResourceLock;

    class FastPageTable
    {
    public:
        // page_shift: log2 of the page size.
        explicit FastPageTable(unsigned page_shift) : m_page_shift(page_shift) {}
        FastPageTable(const FastPageTable &) = delete;
        FastPageTable &operator=(const FastPageTable &) = delete;
        // Lets every lock in the table go.
        ~FastPageTable();

        // A page the table serves.
        struct Hit
        {
            std::uint8_t *m_buffer;
            ResourceLock *m_lock;
            // The lock is the version of the table's state itself (so it serves writes too).
            bool m_own_state;
        };

        // The state whose mappings the lookups below answer (none: they find nothing). The owner
        // names its current state whenever it moves.
        void serve(std::optional<std::uint32_t> state_num)
        {
            assert(apiMutexHeld());
            m_serving = state_num;
            update();
        }

    private:
        // What a lookup reads: the page's address and the generation as one key (0 for none),
        // and the bytes.
        struct Key
        {
            std::uint64_t m_key = 0;
            std::uint8_t *m_buffer = nullptr;
        };
        // log2 of sizeof(Key)
        static constexpr unsigned c_key_shift = 4;
        static_assert(sizeof(Key) == std::size_t(1) << c_key_shift);
        struct Locked
        {
            DP_Lock *m_lock = nullptr;
            // the same lock, as a ResourceLock (what callers of find use)
            ResourceLock *m_resource = nullptr;
            bool m_own_state = false;
        };

    public:
        // The table as a lookup sees it, for a walk that looks up many pages in a row and
        // keeps it in registers: valid while current(), that is until the table is allocated,
        // grows or changes the state it answers for, so the walk checks it after anything that
        // may have mapped (entries made or let go meanwhile are seen through it). An empty view
        // finds nothing.
        class View
        {
        public:
            View() = default;

            // Whether the view still is the table's own (an empty view always is).
            bool current() const { return !m_table || m_table->m_epoch == m_epoch; }

            // The bytes of [address, address + size) when they lie in one page that the table
            // holds at the state it serves; null otherwise. A hit is recorded for the recycler.
            const std::uint8_t *findRange(Address address, std::uint64_t size) const
            {
                const std::uint64_t in_page = address & m_page_mask;
                if (!m_keys || size - 1 > m_page_mask - in_page || (address >> ADDRESS_BITS) != 0) {
                    return nullptr;
                }
                const std::uint64_t offset = entryOffset(address);
                const Key &entry = entryAt(offset);
                if (entry.m_key != ((address ^ in_page) | m_lookup_key)) {
                    return nullptr;
                }
                m_used[offset / sizeof(Key)] = true;
                return entry.m_buffer + in_page;
            }

            unsigned pageShift() const { return m_page_shift; }

            // Starts loading what a lookup of the address will read.
            void prefetch(Address address) const
            {
                if (m_keys) {
                    __builtin_prefetch(&entryAt(entryOffset(address)));
                }
            }

        private:
            friend class FastPageTable;

            // The byte offset of the address's entry in the keys: indexOf's fold, computed from
            // the address in two independent shifts, so that a walk's chain from a link to the
            // entry is short.
            std::uint64_t entryOffset(Address address) const
            {
                return ((address >> m_low_shift) ^ (address >> m_high_shift)) & m_offset_mask;
            }
            const Key &entryAt(std::uint64_t offset) const
            {
                return *reinterpret_cast<const Key *>(reinterpret_cast<const std::uint8_t *>(m_keys) + offset);
            }

            const FastPageTable *m_table = nullptr;
            std::uint64_t m_epoch = 0;
            const Key *m_keys = nullptr;
            bool *m_used = nullptr;
            // the entry index mask, in bytes of the keys
            std::uint64_t m_offset_mask = 0;
            std::uint64_t m_page_mask = 0;
            std::uint64_t m_lookup_key = 0;
            unsigned m_page_shift = 0;
            // the page number's shift and its fold's, less log2 of the entry size
            unsigned m_low_shift = 0;
            unsigned m_high_shift = 0;
        };

        View view() const
        {
            assert(apiMutexHeld());
            View result;
            result.m_table = this;
            result.m_epoch = m_epoch;
            // (a view of pages below 16 bytes finds nothing: its entry offset can't be shifted out)
            result.m_keys = m_page_shift >= c_key_shift ? m_keys.get() : nullptr;
            result.m_used = m_used.get();
            result.m_offset_mask = (size() - 1) * sizeof(Key);
            result.m_page_mask = (std::uint64_t(1) << m_page_shift) - 1;
            result.m_lookup_key = m_lookup_key;
            result.m_page_shift = m_page_shift;
            result.m_low_shift = m_page_shift - c_key_shift;
            result.m_high_shift = m_page_shift + m_bits - c_key_shift;
            return result;
        }

        unsigned pageShift() const { return m_page_shift; }

        // The bytes of the page at the state the table serves, or null; a hit is recorded.
        std::uint8_t *findBytes(std::uint64_t page_num) const
        {
            assert(apiMutexHeld());
            const std::uint64_t index = indexOf(page_num);
            if (!m_keys || !served(page_num) || m_keys[index].m_key != ((page_num << m_page_shift) | m_lookup_key)) {
                return nullptr;
            }
            m_used[index] = true;
            return m_keys[index].m_buffer;
        }

        // The page's entry at the state the table serves, or none; a hit is recorded.
        bool find(std::uint64_t page_num, Hit &hit) const
        {
            std::uint8_t *buffer = findBytes(page_num);
            if (!buffer) {
                return false;
            }
            const Locked &locked = m_locks[indexOf(page_num)];
            hit = {buffer, locked.m_resource, locked.m_own_state};
            return true;
        }

        // Enters the lock as the page's version for reading at the state (own_state: it is that
        // state's version); at another state than the table's the table is emptied first. A lock
        // already in another table (a version a view shares) is left out, and so is a page at
        // or above 2^52.
        // Requires: the lock is recycled and is what the page maps give for a read at the state.
        void enter(std::uint64_t page_num, std::uint32_t state_num, DP_Lock &lock, bool own_state);
        // The page's versions changed: its entry goes.
        void forget(std::uint64_t page_num);
        // Empties the table.
        void clear();
        // Takes the lock out; called through the lock when the recycler lets it go.
        void remove(ResourceLock &lock);
        // Whether the lock's entry recorded a hit since the last call; clears the record.
        bool takeUse(const ResourceLock &lock);

    private:
        // Whether the calling thread holds the API mutex, as every use of a table must.
        static bool apiMutexHeld() noexcept;

        static constexpr unsigned MIN_BITS = 10;
        static constexpr unsigned MAX_BITS = 16;
        // a key: the page's address in the low bits, the generation above
        static constexpr unsigned ADDRESS_BITS = 52;
        // below the all-ones of NO_LOOKUP
        static constexpr std::uint32_t MAX_GENERATION = (std::uint32_t(1) << (64 - ADDRESS_BITS)) - 2;

        std::uint64_t indexOf(std::uint64_t page_num) const
        {
            return (page_num ^ (page_num >> m_bits)) & ((std::uint64_t(1) << m_bits) - 1);
        }
        // Whether the page's address fits a key.
        bool served(std::uint64_t page_num) const { return (page_num >> (ADDRESS_BITS - m_page_shift)) == 0; }
        std::uint64_t keyOf(std::uint64_t page_num) const
        {
            return (page_num << m_page_shift) | (std::uint64_t(m_generation) << ADDRESS_BITS);
        }
        std::uint64_t pageOf(std::uint64_t key) const
        {
            return (key & ((std::uint64_t(1) << ADDRESS_BITS) - 1)) >> m_page_shift;
        }
        static std::uint32_t generationOf(std::uint64_t key) { return static_cast<std::uint32_t>(key >> ADDRESS_BITS); }
        std::uint64_t size() const { return std::uint64_t(1) << m_bits; }
        void allocate();
        void vacate(std::uint64_t index);
        // Lookups find the current generation while the table's state is the one it serves.
        void update()
        {
            m_lookup_key = m_serving == m_state_num ? std::uint64_t(m_generation) << ADDRESS_BITS : NO_LOOKUP;
            ++m_epoch;
        }
        // Twice the entries, the current generation's locks moved over, the others let go.
        void grow();

        const unsigned m_page_shift;
        std::unique_ptr<Key[]> m_keys;
        std::unique_ptr<Locked[]> m_locks;
        // A hit since the recycler last looked (see takeUse), by entry.
        std::unique_ptr<bool[]> m_used;
        unsigned m_bits = MIN_BITS;
        std::uint32_t m_state_num = 0;
        std::uint32_t m_generation = 1;
        std::optional<std::uint32_t> m_serving;
        // What a lookup adds to the page number to make the key it looks for.
        static constexpr std::uint64_t NO_LOOKUP = ~std::uint64_t(0);
        std::uint64_t m_lookup_key = NO_LOOKUP;
        // Pages that pushed another page of the current generation out since the last growth.
        std::uint64_t m_conflicts = 0;
        // Counts the changes that end the views taken before (allocation, growth, update).
        std::uint64_t m_epoch = 0;
    };

}
