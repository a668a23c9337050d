// RefreshThread: the workspace thread that brings every read-only fixture up to the newest
// state another process committed to its file, every 250 ms. A fixture is refreshed when its
// prefix's last-updated stamp changed since the thread last looked, and otherwise once more
// than five seconds passed since its last refresh; the state-reached callbacks of a cycle run
// when the cycle ends, outside every lock.
// Thread-safety: the status map and the fixtures are touched under the API mutex only (the
// workspace adds and closes fixtures under it); each visit takes the API mutex, then the
// interpreter lock. The current context belongs to the loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include <workspace/FixtureThread.hpp>
#include <workspace/FixtureThreadContext.hpp>

namespace hvk
{

    class RefreshThread : public FixtureThread
    {
    public:
        static constexpr std::uint64_t c_interval_ms = 250;
        static constexpr std::chrono::nanoseconds c_unchanged_refresh = std::chrono::seconds(5);

        RefreshThread() : FixtureThread(c_interval_ms) {}

        // Fixture::onRefresh under the API mutex and the interpreter lock; its callbacks join
        // the current cycle's. Requires: a cycle is open.
        void tryRefresh(Fixture &fixture);

    protected:
        void onUpdate(const swine_ptr<Fixture> &fixture) override;
        void onFixtureAdded(const swine_ptr<Fixture> &fixture) override;
        bool prepareContext() override;
        void closeContext() override;
        void abortContext() noexcept override;

    private:
        struct FixtureUpdateStatus
        {
            std::uint64_t m_last_updated = 0;
            std::chrono::steady_clock::time_point m_refreshed;
        };

        std::unordered_map<std::uint64_t, FixtureUpdateStatus> m_status;
        std::unique_ptr<FixtureThreadCallbacksContext> m_context;
    };

}
