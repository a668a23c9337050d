// FixtureThread: the timed loop of a workspace background thread: wait the interval (or until
// stopped), prepare a cycle, visit every fixture still alive in the order added, close the
// cycle. The workspace starts a std::thread on run and holds fixtures here only weakly: a
// fixture released by its owners drops out at the next cycle. A failure in a cycle does not
// stop the loop: the first one is kept for rethrowIfFailed, the cycle's other fixtures are
// still visited and the loop goes on, so a fixture whose commit failed is retried.
// Thread-safe: the fixture list, the stop flag and the kept failure are guarded by the
// thread's mutex, which no visit holds, so addFixture never waits for a refresh or a commit;
// the interval is atomic and read at each wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include <workspace/Fixture.hpp>

namespace hvk
{

    class FixtureThread
    {
    public:
        explicit FixtureThread(std::uint64_t interval_ms);
        virtual ~FixtureThread() = default;
        FixtureThread(const FixtureThread &) = delete;
        FixtureThread &operator=(const FixtureThread &) = delete;

        void addFixture(const swine_ptr<Fixture> &fixture);
        // Takes effect at the next wait; 0 runs the cycles without waiting.
        void setInterval(std::uint64_t interval_ms) { m_interval.store(interval_ms, std::memory_order_relaxed); }
        std::uint64_t getInterval() const { return m_interval.load(std::memory_order_relaxed); }
        // The loop ends at its next wait, at once when it is waiting; a stop during a cycle is
        // seen when the cycle ends.
        void stop();
        // Rethrows the first failure a cycle kept, if any.
        void rethrowIfFailed() const;
        // The thread body; returns once stopped.
        void run();

    protected:
        // Requires (for both): called by run, on the loop's thread.
        virtual void onUpdate(const swine_ptr<Fixture> &fixture) = 0;
        virtual void onFixtureAdded(const swine_ptr<Fixture> &) {}
        // Opens the cycle's context; false skips the cycle (nothing was taken).
        virtual bool prepareContext() = 0;
        // Ends the cycle: its locks go, then its callbacks run.
        virtual void closeContext() = 0;
        // Drops the cycle's context: its locks go, its callbacks do not run. Never throws.
        virtual void abortContext() noexcept = 0;

    private:
        void runCycle();
        std::vector<swine_ptr<Fixture>> takeLiveFixtures();
        void keepFailure(std::exception_ptr failure);

        std::atomic<std::uint64_t> m_interval;
        std::condition_variable m_wake;
        mutable std::mutex m_mutex;
        bool m_stop = false;
        std::exception_ptr m_failure;
        std::vector<weak_swine_ptr<Fixture>> m_fixtures;
    };

}
