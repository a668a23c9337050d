// ModifiedList: the handles of a memspace that remapped their bytes for writing since the last
// commit, cut into segments: the enclosing transaction's, then one per open atomic section,
// innermost last. A handle knows its position in the list, so that the entry follows the handle
// when it is moved or copied and leaves with it when it is reassigned, reset or destroyed, all
// in O(sections) steps without allocating (a copy may grow the list). Detach and commit of a
// handle keep its entry: the list says what was written in the cycle, not what is mapped.
// Owned by its memspace, which unlists every handle when it goes away.
// Not thread-safe: every change of a modified handle's value (write mapping, copy, move,
// assignment, destruction) runs under the fixture lock, as the writes themselves do.
// Invariants: handles()[i]->m_modified_pos == i for every entry, every other handle holds
// c_unlisted; segment starts never decrease from outer to inner and never exceed the size.
#pragma once

#include <cstdint>
#include <vector>

namespace hvk
{

    class vtypeless;

    class ModifiedList
    {
    public:
        // The position of a handle that is not in a list.
        static constexpr std::uint32_t c_unlisted = 0xFFFFFFFF;

        ModifiedList() = default;
        ModifiedList(const ModifiedList &) = delete;
        ModifiedList &operator=(const ModifiedList &) = delete;
        // Unlists every handle.
        ~ModifiedList();

        // Enters the handle in the innermost segment; one listed in an outer segment moves in.
        void add(vtypeless &handle);
        // Enters copy in the segment of source, which is listed here.
        void addCopy(const vtypeless &source, vtypeless &copy);
        // to takes from's entry; from is left unlisted. Requires: from is listed here.
        void replace(vtypeless &from, vtypeless &to) noexcept;
        // Requires: the handle is listed here.
        void remove(vtypeless &handle) noexcept;

        // Opens a segment for a new innermost section.
        void beginSection();
        // The innermost segment's handles join the enclosing one.
        // Requires: an open section.
        void endSection() noexcept;
        // Unlists the innermost segment's handles, closes the section and returns them.
        // Requires: an open section.
        std::vector<vtypeless *> cancelSection();
        // Unlists every handle; open sections stay, with empty segments.
        void clear() noexcept;
        // Detaches the handles of the segment and of every inner one; their entries stay.
        void detachFrom(std::size_t segment) const;

        const std::vector<vtypeless *> &handles() const { return m_handles; }
        std::size_t sectionCount() const { return m_starts.size(); }

    private:
        // Segment 0 is the enclosing transaction's, segment s > 0 the section's m_starts[s - 1].
        std::size_t segmentOf(std::uint32_t pos) const;
        std::size_t segmentStart(std::size_t segment) const { return segment == 0 ? 0 : m_starts[segment - 1]; }
        std::size_t segmentEnd(std::size_t segment) const
        {
            return segment == m_starts.size() ? m_handles.size() : m_starts[segment];
        }
        void place(vtypeless *handle, std::size_t pos) noexcept;

        std::vector<vtypeless *> m_handles;
        std::vector<std::size_t> m_starts;
    };

}
