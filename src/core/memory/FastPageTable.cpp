/*
 * Fills and empties a direct-mapped table from page numbers to locks. An entry and its lock refer
 * to each other, so the paths that end an entry also clear the lock's table pointer. A change of
 * state only raises the generation: old entries can't be found any more, but their locks stay
 * registered until their places are vacated. Repeated conflicts between current entries make enter
 * double the table and try again.
 */
#include <core/memory/FastPageTable.hpp>

#include <bindings/python/PyToolkit.hpp>
#include <core/memory/DP_Lock.hpp>

namespace hvk
{

    FastPageTable::~FastPageTable()
    {
        if (m_keys) {
            for (std::uint64_t i = 0; i < size(); ++i) {
                vacate(i);
            }
        }
    }

    bool FastPageTable::apiMutexHeld() noexcept { return python::PyToolkit::m_api_mutex.heldByThisThread(); }

    void FastPageTable::allocate()
    {
        m_keys = std::make_unique<Key[]>(size());
        m_locks = std::make_unique<Locked[]>(size());
        m_used = std::make_unique<bool[]>(size());
        // Views hold raw pointers into the arrays, so replacing these must end every view taken
        // before.
        ++m_epoch;
    }

    void FastPageTable::vacate(std::uint64_t index)
    {
        if (DP_Lock *lock = m_locks[index].m_lock) {
            lock->setFastTable(nullptr);
            m_locks[index] = Locked();
            m_keys[index] = Key();
            m_used[index] = false;
        }
    }

    void FastPageTable::enter(std::uint64_t page_num, std::uint32_t state_num, DP_Lock &lock, bool own_state)
    {
        assert(apiMutexHeld());
        if ((lock.getFastTable() && lock.getFastTable() != this) || !served(page_num)) {
            return;
        }
        if (!m_keys) {
            allocate();
        }
        if (state_num != m_state_num) {
            // The update inside clear still compares the old state number, so the lookup key must
            // be computed again once m_state_num is set.
            clear();
            m_state_num = state_num;
            update();
        }
        const std::uint64_t index = indexOf(page_num);
        Locked &locked = m_locks[index];
        if (locked.m_lock && locked.m_lock != &lock) {
            // Only pushing out an entry of the current generation counts as a conflict. At 1024
            // entries the 513th one grows the table; below that, or at MAX_BITS, the old entry
            // just goes.
            if (generationOf(m_keys[index].m_key) == m_generation && ++m_conflicts > size() / 2 &&
                m_bits < MAX_BITS) {
                grow();
                // Growth replaced the arrays, so index and locked no longer hold. The retry can't
                // grow again, since the conflict count restarted at 0.
                enter(page_num, state_num, lock, own_state);
                return;
            }
            vacate(index);
        }
        m_keys[index] = {keyOf(page_num), lock.getBuffer()};
        locked.m_lock = &lock;
        locked.m_resource = &lock;
        locked.m_own_state = own_state;
        m_used[index] = false;
        lock.setFastTable(this);
    }

    void FastPageTable::forget(std::uint64_t page_num)
    {
        assert(apiMutexHeld());
        if (m_keys) {
            const std::uint64_t index = indexOf(page_num);
            const std::uint64_t key = m_keys[index].m_key;
            // The generation is not compared, so an outdated entry of the page goes too.
            if (m_locks[index].m_lock && pageOf(key) == page_num) {
                vacate(index);
            }
        }
    }

    void FastPageTable::clear()
    {
        assert(apiMutexHeld());
        if (++m_generation > MAX_GENERATION) {
            // the generations wrapped: no old entry may look current
            for (std::uint64_t i = 0; m_keys && i < size(); ++i) {
                vacate(i);
            }
            // Generation 0 is not used: with it, the key of page 0 would equal the 0 of an empty
            // entry.
            m_generation = 1;
        }
        m_conflicts = 0;
        update();
    }

    void FastPageTable::remove(ResourceLock &lock)
    {
        assert(apiMutexHeld());
        // Requires allocated arrays, which holds for a lock that was entered here.
        const std::uint64_t index = indexOf(lock.getAddress() >> m_page_shift);
        if (m_locks[index].m_lock == &lock) {
            m_locks[index] = Locked();
            m_keys[index] = Key();
            m_used[index] = false;
        }
        lock.setFastTable(nullptr);
    }

    bool FastPageTable::takeUse(const ResourceLock &lock)
    {
        assert(apiMutexHeld());
        const std::uint64_t index = indexOf(lock.getAddress() >> m_page_shift);
        const bool used = m_locks[index].m_lock == &lock && m_used[index];
        m_used[index] = false;
        return used;
    }

    void FastPageTable::grow()
    {
        std::unique_ptr<Key[]> old_keys = std::move(m_keys);
        std::unique_ptr<Locked[]> old_locks = std::move(m_locks);
        std::unique_ptr<bool[]> old_used = std::move(m_used);
        // Taken before m_bits changes, because size() follows it. With 10 bits, pages 1 and 1024
        // both fold to index 1; with 11 bits they get 1 and 1024.
        const std::uint64_t old_size = size();
        ++m_bits;
        allocate();
        m_conflicts = 0;
        for (std::uint64_t i = 0; i < old_size; ++i) {
            DP_Lock *lock = old_locks[i].m_lock;
            if (!lock) {
                continue;
            }
            const std::uint64_t key = old_keys[i].m_key;
            const std::uint64_t index = indexOf(pageOf(key));
            // Pages from different old places can fold to the same new one; the first moved keeps
            // it. A lock left behind must drop its table pointer, while a moved one already names
            // this table.
            if (generationOf(key) != m_generation || m_locks[index].m_lock) {
                lock->setFastTable(nullptr);
                continue;
            }
            m_keys[index] = old_keys[i];
            m_locks[index] = old_locks[i];
            m_used[index] = old_used[i];
        }
    }

}
