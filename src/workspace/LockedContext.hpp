// LockedContext: one locked section: it holds the section mutex shared (which keeps the
// autocommit cycle, that takes it exclusively, out while any section is open) and an id the
// workspace opened in every read-write fixture; its close reports each prefix changed inside
// it with the state number it stood at.
// Only a thread's outermost open section holds the mutex (SectionHold); nested ones share its
// hold, so that a nested section neither waits for an autocommit cycle nor locks the shared
// mutex a second time.
// A section belongs to the thread that opened it, whose hold it shares: close refuses any other
// thread (InputException "hvk.locked section belongs to another thread: close it on the thread
// that opened it"). Made, closed and destroyed under the API mutex; the section mutex is
// process-wide.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hvk
{

    class Workspace;

    class LockedContext
    {
    public:
        using Report = std::vector<std::pair<std::string, std::uint64_t>>;

        // A section's share of this thread's hold of the section mutex: the first share of a
        // thread waits out a running autocommit cycle, then locks the mutex shared (or, made by
        // tryHoldSection, only tries the latter: an empty hold while a cycle holds it); the hold
        // goes with the thread's last share. Movable; used on the thread that made it.
        class SectionHold
        {
        public:
            SectionHold(SectionHold &&other) noexcept : m_held(std::exchange(other.m_held, false)) {}
            SectionHold &operator=(SectionHold &&) = delete;
            SectionHold(const SectionHold &) = delete;
            ~SectionHold();

            bool owns_lock() const { return m_held; }
            // std::system_error "shared_lock::unlock: not locked" when let go already.
            void unlock();

        private:
            friend class LockedContext;
            explicit SectionHold(bool wait);

            bool m_held = false;
        };

        static std::shared_lock<std::shared_mutex> lockShared() { return std::shared_lock(m_locked_mutex); }
        // Empty while a section holds the mutex.
        static std::unique_lock<std::shared_mutex> tryLockUnique()
        {
            return std::unique_lock(m_locked_mutex, std::try_to_lock);
        }
        // Requires: the calling thread holds neither the API mutex nor the interpreter lock.
        static SectionHold holdSection() { return SectionHold(true); }
        // Waits for nothing, so that a caller holding the API mutex (which a running cycle waits
        // for) may ask.
        static SectionHold tryHoldSection() { return SectionHold(false); }

        // Opens the section in the workspace. Requires: the hold is not empty.
        LockedContext(std::shared_ptr<Workspace> workspace, SectionHold hold);
        // An open section ends unreported.
        // Requires: the section is closed, or this is the thread that opened it.
        ~LockedContext();
        LockedContext(const LockedContext &) = delete;
        LockedContext &operator=(const LockedContext &) = delete;

        // Ends the section and gives the mutex back. A second close: std::system_error
        // "shared_lock::unlock: not locked", the first report kept.
        void close();
        const Report &getMutationLog() const noexcept { return m_report; }
        bool isOpen() const noexcept { return m_lock.owns_lock(); }
        // The thread that opened the section; read by any thread.
        std::thread::id getThread() const noexcept { return m_thread; }
        // The refusal of close on another thread than the section's.
        void assertOwnThread() const;

    private:
        static std::shared_mutex m_locked_mutex;

        std::shared_ptr<Workspace> m_workspace;
        const std::uint32_t m_id;
        Report m_report;
        SectionHold m_lock;
        const std::thread::id m_thread = std::this_thread::get_id();
    };

}
