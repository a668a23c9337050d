/*
 * Runs the two loops on threads that use this object's members, so construction failure, stop and
 * destruction share one join path.
 */
#include <workspace/WorkspaceThreads.hpp>

#include <bindings/python/PyToolkit.hpp>

namespace hvk
{

    WorkspaceThreads::WorkspaceThreads()
    {
        m_threads.reserve(2);
        try {
            m_threads.emplace_back([this] { m_refresh_thread.run(); });
            m_threads.emplace_back([this] { m_autocommit_thread.run(); });
        } catch (...) {
            // The destructor does not run when a constructor throws, and destroying a joinable
            // std::thread would terminate the process.
            stopAndJoin();
            throw;
        }
    }

    WorkspaceThreads::~WorkspaceThreads() { stopAndJoin(); }

    void WorkspaceThreads::stop()
    {
        stopAndJoin();
        m_refresh_thread.rethrowIfFailed();
        m_autocommit_thread.rethrowIfFailed();
    }

    void WorkspaceThreads::stopAndJoin() noexcept
    {
        m_autocommit_thread.stop();
        m_refresh_thread.stop();
        // a cycle may be waiting for the API mutex: this thread lets go of its levels meanwhile
        SafeRMutex &api = python::PyToolkit::m_api_mutex;
        int levels = 0;
        // The mutex is recursive, so one unlock may not free it: held twice, levels reaches 2 and
        // two locks restore it below.
        for (; api.heldByThisThread(); ++levels) {
            api.unlock();
        }
        for (std::thread &thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        for (; levels > 0; --levels) {
            api.lock();
        }
    }

}
