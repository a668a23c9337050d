// CacheRecycler: the workspace-wide holder of recently used page locks, which keeps them in
// memory within a byte budget. List 0 holds ordinary locks, list 1 those mapped with no_cache
// (a flush pass keeps it to an eighth of what remains); each runs from the least recently used
// lock (front) to the most recently used (back). Over budget, a flush pass drops the least
// recently used locks that nobody else holds and that are clean, asks for dirty pages to be
// written when too much of the cache is dirty, and throttles itself when it frees too little.
// A lock used again (use()) is only marked; eviction gives a marked lock a second round at the
// back. A lock that leaves the lists leaves its page cache's fast page table first.
// Thread-safety: every call takes the recycler's mutex, except release(), whose caller holds it
// (see lock()), and use() of a recorded lock, which only marks it. A call that may let locks go
// (update, release, clear, resize, destruction) takes them out of their page caches' fast page
// tables, so with locks of a prefix it runs under the API mutex, as every path that maps pages
// does. The flush-dirty callback runs with the mutex held and must not call back into the
// recycler; the cache-flushed callback runs after the mutex was released.
// Invariants: a list's size is the sum of usedMem() over its locks; a lock carries the recycled
// flag exactly while it is in a list, and its recycler position is then its list node.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <core/memory/FixedList.hpp>
#include <core/memory/ResourceLock.hpp>

namespace hvk
{

    class CacheRecycler
    {
    public:
        using LockList = FixedList<std::shared_ptr<ResourceLock>>;
        static_assert(sizeof(LockList::Node) == 32);

        // Asks for about that many dirty bytes to be written out.
        using FlushDirtyCallback = std::function<void(std::uint64_t bytes)>;
        // Told whether a flush pass reached its goal; answers whether its own clean-up is done.
        using CacheFlushedCallback = std::function<bool(bool goal_reached)>;
        // Steady time in nanoseconds.
        using Clock = std::function<std::uint64_t()>;

        static constexpr std::uint64_t DEFAULT_FLUSH_SIZE = 0x10000000;
        static constexpr std::uint64_t MAX_BACK_OFF_NS = 1000000000;

        // dirty_meter: the bytes held in dirty page locks of all prefixes, kept by their caches.
        CacheRecycler(std::uint64_t capacity, std::atomic<std::uint64_t> &dirty_meter,
                      std::optional<std::uint64_t> flush_size = {}, FlushDirtyCallback flush_dirty = {},
                      CacheFlushedCallback cache_flushed = {}, Clock clock = steadyNow);
        ~CacheRecycler();

        // Records a use of the lock: a recorded one moves to the back, a new one is appended,
        // after a flush pass when the budget is exceeded; a lock larger than the whole budget
        // is not kept, and then no callback is called. An empty lock records nothing.
        // Then, when a pass ran or the cache-flushed callback last answered false, calls that
        // callback with whether the pass reached its goal (false when none ran).
        void update(const std::shared_ptr<ResourceLock> &lock);
        // A use as update records it, but for a lock already recorded without the mutex or a
        // move: the lock is marked used, and an eviction walk that meets a marked lock clears
        // the mark and moves the lock to the back instead of dropping it (second chance). What
        // the page caches call on every hit.
        void use(const std::shared_ptr<ResourceLock> &lock);

        // The recycler's own reference to a lock it holds, to share without locking a weak one.
        // Requires: the lock is recycled, and no other thread changes the lists meanwhile.
        static const std::shared_ptr<ResourceLock> &reference(const ResourceLock &lock)
        {
            return static_cast<const LockList::Node *>(lock.getRecyclePtr())->m_value;
        }

        // The guard that release() asks for.
        std::unique_lock<std::mutex> lock();
        // Takes the lock out of its list; nothing when it is not recycled.
        // Requires: guard holds this recycler's mutex; the caller keeps the lock alive.
        void release(ResourceLock &lock, const std::unique_lock<std::mutex> &guard);

        // Calls back with every lock of list 0, then of list 1, each from the front, under the
        // mutex.
        void forEach(const std::function<void(const std::shared_ptr<ResourceLock> &)> &callback);

        // Drops every lock that nobody else holds and that is clean.
        void clear();
        // A smaller budget shrinks the lists to fit it.
        void resize(std::uint64_t capacity);
        // 0 keeps the current flush size.
        void setFlushSize(std::uint32_t flush_size);

        std::uint64_t size() const;
        std::uint64_t getCapacity() const;
        // Bytes of list 0 and of list 1.
        std::array<std::uint64_t, 2> getDetailedSize() const;

    private:
        struct PassResult
        {
            bool m_ran = false;
            bool m_goal_reached = false;
        };

        std::uint64_t m_capacity;
        LockList m_lists[2];
        std::uint64_t m_sizes[2] = {0, 0};
        std::atomic<std::uint64_t> &m_dirty_meter;
        std::uint64_t m_flush_size;
        mutable std::mutex m_mutex;
        FlushDirtyCallback m_flush_dirty;
        CacheFlushedCallback m_cache_flushed;
        // Read and written outside the mutex, by whichever update() calls the callback.
        std::atomic<bool> m_last_result = true;
        Clock m_clock;
        std::uint64_t m_next_flush_time = 0;
        std::uint64_t m_back_off = 0;

        static std::uint64_t steadyNow();

        // The members below require the mutex.
        PassResult flushPass(int list);
        // Fits both lists into the budget, list 1 into an eighth of it.
        void shrinkAll(std::uint64_t budget);
        void shrink(int list, std::uint64_t target);
        // Returns the bytes freed; the caller subtracts them from the list's size.
        std::uint64_t evict(int list, std::uint64_t bytes);
        // Grows the list's pool to at least node_count nodes.
        void reservePool(int list, std::size_t node_count);
    };

}
