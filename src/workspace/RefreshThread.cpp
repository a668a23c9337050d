/*
 * Each cycle needs prepareContext before the first onUpdate, because tryRefresh adds the callbacks
 * it gets to m_context; closeContext then finalizes them and abortContext drops the context
 * without finalizing.
 */
#include <workspace/RefreshThread.hpp>

#include <bindings/python/PyToolkit.hpp>
#include <workspace/Fixture.hpp>

namespace hvk
{

    using python::PyToolkit;

    void RefreshThread::onFixtureAdded(const swine_ptr<Fixture> &fixture)
    {
        const auto api = PyToolkit::lockApi();
        // Adding counts as a refresh, so the first visit refreshes only on a changed stamp or
        // after the full interval.
        m_status[fixture->getUUID()] = {fixture->getPrefix().getLastUpdated(), std::chrono::steady_clock::now()};
    }

    bool RefreshThread::prepareContext()
    {
        m_context = std::make_unique<FixtureThreadCallbacksContext>();
        return true;
    }

    void RefreshThread::closeContext()
    {
        // Moved out first, so m_context is empty even if finalize raises.
        const std::unique_ptr<FixtureThreadCallbacksContext> context = std::move(m_context);
        context->finalize();
    }

    void RefreshThread::abortContext() noexcept { m_context.reset(); }

    void RefreshThread::onUpdate(const swine_ptr<Fixture> &fixture)
    {
        const auto api = PyToolkit::lockApi();
        const auto gil = PyToolkit::ensureLocked();
        if (fixture->isClosed()) {
            return;
        }
        const std::uint64_t last_updated = fixture->getPrefix().getLastUpdated();
        const auto now = std::chrono::steady_clock::now();
        FixtureUpdateStatus &status = m_status[fixture->getUUID()];
        if (status.m_last_updated != last_updated) {
            tryRefresh(*fixture);
            // Stored only after tryRefresh returns: a refresh that raises is tried again at the
            // next visit, and a commit landing during it still differs from the stamp read
            // earlier.
            status = {last_updated, now};
        } else if (now - status.m_refreshed > c_unchanged_refresh) {
            tryRefresh(*fixture);
            status.m_refreshed = now;
        }
    }

    void RefreshThread::tryRefresh(Fixture &fixture)
    {
        const auto api = PyToolkit::lockApi();
        const auto gil = PyToolkit::ensureLocked();
        m_context->add(fixture.onRefresh());
    }

}
