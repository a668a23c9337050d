#include <workspace/LockedContext.hpp>

#include <system_error>

#include <workspace/Workspace.hpp>

namespace hvk
{

    std::shared_mutex LockedContext::m_locked_mutex;

    LockedContext::LockedContext(std::shared_ptr<Workspace> workspace, std::shared_lock<std::shared_mutex> lock)
        : m_workspace(std::move(workspace)), m_id(m_workspace->beginLocked()), m_lock(std::move(lock))
    {
    }

    LockedContext::~LockedContext()
    {
        if (m_lock.owns_lock()) {
            try {
                m_workspace->endLocked(m_id, [](const std::string &, std::uint64_t) {});
            } catch (...) {
            }
        }
    }

    void LockedContext::close()
    {
        if (!m_lock.owns_lock()) {
            throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                    "shared_lock::unlock: not locked");
        }
        m_workspace->endLocked(m_id, [this](const std::string &name, std::uint64_t state_num) {
            m_report.emplace_back(name, state_num);
        });
        m_lock.unlock();
    }

}
