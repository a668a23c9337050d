// WorkspaceThreads: the workspace's two background threads, the refresh thread (250 ms) and the
// autocommit thread (367 ms until the workspace sets the configured interval), both started at
// construction. stop ends and joins them and hands on what they failed with; destroying a
// holder that was not stopped stops and joins them too.
// Owned by the workspace; stop and destruction come from the thread that owns the workspace,
// which lets go of the API mutex while it joins and must not hold the interpreter lock (a
// cycle may be waiting for either).
#pragma once

#include <thread>
#include <vector>

#include <workspace/AutoCommitThread.hpp>
#include <workspace/RefreshThread.hpp>

namespace hvk
{

    class WorkspaceThreads
    {
    public:
        WorkspaceThreads();
        ~WorkspaceThreads();
        WorkspaceThreads(const WorkspaceThreads &) = delete;
        WorkspaceThreads &operator=(const WorkspaceThreads &) = delete;

        RefreshThread &getRefreshThread() { return m_refresh_thread; }
        AutoCommitThread &getAutoCommitThread() { return m_autocommit_thread; }

        // Stops the autocommit thread, then the refresh thread, joins both, then rethrows the
        // refresh thread's first failure, else the autocommit thread's.
        void stop();

    private:
        void stopAndJoin() noexcept;

        RefreshThread m_refresh_thread;
        AutoCommitThread m_autocommit_thread;
        std::vector<std::thread> m_threads;
    };

}
