// LockedContext: one locked section: it holds the section mutex shared (which keeps the
// autocommit cycle, that takes it exclusively, out while any section is open) and an id the
// workspace opened in every read-write fixture; its close reports each prefix changed inside
// it with the state number it stood at.
// Made, closed and destroyed under the API mutex; the section mutex is process-wide.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace hvk
{

    class Workspace;

    class LockedContext
    {
    public:
        using Report = std::vector<std::pair<std::string, std::uint64_t>>;

        static std::shared_lock<std::shared_mutex> lockShared() { return std::shared_lock(m_locked_mutex); }
        static std::unique_lock<std::shared_mutex> lockUnique() { return std::unique_lock(m_locked_mutex); }

        // Opens the section in the workspace. Requires: lock holds the section mutex shared.
        LockedContext(std::shared_ptr<Workspace> workspace, std::shared_lock<std::shared_mutex> lock);
        // An open section ends unreported.
        ~LockedContext();
        LockedContext(const LockedContext &) = delete;
        LockedContext &operator=(const LockedContext &) = delete;

        // Ends the section and gives the mutex back. A second close: std::system_error
        // "shared_lock::unlock: not locked", the first report kept.
        void close();
        Report getMutationLog() const { return m_report; }

    private:
        static std::shared_mutex m_locked_mutex;

        std::shared_ptr<Workspace> m_workspace;
        const std::uint32_t m_id;
        Report m_report;
        std::shared_lock<std::shared_mutex> m_lock;
    };

}
