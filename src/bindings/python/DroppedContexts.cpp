/*
 * Parks contexts under the thread that opened them and ends them when that thread returns.
 * handOver appends an entry, endThisThreads splits off the caller's entries and runs their end
 * functions, and endBeforeEntry brings that about by taking and releasing the API lock. The atomic
 * count is stored after each change of the list.
 */
#include <bindings/python/DroppedContexts.hpp>

#include <algorithm>

#include <bindings/python/PyToolkit.hpp>

namespace hvk::python
{

    std::vector<DroppedContexts::Entry> DroppedContexts::s_entries;
    std::atomic<std::size_t> DroppedContexts::s_count = 0;

    void DroppedContexts::handOver(std::thread::id thread, PyObject *record, End end)
    {
        s_entries.push_back({thread, record, end});
        s_count.store(s_entries.size(), std::memory_order_release);
    }

    void DroppedContexts::endThisThreads() noexcept
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        const std::thread::id self = std::this_thread::get_id();
        // taken out first: ending one runs Python code, which may drop more
        std::vector<Entry> own;
        // With entries of threads A, B, A, C and A calling, the list becomes B, C, A, A: the tail
        // goes to own, still in drop order.
        const auto others = std::stable_partition(s_entries.begin(), s_entries.end(),
                                                  [self](const Entry &entry) { return entry.m_thread != self; });
        own.assign(others, s_entries.end());
        s_entries.erase(others, s_entries.end());
        s_count.store(s_entries.size(), std::memory_order_release);
        if (own.empty()) {
            return;
        }
        const GIL_Lock gil;
        for (const Entry &entry : own) {
            entry.m_end(entry.m_record);
        }
    }

    void DroppedContexts::endBeforeEntry()
    {
        if (any()) {
            const PyToolkit::SafeRLock api = PyToolkit::lockPyApi();
        }
    }

}
