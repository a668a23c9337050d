// MutationLog: which open locked sections saw a change of one fixture's data. One signed byte
// per section id: -1 the id is not open here (or unknown), 0 open and clean, 1 open and dirty.
// The fixture keeps one for its own mutations and hands out shared ones to components that
// change data themselves; merging keeps the larger byte per id.
// Not thread-safe: changed under the API lock only.
// Invariants: the all-dirty flag is set only while every open slot holds 1; endLocked leaves
// no -1 slot at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace hvk
{

    class MutationLog
    {
    public:
        // n slots, all open and clean; none for n <= 0.
        explicit MutationLog(int n);

        std::size_t size() const { return m_slots.size(); }
        const std::vector<std::int8_t> &slots() const { return m_slots; }

        // Marks every open slot dirty. Once done, repeated calls cost one test until the open
        // slots change.
        void onDirty()
        {
            if (!m_all_dirty) {
                markAllDirty();
            }
        }

        // Merges the other log in: the larger byte per slot, grown with -1 slots to its size.
        void add(const MutationLog &other);
        // Opens slot id, clean; grows the log with -1 slots up to it.
        void beginLocked(std::uint32_t id);
        // Closes slot id and tells whether it was dirty; an id beyond the log is false and
        // changes nothing.
        bool endLocked(std::uint32_t id);
        // Calls f with every dirty id in ascending order, then empties the log. When f throws
        // the log is left as it was.
        void endAllLocked(const std::function<void(std::uint32_t)> &f);

    private:
        void markAllDirty();

        std::vector<std::int8_t> m_slots;
        bool m_all_dirty = false;
    };

}
