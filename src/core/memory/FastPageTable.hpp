// FastPageTable: the data-page locks that serve one state of a prefix cache, by page number,
// so that mapping a page already mapped in that state skips the page maps and their mutex. A
// slot holds a page, its lock and the lock's bytes; the lock is one the cache recycler holds,
// and the recycler takes it out (ResourceLock::leaveFastTable) before it lets the lock go, so
// that every lock in the table is alive. The owning cache forgets a page whenever its versions
// change and empties the table whenever the state it serves moves; lookups at another state
// find nothing. Slots are direct-mapped (page number folded on its high bits); a page whose
// slot another page took is simply not found. The table grows while pages keep pushing each
// other out.
// Not synchronised: the cache's mapping thread and the recycler use it under the API lock.
// Invariants: a lock in a slot is recycled and names this table as its table; a slot of an
// older generation is never found.
#pragma once

#include <cstdint>
#include <memory>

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

        struct Slot
        {
            std::uint64_t m_page = 0;
            std::uint8_t *m_buffer = nullptr;
            DP_Lock *m_lock = nullptr;
            std::uint32_t m_generation = 0;
            // The lock is the version of the table's state itself (so it serves writes too).
            bool m_own_state = false;
        };

        // The slot of the page at the state, or null.
        const Slot *find(std::uint64_t page_num, std::uint32_t state_num) const
        {
            if (state_num != m_state_num || !m_slots) {
                return nullptr;
            }
            const Slot &slot = m_slots[indexOf(page_num)];
            return slot.m_page == page_num && slot.m_lock && slot.m_generation == m_generation ? &slot : nullptr;
        }

        // Enters the lock as the page's version for reading at the state (own_state: it is that
        // state's version); at another state than the table's the table is emptied first. A lock
        // already in another table (a version a view shares) is left out.
        // Requires: the lock is recycled and is what the page maps give for a read at the state.
        void enter(std::uint64_t page_num, std::uint32_t state_num, DP_Lock &lock, bool own_state);
        // The page's versions changed: its slot is emptied.
        void forget(std::uint64_t page_num);
        // Empties the table.
        void clear();
        // Takes the lock out; called through the lock when the recycler lets it go.
        void remove(ResourceLock &lock);

    private:
        static constexpr unsigned MIN_BITS = 10;
        static constexpr unsigned MAX_BITS = 16;

        std::uint64_t indexOf(std::uint64_t page_num) const
        {
            return (page_num ^ (page_num >> m_bits)) & ((std::uint64_t(1) << m_bits) - 1);
        }
        void vacate(Slot &slot);
        // Twice the slots, the current generation's locks moved over, the others let go.
        void grow();

        const unsigned m_page_shift;
        std::unique_ptr<Slot[]> m_slots;
        unsigned m_bits = MIN_BITS;
        std::uint32_t m_state_num = 0;
        std::uint32_t m_generation = 1;
        // Pages that pushed another page of the current generation out since the last growth.
        std::uint64_t m_conflicts = 0;
    };

}
