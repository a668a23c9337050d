/*
 * Builds a tree of timings from the leaves up. A timer with a parent hands over its task in its
 * destructor: the parent locks its own mutex, pauses the child's task and merges it by name into
 * its sub-tasks. Children that ended earlier are already inside that task, so whole subtrees move
 * up one level at a time. A child still running is absent from the parent's printout.
 */
#include "ProcessTimer.hpp"

#include <cmath>
#include <utility>

#include <core/exception/ThrowIt.hpp>
#include <core/utils/NullStream.hpp>

namespace hvk
{

    ProcessTimer::Task::Task(std::string name, bool paused) : m_name(std::move(name)), m_meter(paused) {}

    void ProcessTimer::Task::pause()
    {
        m_meter.pause();
        for (auto &entry : m_sub_tasks) {
            entry.second.pause();
        }
    }

    void ProcessTimer::Task::mergeWith(const Task &other)
    {
        m_meter += other.m_meter;
        for (const auto &entry : other.m_sub_tasks) {
            addSubTask(entry.second);
        }
    }

    void ProcessTimer::Task::addSubTask(const Task &task)
    {
        // try_emplace copies the task only when the name is new; otherwise it yields the present
        // entry to merge into. Two ended steps of the same name with 2 and 3 seconds become one
        // entry of 5.
        auto [it, inserted] = m_sub_tasks.try_emplace(task.m_name, task);
        if (!inserted) {
            it->second.mergeWith(task);
        }
    }

    void ProcessTimer::Task::printLog(std::ostream &os, double min_fraction, double parent_seconds, int depth,
                                      double total_seconds) const
    {
        const double seconds = m_meter.getSeconds();
        // The top of the print passes -1 and so counts as 100%; a parent with 0 seconds is treated
        // alike, which avoids dividing by zero.
        const double fraction = parent_seconds > 0 ? seconds / parent_seconds : 1.0;
        if (total_seconds < 0) {
            total_seconds = seconds;
        }
        // Returning here leaves out the whole subtree, even a sub-task that fills most of this
        // one.
        if (fraction < min_fraction) {
            return;
        }
        os << std::string(static_cast<std::size_t>(depth), '-') << m_name << " took " << seconds << " sec. ("
           << fraction * 100 << "%";
        const double share_of_total = seconds / total_seconds;
        // A 2-second task under a 4-second parent in a 10-second total prints 50% and 20% of
        // total. Directly below the top the two shares are equal, so the second is left out.
        if (std::abs(fraction - share_of_total) > 0.0001) {
            os << ", " << share_of_total * 100 << "% of total";
        }
        os << ")" << std::endl;
        for (const auto &entry : m_sub_tasks) {
            entry.second.printLog(os, min_fraction, seconds, depth + 2, total_seconds);
        }
    }

    // The root is copied from the parent at construction, so reaching it later takes one step at
    // whatever depth.
    ProcessTimer::ProcessTimer(std::string name, ProcessTimer *parent, bool paused)
        : m_task(std::move(name), paused), m_parent(parent), m_root(parent ? parent->m_root : this)
    {
    }

    ProcessTimer::ProcessTimer(std::string name, ProcessTimer &parent, bool paused)
        : ProcessTimer(std::move(name), &parent, paused)
    {
    }

    ProcessTimer::~ProcessTimer()
    {
        // The destructor is noexcept: an exception from the fold terminates the process.
        if (m_parent) {
            m_parent->onSubTaskFinished(*this);
        }
    }

    void ProcessTimer::onSubTaskFinished(ProcessTimer &child)
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.uniqueLock();
        // Paused before the merge, so that the task goes into the tree with its meter stopped.
        child.m_task.pause();
        m_task.addSubTask(child.m_task);
    }

    // Starts this timer's own meter only, whereas pause also goes down through the sub-tasks.
    void ProcessTimer::start() { m_task.m_meter.start(); }

    void ProcessTimer::pause() { m_task.pause(); }

    double ProcessTimer::getTaskDuration() const { return m_task.m_meter.getSeconds(); }

    double ProcessTimer::getTaskTime() const
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.readLock();
        return m_task.m_meter.getSeconds();
    }

    void ProcessTimer::printLog(std::ostream &os, double min_fraction) const
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.readLock();
        m_task.printLog(os, min_fraction, -1.0, 0, -1.0);
    }

    void ProcessTimer::showLogs(std::ostream &os)
    {
        if (m_parent) {
            THROWF(InternalException) << "Logs can be collected only by the root task";
        }
        // Only the address is kept, so os must outlive every later use of log() in the tree.
        m_log = &os;
    }

    // The root is asked on each call, so a showLogs made after the children were created still
    // reaches them.
    std::ostream &ProcessTimer::log() const { return m_root->m_log ? *m_root->m_log : utils::nullStream; }

}
