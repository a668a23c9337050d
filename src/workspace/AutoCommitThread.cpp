/*
 * Carries one autocommit cycle from start to end. The locks are gathered into a context first,
 * each updated fixture is then committed under them with its callbacks stored in that context, and
 * closing the context runs what was stored. Aborting drops the context, so the stored callbacks
 * never run.
 */
#include <workspace/AutoCommitThread.hpp>

#include <system_error>
#include <utility>

#include <bindings/python/PyToolkit.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/LockedContext.hpp>

namespace hvk
{

    using python::PyToolkit;

    std::mutex AutoCommitThread::m_commit_mutex;

    AutoSaveContext::AutoSaveContext(std::unique_lock<std::mutex> commit_lock,
                                     std::unique_lock<std::shared_mutex> locked_lock, AtomicContext::Lock atomic_lock)
        : m_commit_lock(std::move(commit_lock)), m_locked_lock(std::move(locked_lock)),
          m_atomic_lock(std::move(atomic_lock))
    {
    }

    AutoSaveContext::~AutoSaveContext()
    {
        // After finalize the locks are no longer owned, and unlocking one again would throw out of
        // a destructor and end the process, hence the checks.
        if (m_atomic_lock.owns_lock()) {
            m_atomic_lock.unlock();
        }
        if (m_locked_lock.owns_lock()) {
            m_locked_lock.unlock();
        }
        if (m_commit_lock.owns_lock()) {
            m_commit_lock.unlock();
        }
    }

    void AutoSaveContext::finalize()
    {
        if (!m_locked_lock.owns_lock() || !m_atomic_lock.owns_lock() || !m_commit_lock.owns_lock()) {
            throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                    "unique_lock::unlock: not locked");
        }
        // The callbacks run with no lock held, so one that opens a locked section or calls
        // preventAutoCommit does not wait for its own thread.
        m_locked_lock.unlock();
        m_atomic_lock.unlock();
        m_commit_lock.unlock();
        FixtureThreadCallbacksContext::finalize();
    }

    bool AutoCommitThread::prepareContext()
    {
        std::unique_lock<std::mutex> commit_lock(m_commit_mutex);
        std::unique_lock<std::shared_mutex> locked_lock = LockedContext::tryLockUnique();
        // An early return gives back what was already taken through the destructors of the local
        // locks.
        if (!locked_lock.owns_lock()) {
            return false;
        }
        AtomicContext::Lock atomic_lock = AtomicContext::tryLock();
        if (!atomic_lock.owns_lock()) {
            return false;
        }
        m_context = std::make_unique<AutoSaveContext>(std::move(commit_lock), std::move(locked_lock),
                                                      std::move(atomic_lock));
        return true;
    }

    void AutoCommitThread::onUpdate(const swine_ptr<Fixture> &fixture)
    {
        const auto api = PyToolkit::lockApi();
        const auto gil = PyToolkit::ensureLocked();
        m_context->add(fixture->onAutoCommit());
    }

    void AutoCommitThread::closeContext()
    {
        // Moved out first, so that m_context is empty for the next cycle even when finalize
        // throws.
        const std::unique_ptr<AutoSaveContext> context = std::move(m_context);
        context->finalize();
    }

    void AutoCommitThread::abortContext() noexcept { m_context.reset(); }

}
