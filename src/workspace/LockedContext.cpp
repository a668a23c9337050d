/*
 * Counts, per thread, how many open sections share one shared lock of a process-wide mutex, and
 * ties each section to an id begun in the workspace. The hold is taken first and moved into the
 * constructor, which begins the section; closing ends it in the workspace while the mutex is still
 * held and only then gives the share back. Destruction follows the same order but drops the
 * report.
 */
#include <workspace/LockedContext.hpp>

#include <system_error>

#include <core/exception/ThrowIt.hpp>
#include <workspace/AutoCommitThread.hpp>
#include <workspace/Workspace.hpp>

namespace hvk
{

    std::shared_mutex LockedContext::m_locked_mutex;

    namespace
    {
        // This thread's hold of the section mutex and the open sections sharing it.
        struct ThreadHold
        {
            // The lock is owned exactly while this count is above zero.
            std::uint32_t m_shares = 0;
            std::shared_lock<std::shared_mutex> m_lock;
        };

        thread_local ThreadHold t_hold;

        [[noreturn]] void notLocked()
        {
            throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                    "shared_lock::unlock: not locked");
        }
    }

    LockedContext::SectionHold::SectionHold(bool wait)
    {
        if (t_hold.m_shares == 0) {
            if (wait) {
                // a running cycle ends first, else lockShared would wait for it holding nothing
                AutoCommitThread::preventAutoCommit().unlock();
                t_hold.m_lock = lockShared();
            } else {
                // a cycle that has not yet locked the mutex finds it shared and skips its round
                std::shared_lock<std::shared_mutex> shared(m_locked_mutex, std::try_to_lock);
                if (!shared.owns_lock()) {
                    return;
                }
                t_hold.m_lock = std::move(shared);
            }
        }
        // A nested section only raises the count, say from 1 to 2, so two unlocks are needed
        // before the mutex is released. A failed try has returned above with the count at 0 and
        // the hold empty.
        ++t_hold.m_shares;
        m_held = true;
    }

    LockedContext::SectionHold::~SectionHold()
    {
        // A moved-from hold is empty, so each share is given back once.
        if (m_held) {
            unlock();
        }
    }

    void LockedContext::SectionHold::unlock()
    {
        if (!m_held) {
            notLocked();
        }
        m_held = false;
        if (--t_hold.m_shares == 0) {
            t_hold.m_lock.unlock();
        }
    }

    // The id is read through the workspace member, which is declared, and so initialised, before
    // it. If beginLocked throws, the share is still in the parameter and is released with it.
    LockedContext::LockedContext(std::shared_ptr<Workspace> workspace, SectionHold hold)
        : m_workspace(std::move(workspace)), m_id(m_workspace->beginLocked()), m_lock(std::move(hold))
    {
    }

    LockedContext::~LockedContext()
    {
        if (m_lock.owns_lock()) {
            try {
                // The share goes with the member after this body, so the section still ends under
                // the mutex; an exception leaving a destructor would terminate the process.
                m_workspace->endLocked(m_id, [](const std::string &, std::uint64_t) {});
            } catch (...) {
            }
        }
    }

    void LockedContext::assertOwnThread() const
    {
        if (m_thread != std::this_thread::get_id()) {
            THROWF(InputException) << "hvk.locked section belongs to another thread: close it on the thread that "
                                      "opened it";
        }
    }

    void LockedContext::close()
    {
        // Checked before anything changes: unlocking lowers the count of the calling thread, not
        // that of the opener.
        assertOwnThread();
        if (!m_lock.owns_lock()) {
            notLocked();
        }
        // If this throws, the hold is kept, so the section still counts as open and the destructor
        // ends it again.
        m_workspace->endLocked(m_id, [this](const std::string &name, std::uint64_t state_num) {
            m_report.emplace_back(name, state_num);
        });
        m_lock.unlock();
    }

}
