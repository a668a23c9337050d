// ProcessTimer: an optional timing tree for long operations. Each timer has a name and a
// running meter; when a child timer ends, its task (time and sub-tasks) is folded into its
// parent's task, merged by name, so a step run many times ends as one summed entry.
// Thread-safe as far as a tree needs: children of one parent may end on different threads
// (each fold holds the parent's mutex uniquely); reading the time and printing hold it
// shared. start, pause, getTaskDuration and getTask do not lock. A parent outlives its
// children.
// Invariant: the key of every sub-task is its name; the root is the top of the parent chain.
#pragma once

#include <map>
#include <ostream>
#include <string>

#include <core/utils/ChronoMeter.hpp>
#include <core/utils/progressive_mutex.hpp>

namespace hvk
{

    class ProcessTimer
    {
    public:
        // A named meter and the sub-tasks folded into it, by name. Not thread-safe.
        struct Task
        {
            std::string m_name;
            ChronoMeter m_meter;
            std::map<std::string, Task> m_sub_tasks;

            Task(std::string name, bool paused);

            // Pauses the meter, then every sub-task, recursively.
            void pause();
            // Adds the other's total, then its sub-tasks by name, recursively.
            void mergeWith(const Task &other);
            // Inserts a copy under the task's name, or merges it into the one there.
            void addSubTask(const Task &task);
            // Prints this task and the sub-tasks whose share of their parent reaches
            // min_fraction, one line each, indented by depth dashes. A negative
            // parent_seconds / total_seconds marks the top of the print.
            void printLog(std::ostream &os, double min_fraction, double parent_seconds, int depth,
                          double total_seconds) const;
        };

        // The parent is not told until this timer ends.
        explicit ProcessTimer(std::string name, ProcessTimer *parent = nullptr, bool paused = false);
        ProcessTimer(std::string name, ProcessTimer &parent, bool paused = false);
        ProcessTimer(const ProcessTimer &) = delete;
        ProcessTimer &operator=(const ProcessTimer &) = delete;
        // Folds the task into the parent's; a failure there ends the process.
        ~ProcessTimer();

        void onSubTaskStarted(ProcessTimer &) {}
        // Pauses the child's task and folds it into this timer's task.
        void onSubTaskFinished(ProcessTimer &child);

        void start();
        void pause();
        // The meter's seconds, without locking.
        double getTaskDuration() const;
        // The meter's seconds, under the shared hold.
        double getTaskTime() const;
        // Requires: no child is ending on another thread while the task is read.
        const Task &getTask() const { return m_task; }
        ProcessTimer &getRootTaskTimer() const { return *m_root; }

        // Prints the task tree, leaving out tasks under min_fraction of their parent.
        void printLog(std::ostream &os, double min_fraction) const;
        // Makes this root timer collect the tree's log into os.
        void showLogs(std::ostream &os);
        // The root's log stream; the null stream when it collects no logs.
        std::ostream &log() const;

    private:
        mutable progressive_mutex m_mutex;
        Task m_task;
        ProcessTimer *const m_parent;
        ProcessTimer *const m_root;
        std::ostream *m_log = nullptr;
    };

}
