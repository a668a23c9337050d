/*
 * Tests a mutex with shared and unique holds through scoped locks that climb from no hold to
 * shared to unique and step down again. The single-threaded tests observe the mutex after an
 * operation by probing it with a second, short-lived scoped lock. The threaded tests check that
 * timed waits end when a holder leaves, that a contested upgrade fails without losing the shared
 * hold, and that writers stay exclusive under load.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include <core/utils/progressive_mutex.hpp>

namespace hvk
{

    namespace
    {
        using Lock = progressive_mutex::scoped_lock;

        // The order of the values matters: operator<< below uses them as indexes into its names.
        enum class Held
        {
            nothing,
            shared,
            unique
        };

        // gtest uses this operator to print a failed comparison, so messages name the hold.
        std::ostream &operator<<(std::ostream &os, Held held)
        {
            const char *names[] = {"nothing", "shared", "unique"};
            return os << names[static_cast<int>(held)];
        }

        // What another scoped lock finds without waiting for shared holders. Requires: no
        // scoped lock is on its way to the unique hold.
        Held probe(progressive_mutex &mutex)
        {
            // Both attempts have a zero wait, so the probe can run on the very thread that holds
            // the mutex without blocking on it. Whatever the probe acquires goes with its
            // destructor.
            Lock other(mutex);
            // Other shared holders do not stop a reader, so a refusal means a unique holder.
            if (!other.readLockWait(0)) {
                return Held::unique;
            }
            other.release();
            // The probe's own shared hold is gone by now, so a refusal here comes from somebody
            // else's shared hold.
            return other.uniqueLockWait(0) ? Held::nothing : Held::shared;
        }

        enum class Op
        {
            lock,
            readLock,
            uniqueLock,
            readLockWait0,
            uniqueLockWait0,
            upgrade,
            downgrade,
            release
        };

        // Operations that return nothing report true, so that each table row can state one
        // expected result. The plain lock calls may block forever, so a case may use them only
        // where its single lock can succeed alone.
        bool apply(Lock &lock, Op op)
        {
            switch (op) {
            case Op::lock:
                lock.lock();
                return true;
            case Op::readLock:
                lock.readLock();
                return true;
            case Op::uniqueLock:
                lock.uniqueLock();
                return true;
            case Op::readLockWait0:
                return lock.readLockWait(0);
            case Op::uniqueLockWait0:
                return lock.uniqueLockWait(0);
            case Op::upgrade:
                return lock.upgradeToUniqueLock();
            case Op::downgrade:
                lock.downgradeLock();
                return true;
            case Op::release:
                lock.release();
                return true;
            }
            // Reached only by a value outside the enum, since the switch covers all of its
            // enumerators.
            return false;
        }
    }

    TEST(ProgressiveMutexTest, ScopedLockClimbsAndDescendsAlone)
    {
        // One table row: the operation, the result it must return and the hold the probe must find
        // afterwards.
        struct Step
        {
            Op op;
            bool result;
            Held held;
        };
        struct Case
        {
            const char *name;
            std::vector<Step> steps;
        };
        // lock() climbs one level per call and stays at unique; downgradeLock() descends one level
        // per call and stays at nothing. The last two cases stop while still holding, which leaves
        // the cleanup to the destructor.
        const Case cases[] = {
            {"lock climbs one step at a time",
             {{Op::lock, true, Held::shared},
              {Op::lock, true, Held::unique},
              {Op::lock, true, Held::unique},
              {Op::release, true, Held::nothing},
              {Op::release, true, Held::nothing}}},
            {"downgrade descends to nothing",
             {{Op::uniqueLock, true, Held::unique},
              {Op::downgrade, true, Held::shared},
              {Op::downgrade, true, Held::nothing},
              {Op::downgrade, true, Held::nothing},
              {Op::lock, true, Held::shared}}},
            {"read locks keep the hold they find",
             {{Op::readLock, true, Held::shared},
              {Op::readLock, true, Held::shared},
              {Op::uniqueLock, true, Held::unique},
              {Op::readLock, true, Held::unique},
              {Op::readLockWait0, true, Held::unique},
              {Op::uniqueLock, true, Held::unique}}},
            {"only shared holder upgrades at once",
             {{Op::lock, true, Held::shared},
              {Op::upgrade, true, Held::unique},
              {Op::upgrade, true, Held::unique},
              {Op::downgrade, true, Held::shared},
              {Op::lock, true, Held::unique}}},
            {"upgrade from no hold", {{Op::upgrade, true, Held::unique}, {Op::release, true, Held::nothing}}},
            {"zero waits on a free mutex",
             {{Op::readLockWait0, true, Held::shared},
              {Op::readLockWait0, true, Held::shared},
              {Op::uniqueLockWait0, true, Held::unique},
              {Op::uniqueLockWait0, true, Held::unique},
              {Op::downgrade, true, Held::shared}}},
            {"destructor gives up the unique hold", {{Op::uniqueLockWait0, true, Held::unique}}},
            {"destructor gives up a shared hold", {{Op::readLock, true, Held::shared}}},
        };
        for (const auto &c : cases) {
            // Each case gets a new mutex, so a hold leaked by one case cannot disturb the next.
            progressive_mutex mutex;
            {
                // Lives in an inner block so that it is destroyed before the last probe.
                Lock lock(mutex);
                // A case stops at its first mismatch: later steps could wait forever.
                bool as_expected = true;
                for (std::size_t i = 0; i < c.steps.size() && as_expected; ++i) {
                    const Step &step = c.steps[i];
                    const bool result = apply(lock, step.op);
                    const Held held = probe(mutex);
                    EXPECT_EQ(result, step.result) << c.name << ", step " << i;
                    EXPECT_EQ(held, step.held) << c.name << ", step " << i;
                    as_expected = result == step.result && held == step.held;
                }
            }
            EXPECT_EQ(probe(mutex), Held::nothing) << c.name << ", after the destructor";
        }
    }

    TEST(ProgressiveMutexTest, SharedHoldsAddUpAndTheLastOneLetsTheWriterIn)
    {
        progressive_mutex mutex;
        Lock a(mutex);
        Lock b(mutex);
        a.lock();
        b.readLock();
        // One of two shared holders leaves; the other must still keep a writer out until it steps
        // down as well.
        a.release();
        EXPECT_EQ(probe(mutex), Held::shared);
        b.downgradeLock();
        EXPECT_EQ(probe(mutex), Held::nothing);
    }

    TEST(ProgressiveMutexTest, ZeroWaitsGiveUpAtOnce)
    {
        progressive_mutex mutex;
        {
            Lock writer(mutex);
            Lock reader(mutex);
            writer.uniqueLock();
            EXPECT_FALSE(reader.readLockWait(0));
            // A negative time must act like zero, not like an endless wait.
            EXPECT_FALSE(reader.readLockWait(-1));
            writer.release();
            // The reader still holds nothing: its next lock() is a shared hold.
            reader.lock();
            EXPECT_EQ(probe(mutex), Held::shared);
        }
        // uniqueLockWait(0) while another lock holds a shared hold, from mode 0 and from mode 1.
        for (const bool own_shared : {false, true}) {
            Lock other(mutex);
            Lock waiter(mutex);
            other.lock();
            if (own_shared) {
                waiter.lock();
            }
            // A failure that starts from a shared hold gives that hold up too, unlike a failed
            // upgradeToUniqueLock(), which keeps it.
            EXPECT_FALSE(waiter.uniqueLockWait(0)) << own_shared;
            // Counter and writer mutex as before, and no hold left with the waiter: the other
            // lock is the only shared holder and upgrades without waiting.
            EXPECT_EQ(probe(mutex), Held::shared) << own_shared;
            EXPECT_TRUE(other.upgradeToUniqueLock()) << own_shared;
            other.release();
            EXPECT_EQ(probe(mutex), Held::nothing) << own_shared;
            // One lock() call climbs one level, so finding shared here, not unique, confirms that
            // the waiter started from no hold.
            waiter.lock();
            EXPECT_EQ(probe(mutex), Held::shared) << own_shared;
        }
    }

    TEST(ProgressiveMutexTest, TimedWaitsGiveUpWhileTheHoldStays)
    {
        progressive_mutex mutex;
        Lock holder(mutex);
        Lock waiter(mutex);
        holder.uniqueLock();
        // The holder belongs to this same thread and cannot leave during the wait, so only the
        // time limit can end it.
        EXPECT_FALSE(waiter.readLockWait(2000));
        // Readers could enter from here on, but a unique request still has to wait for the shared
        // hold.
        holder.downgradeLock();
        EXPECT_FALSE(waiter.uniqueLockWait(2000));
        holder.release();
        EXPECT_EQ(probe(mutex), Held::nothing);
    }

    TEST(ProgressiveMutexTest, TimedWaitsSucceedWhenTheHolderLeaves)
    {
        // Only an upper limit: a working wait ends when the holder leaves, so a slow machine
        // should not turn success into a timeout.
        constexpr ProgressiveMutexDuration long_wait = 30'000'000;
        struct Case
        {
            const char *name;
            // Lambdas without captures convert to these plain function pointers; they can still
            // use long_wait because it is a constexpr constant.
            void (*hold)(Lock &);
            bool (*wait)(Lock &);
            Held held;
        };
        const Case cases[] = {
            {"read wait for the unique holder", [](Lock &l) { l.uniqueLock(); },
             [](Lock &l) { return l.readLockWait(long_wait); }, Held::shared},
            {"unique wait for the shared holder", [](Lock &l) { l.readLock(); },
             [](Lock &l) { return l.uniqueLockWait(long_wait); }, Held::unique},
        };
        for (const auto &c : cases) {
            progressive_mutex mutex;
            Lock holder(mutex);
            c.hold(holder);
            std::atomic<bool> waiting{false};
            // This and held_then need no atomics: the waiter writes them, and the main thread
            // reads them only after join().
            bool acquired = false;
            Held held_then = Held::nothing;
            std::thread waiter([&] {
                // Owned by the thread, so its hold ends before join() returns. That is why the
                // resulting hold is probed inside the thread, while the final probe must find
                // nothing.
                Lock lock(mutex);
                waiting = true;
                acquired = c.wait(lock);
                if (acquired) {
                    held_then = probe(mutex);
                }
            });
            while (!waiting) {
                std::this_thread::yield();
            }
            // Only makes the waiting path likely; the outcome does not depend on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            holder.release();
            waiter.join();
            EXPECT_TRUE(acquired) << c.name;
            EXPECT_EQ(held_then, c.held) << c.name;
            EXPECT_EQ(probe(mutex), Held::nothing) << c.name;
        }
    }

    TEST(ProgressiveMutexTest, UpgradeFailsWhileAnotherAcquiresAndKeepsTheSharedHold)
    {
        progressive_mutex mutex;
        Lock mine(mutex);
        mine.lock();
        // Set only once the other thread has the unique hold, so false means that `mine` is still
        // keeping it out.
        std::atomic<bool> other_unique{false};
        std::thread other([&] {
            Lock lock(mutex);
            // Holds the writer mutex and waits for `mine` to leave.
            lock.uniqueLock();
            other_unique = true;
        });
        // An upgrade fails only once the other thread holds the writer mutex; until then each
        // upgrade wins, and is given back.
        while (mine.upgradeToUniqueLock()) {
            EXPECT_FALSE(other_unique.load());
            // Steps down to shared, never to nothing: the other thread can then take the writer
            // mutex but cannot complete its unique hold.
            mine.downgradeLock();
            std::this_thread::yield();
        }
        EXPECT_FALSE(other_unique.load());
        {
            // A new reader still gets in while a writer is waiting. Its hold has to end with this
            // block, because the writer would otherwise wait for it forever, and mine.lock() below
            // for the writer.
            Lock peek(mutex);
            EXPECT_TRUE(peek.readLockWait(0));
        }
        EXPECT_FALSE(other_unique.load());
        // Gives up the shared hold and waits its turn, so the other acquirer finishes first.
        mine.lock();
        // The other thread sets the flag before its lock is destroyed, so once `mine` has followed
        // it into the unique hold the flag must be visible.
        EXPECT_TRUE(other_unique.load());
        other.join();
        EXPECT_EQ(probe(mutex), Held::unique);
        mine.release();
        EXPECT_EQ(probe(mutex), Held::nothing);
    }

    TEST(ProgressiveMutexTest, StressKeepsTheUniqueHoldExclusive)
    {
        progressive_mutex mutex;
        // Written in pairs under the unique hold, read under any hold.
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        std::atomic<std::uint64_t> writes{0};
        // Atomic because several readers may look, and add to it, at the same time.
        std::atomic<std::uint64_t> torn{0};
        // write() changes both numbers within one unique hold, so under any hold they must be
        // equal; a difference means that a reader overlapped a writer.
        auto look = [&] {
            if (first != second) {
                ++torn;
            }
        };
        auto write = [&] {
            ++first;
            ++second;
            ++writes;
        };
        constexpr int thread_count = 6;
        constexpr int rounds = 5000;
        std::atomic<int> finished{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t) {
            threads.emplace_back([&, t] {
                // Each thread owns a generator with a fixed seed, so its choices repeat from run
                // to run and need no synchronisation.
                std::minstd_rand rng(static_cast<unsigned>(t + 1));
                for (int i = 0; i < rounds; ++i) {
                    // Destroyed at the end of each round, which gives up whatever hold the chosen
                    // case ends with.
                    Lock lock(mutex);
                    switch (rng() % 6) {
                    case 0:
                        lock.readLock();
                        look();
                        break;
                    case 1:
                        // Look first, create second.
                        lock.lock();
                        look();
                        if (!lock.upgradeToUniqueLock()) {
                            // The failed upgrade kept the shared hold, so one lock() call leads to
                            // unique. It gives up the shared hold on the way, so another thread
                            // may write in between and anything seen by the earlier look() may be
                            // stale.
                            lock.lock();
                        }
                        write();
                        lock.downgradeLock();
                        // The downgrade keeps a shared hold, so looking is still allowed.
                        look();
                        break;
                    case 2:
                        lock.lock();
                        look();
                        // The second call climbs from shared to unique; without it the write would
                        // run beside other readers.
                        lock.lock();
                        write();
                        break;
                    case 3:
                        lock.uniqueLock();
                        write();
                        break;
                    case 4:
                        // A wait that times out leaves no hold, so the pair must not be touched in
                        // that case.
                        if (lock.uniqueLockWait(50)) {
                            write();
                        }
                        break;
                    case 5:
                        if (lock.readLockWait(50)) {
                            look();
                        }
                        break;
                    }
                }
                ++finished;
            });
        }
        // A deadlock ends the run with a message instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls instead of joining straight away, because join() would block forever on a
        // deadlocked thread.
        while (finished < thread_count) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fputs("progressive_mutex stress: deadlock\n", stderr);
                // Stuck threads cannot be joined, and leaving the scope with joinable std::thread
                // objects would terminate the program anyway.
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (auto &thread : threads) {
            thread.join();
        }
        EXPECT_EQ(torn.load(), 0u);
        // Overlapping writers could lose an increment of the plain numbers but not of the atomic
        // count, so a lost update shows as a difference here.
        EXPECT_EQ(first, writes.load());
        EXPECT_EQ(second, writes.load());
        EXPECT_EQ(probe(mutex), Held::nothing);
    }

}
