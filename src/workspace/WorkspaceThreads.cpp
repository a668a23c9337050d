#include <workspace/WorkspaceThreads.hpp>

namespace hvk
{

    WorkspaceThreads::WorkspaceThreads()
    {
        m_threads.reserve(2);
        try {
            m_threads.emplace_back([this] { m_refresh_thread.run(); });
            m_threads.emplace_back([this] { m_autocommit_thread.run(); });
        } catch (...) {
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
        for (std::thread &thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

}
