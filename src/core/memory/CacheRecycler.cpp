/*
 * Keeps page locks alive in two recency lists and evicts from their fronts when the byte budget is
 * exceeded. A new lock enters through update(), which may start flushPass(); that sets a budget,
 * shrinkAll() divides it between the lists, and shrink() calls evict() until the target is met or
 * two rounds are over. Repeated hits go through use(), which leaves a mark that evict() reads
 * later. The sizes, the lists and the nodes stored in the locks must change together under the
 * mutex.
 */
#include <core/memory/CacheRecycler.hpp>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

namespace hvk
{

    namespace
    {
        // The nodes a list keeps ready: one per 4 KiB of budget, at most 4096 (128 KiB), so that a
        // workspace of the default 2 GiB budget starts and closes without a pool it may never
        // fill; a full list doubles its pool.
        constexpr std::size_t c_max_ready_nodes = 4096;

        // Rounds up to whole pages without overflowing: 4096 bytes give 1 node and 4097 give 2.
        // Zero is handled apart because capacity - 1 would wrap around.
        std::size_t poolNodes(std::uint64_t capacity)
        {
            const std::uint64_t pages = capacity == 0 ? 0 : ((capacity - 1) >> 12) + 1;
            return static_cast<std::size_t>(std::min<std::uint64_t>(pages, c_max_ready_nodes));
        }

        int listOf(const ResourceLock &lock)
        {
            return lock.getAccessOptions()[AccessOptions::no_cache] ? 1 : 0;
        }

        // The stored position is meaningful only while the lock is recycled, and reservePool() has
        // to renew it when the nodes move.
        CacheRecycler::LockList::Node *nodeOf(const ResourceLock &lock)
        {
            return static_cast<CacheRecycler::LockList::Node *>(lock.getRecyclePtr());
        }
    }

    CacheRecycler::CacheRecycler(std::uint64_t capacity, std::atomic<std::uint64_t> &dirty_meter,
                                 std::optional<std::uint64_t> flush_size, FlushDirtyCallback flush_dirty,
                                 CacheFlushedCallback cache_flushed, Clock clock)
        : m_capacity(capacity), m_lists{LockList(poolNodes(capacity)), LockList(poolNodes(capacity))},
          m_dirty_meter(dirty_meter), m_flush_size(flush_size.value_or(DEFAULT_FLUSH_SIZE)),
          m_flush_dirty(std::move(flush_dirty)), m_cache_flushed(std::move(cache_flushed)), m_clock(std::move(clock))
    {
    }

    CacheRecycler::~CacheRecycler()
    {
        // Locks that others still hold must not look recycled once the lists are gone.
        for (auto &list : m_lists) {
            for (auto &node : list) {
                node.m_value->leaveFastTable();
                node.m_value->setRecycled(false);
            }
        }
    }

    std::uint64_t CacheRecycler::steadyNow()
    {
        // A steady clock keeps the back-off times in flushPass() unaffected by changes to the
        // system time.
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }

    void CacheRecycler::update(const std::shared_ptr<ResourceLock> &lock)
    {
        PassResult pass;
        if (lock) {
            std::unique_lock<std::mutex> guard(m_mutex);
            const int i = listOf(*lock);
            LockList &list = m_lists[i];
            if (lock->isRecycled()) {
                // The move to the back already accounts for an earlier use, so the mark is
                // cleared; left set, it would earn the lock another round in evict().
                lock->takeUse();
                list.moveToBack(nodeOf(*lock));
            } else {
                const std::uint64_t used = lock->usedMem();
                if (used > m_capacity) {
                    return;
                }
                // The new bytes are counted before the pass so that it makes room for them. The
                // lock itself is not in a list yet, so this pass cannot evict it, and it is
                // appended even if the pass frees too little.
                m_sizes[i] += used;
                if (m_sizes[0] + m_sizes[1] > m_capacity) {
                    pass = flushPass(i);
                }
                // The minimum of 1 serves a pool without nodes, where doubling 0 would still leave
                // no room to append.
                if (list.size() == list.capacity()) {
                    reservePool(i, std::max<std::size_t>(2 * list.size(), 1));
                }
                lock->takeUse();
                // The node is taken after any growth of the pool, which may move nodes, and the
                // position is stored before the flag that declares it valid.
                lock->setRecyclePtr(list.append(lock));
                lock->setRecycled(true);
            }
        }
        // A callback that answered false is called again, with false, until it answers true.
        if (m_cache_flushed && (pass.m_ran || !m_last_result.load())) {
            m_last_result.store(m_cache_flushed(pass.m_goal_reached));
        }
    }

    void CacheRecycler::use(const std::shared_ptr<ResourceLock> &lock)
    {
        if (!lock || !lock->isRecycled()) {
            update(lock);
            return;
        }
        lock->markUsed();
        // This path bypasses update(), so it repeats an unfinished clean-up itself; otherwise a
        // run of hits would never call the callback again.
        if (m_cache_flushed && !m_last_result.load()) {
            m_last_result.store(m_cache_flushed(false));
        }
    }

    std::unique_lock<std::mutex> CacheRecycler::lock()
    {
        return std::unique_lock<std::mutex>(m_mutex);
    }

    void CacheRecycler::release(ResourceLock &lock, [[maybe_unused]] const std::unique_lock<std::mutex> &guard)
    {
        assert(guard.owns_lock() && guard.mutex() == &m_mutex);
        if (!lock.isRecycled()) {
            return;
        }
        lock.leaveFastTable();
        lock.setRecycled(false);
        const int i = listOf(lock);
        // Relies on usedMem() returning what update() added; a different value would make the
        // total drift or wrap below zero.
        m_sizes[i] -= lock.usedMem();
        m_lists[i].erase(nodeOf(lock));
    }

    void CacheRecycler::forEach(const std::function<void(const std::shared_ptr<ResourceLock> &)> &callback)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        for (auto &list : m_lists) {
            for (auto &node : list) {
                // The callback must not call a method that takes the mutex, which is not
                // recursive.
                callback(node.m_value);
            }
        }
    }

    void CacheRecycler::clear()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        for (int i = 0; i < 2; ++i) {
            // Asking for the whole size makes the walk run to the end of the list. Marked locks
            // move to the back and are met again in the same walk.
            m_sizes[i] -= evict(i, m_sizes[i]);
        }
    }

    void CacheRecycler::resize(std::uint64_t capacity)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        const bool smaller = capacity < m_capacity;
        // The new capacity is stored first because shrink() sizes the pools from it. Growth needs
        // no work here, as update() enlarges a full pool.
        m_capacity = capacity;
        if (smaller) {
            shrinkAll(capacity);
        }
    }

    void CacheRecycler::setFlushSize(std::uint32_t flush_size)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        if (flush_size != 0) {
            m_flush_size = flush_size;
        }
    }

    std::uint64_t CacheRecycler::size() const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_sizes[0] + m_sizes[1];
    }

    std::uint64_t CacheRecycler::getCapacity() const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_capacity;
    }

    std::array<std::uint64_t, 2> CacheRecycler::getDetailedSize() const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return {m_sizes[0], m_sizes[1]};
    }

    CacheRecycler::PassResult CacheRecycler::flushPass(int list)
    {
        const std::uint64_t now = m_clock();
        // During a back-off no pass runs, and the cache may grow past its budget until the time is
        // over.
        if (now < m_next_flush_time) {
            return {};
        }
        // Capped at half the capacity, so a small budget is not emptied by one pass. With 2 GiB
        // and the default 256 MiB, the lists are shrunk to 1792 MiB.
        const std::uint64_t flush_size = std::min(m_flush_size, m_capacity / 2);
        const std::uint64_t before = m_sizes[0] + m_sizes[1];
        shrinkAll(m_capacity - flush_size);
        const std::uint64_t freed = before - (m_sizes[0] + m_sizes[1]);
        // A pass that frees at most a tenth of the flush size counts as fruitless. The wait then
        // grows 1, 3, 7 nanoseconds and so on, up to the maximum; one fruitful pass resets it.
        if (freed > flush_size / 10) {
            m_back_off = 0;
            m_next_flush_time = 0;
        } else {
            m_back_off = std::min(2 * m_back_off + 1, MAX_BACK_OFF_NS);
            m_next_flush_time = now + m_back_off;
        }
        return {true, m_sizes[list] <= m_capacity - flush_size};
    }

    void CacheRecycler::shrinkAll(std::uint64_t budget)
    {
        // What list 1 does not need goes to list 0. From a budget of 1792 MiB list 1 may keep 224,
        // but if it holds only 100, list 0 may keep 1692.
        const std::uint64_t target1 = std::min(m_sizes[1], budget / 8);
        shrink(1, target1);
        shrink(0, std::min(m_sizes[0], budget - target1));
    }

    void CacheRecycler::shrink(int list, std::uint64_t target)
    {
        // A second eviction finds the locks that the first one had written out.
        for (int round = 0; round < 2 && m_sizes[list] > target; ++round) {
            m_sizes[list] -= evict(list, m_sizes[list] - target);
        }
        // The request is never below the number of locks still listed, since held or dirty ones
        // can outlast both rounds.
        reservePool(list, std::max(m_lists[list].size(), poolNodes(m_capacity)));
    }

    // Requires bytes to be no more than the list's size, or the remaining size below would wrap.
    // It may free less than asked, as held and dirty locks are passed over in place.
    std::uint64_t CacheRecycler::evict(int list, std::uint64_t bytes)
    {
        if (m_flush_dirty) {
            // The dirty part of the cache must not exceed half of what will remain.
            const std::uint64_t half_remaining = (m_sizes[0] + m_sizes[1] - bytes) / 2;
            // If 1000 bytes are cached and 200 are to go, 400 may be dirty; with 550 dirty, the
            // callback is asked for 150.
            const std::uint64_t dirty = m_dirty_meter.load();
            if (dirty > half_remaining) {
                m_flush_dirty(dirty - half_remaining);
            }
        }
        std::uint64_t freed = 0;
        LockList &locks = m_lists[list];
        for (auto it = locks.begin(); it != locks.end() && freed < bytes;) {
            // The iterator steps on before the node is moved or erased, as either would break the
            // walk.
            LockList::Node &node = *it++;
            ResourceLock &lock = *node.m_value;
            if (node.m_value.use_count() > 1 || lock.isDirty()) {
                continue;
            }
            if (lock.takeUse()) {
                // used since it was placed: another round, as if it had moved back then
                locks.moveToBack(&node);
                // When the node was the last one, the walk had already reached the end, so it is
                // set back to meet this lock once more, now without its mark.
                if (it == locks.end()) {
                    it = LockList::iterator(&node);
                }
                continue;
            }
            freed += lock.usedMem();
            lock.leaveFastTable();
            lock.setRecycled(false);
            // Erasing comes last because it can drop the final reference and destroy the lock.
            locks.erase(&node);
        }
        return freed;
    }

    void CacheRecycler::reservePool(int list, std::size_t node_count)
    {
        if (m_lists[list].resize(node_count)) {
            // When resize() answers true, every listed lock gets its node's address anew; nodeOf()
            // and reference() would otherwise follow stale pointers.
            for (auto &node : m_lists[list]) {
                node.m_value->setRecyclePtr(&node);
            }
        }
    }

}
