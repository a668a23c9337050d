// AutoCommitThread: the workspace thread that commits every read-write fixture marked updated,
// every autocommit interval (367 ms unless configured). A cycle holds the process-wide commit
// mutex throughout, and the locked-section mutex exclusively and the atomic mutex, so that it
// never commits inside an open locked or atomic section; it only tries the latter two and skips
// when either is busy, since a section's thread may be waiting for the commit mutex
// (preventAutoCommit) while it holds them. The callbacks of a cycle run once its locks are gone.
// Thread-safety: each visit takes the API mutex, then the interpreter lock; the current context
// belongs to the loop's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <workspace/AtomicContext.hpp>
#include <workspace/FixtureThread.hpp>
#include <workspace/FixtureThreadContext.hpp>

namespace hvk
{

    // The context of one autocommit cycle: its callbacks and its three locks. finalize lets the
    // locks go (the locked-section mutex, the atomic mutex, then the commit mutex) before it runs
    // the callbacks; std::system_error "unique_lock::unlock: not locked" when one was let go
    // already. Destroyed unfinalized, it lets go of what it still holds and runs nothing.
    class AutoSaveContext : public FixtureThreadCallbacksContext
    {
    public:
        AutoSaveContext(std::unique_lock<std::mutex> commit_lock, std::unique_lock<std::shared_mutex> locked_lock,
                        AtomicContext::Lock atomic_lock);
        ~AutoSaveContext() override;
        void finalize() override;

    private:
        std::unique_lock<std::mutex> m_commit_lock;
        std::unique_lock<std::shared_mutex> m_locked_lock;
        AtomicContext::Lock m_atomic_lock;
    };

    class AutoCommitThread : public FixtureThread
    {
    public:
        static constexpr std::uint64_t c_default_interval_ms = 367;

        explicit AutoCommitThread(std::uint64_t interval_ms = c_default_interval_ms) : FixtureThread(interval_ms) {}

        // While it is held no cycle runs; a running cycle ends first.
        static std::unique_lock<std::mutex> preventAutoCommit() { return std::unique_lock(m_commit_mutex); }

    protected:
        void onUpdate(const swine_ptr<Fixture> &fixture) override;
        // False, with nothing held, while a locked or an atomic section is open.
        bool prepareContext() override;
        void closeContext() override;
        void abortContext() noexcept override;

    private:
        static std::mutex m_commit_mutex;

        std::unique_ptr<AutoSaveContext> m_context;
    };

}
