/*
 * Repeats a cycle over weakly held fixtures until the stop flag is seen. A cycle turns the weak
 * references into strong ones, visits the fixtures without the mutex, closes its context and gives
 * the strong references up last. Exceptions from the cycle's steps go to one slot that other
 * threads read.
 */
#include <workspace/FixtureThread.hpp>

#include <algorithm>
#include <chrono>

#include <bindings/python/PyToolkit.hpp>
#include <workspace/Fixture.hpp>

namespace hvk
{

    using python::PyToolkit;

    FixtureThread::FixtureThread(std::uint64_t interval_ms) : m_interval(interval_ms) {}

    void FixtureThread::addFixture(const swine_ptr<Fixture> &fixture)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_fixtures.emplace_back(fixture);
        }
        if (fixture) {
            // Runs on the thread that called addFixture, with the mutex released, so an override
            // may call back into this object.
            onFixtureAdded(fixture);
        }
    }

    void FixtureThread::stop()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the mutex, so the loop cannot test the flag, miss the change and then
            // sleep through the notify.
            m_stop = true;
        }
        m_wake.notify_all();
    }

    void FixtureThread::rethrowIfFailed() const
    {
        std::exception_ptr failure;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // Copied and not cleared: each later call throws the same failure again.
            failure = m_failure;
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    void FixtureThread::run()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                const std::uint64_t interval = m_interval.load(std::memory_order_relaxed);
                if (interval > 0) {
                    // A changed interval does not cut a running wait short: going from 60000 to
                    // 100 counts from the next pass on.
                    m_wake.wait_for(lock, std::chrono::milliseconds(interval), [this] { return m_stop; });
                }
                if (m_stop) {
                    return;
                }
            }
            runCycle();
        }
    }

    void FixtureThread::runCycle()
    {
        try {
            if (!prepareContext()) {
                return;
            }
        } catch (...) {
            keepFailure(std::current_exception());
            return;
        }
        std::vector<swine_ptr<Fixture>> fixtures = takeLiveFixtures();
        for (const swine_ptr<Fixture> &fixture : fixtures) {
            try {
                onUpdate(fixture);
            } catch (...) {
                keepFailure(std::current_exception());
            }
        }
        try {
            closeContext();
        } catch (...) {
            // closeContext may have failed with locks still held, so they are released here before
            // the next cycle.
            abortContext();
            keepFailure(std::current_exception());
        }
        if (!fixtures.empty()) {
            // a fixture whose last owner went meanwhile is destroyed here, under the locks the
            // API's callers destroy fixtures under
            const auto api = PyToolkit::lockApi();
            const auto gil = PyToolkit::ensureLocked();
            fixtures.clear();
        }
    }

    std::vector<swine_ptr<Fixture>> FixtureThread::takeLiveFixtures()
    {
        std::vector<swine_ptr<Fixture>> result;
        const std::lock_guard<std::mutex> lock(m_mutex);
        result.reserve(m_fixtures.size());
        std::erase_if(m_fixtures, [&result](const weak_swine_ptr<Fixture> &weak) {
            swine_ptr<Fixture> fixture = weak.lock();
            if (!fixture) {
                return true;
            }
            // The strong reference keeps the fixture alive through the whole cycle, even if its
            // owners release it during a visit.
            result.push_back(std::move(fixture));
            return false;
        });
        return result;
    }

    void FixtureThread::keepFailure(std::exception_ptr failure)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_failure) {
            m_failure = std::move(failure);
        }
    }

}
