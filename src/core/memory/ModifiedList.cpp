#include <core/memory/ModifiedList.hpp>

#include <core/vspace/vtypeless.hpp>

namespace hvk
{

    ModifiedList::~ModifiedList() { clear(); }

    void ModifiedList::place(vtypeless *handle, std::size_t pos) noexcept
    {
        m_handles[pos] = handle;
        handle->m_modified_pos = static_cast<std::uint32_t>(pos);
    }

    std::size_t ModifiedList::segmentOf(std::uint32_t pos) const
    {
        // most entries sit in the innermost segment or the enclosing transaction's
        std::size_t segment = m_starts.size();
        while (segment > 0 && pos < m_starts[segment - 1]) {
            --segment;
        }
        return segment;
    }

    void ModifiedList::add(vtypeless &handle)
    {
        if (handle.m_modified_pos != c_unlisted) {
            if (handle.m_modified_pos >= segmentStart(m_starts.size())) {
                return;
            }
            // the slot it leaves makes room, so the append below cannot fail
            remove(handle);
        }
        m_handles.push_back(&handle);
        handle.m_modified_pos = static_cast<std::uint32_t>(m_handles.size() - 1);
    }

    void ModifiedList::addCopy(const vtypeless &source, vtypeless &copy)
    {
        const std::size_t segment = segmentOf(source.m_modified_pos);
        m_handles.push_back(nullptr);
        // the hole at the end moves down to the end of the source's segment: each inner segment
        // gives its first entry to its end and starts one later
        std::size_t hole = m_handles.size() - 1;
        for (std::size_t inner = m_starts.size(); inner > segment; --inner) {
            const std::size_t first = m_starts[inner - 1];
            if (first != hole) {
                place(m_handles[first], hole);
            }
            hole = first;
            ++m_starts[inner - 1];
        }
        place(&copy, hole);
    }

    void ModifiedList::replace(vtypeless &from, vtypeless &to) noexcept
    {
        place(&to, from.m_modified_pos);
        from.m_modified_pos = c_unlisted;
    }

    void ModifiedList::remove(vtypeless &handle) noexcept
    {
        std::size_t hole = handle.m_modified_pos;
        handle.m_modified_pos = c_unlisted;
        // the hole moves up to the end: each segment from the handle's on fills it with its last
        // entry, and an inner segment then starts one earlier, taking the hole as its first slot
        for (std::size_t segment = segmentOf(static_cast<std::uint32_t>(hole));; ++segment) {
            const std::size_t last = segmentEnd(segment) - 1;
            if (last != hole) {
                place(m_handles[last], hole);
            }
            hole = last;
            if (segment == m_starts.size()) {
                break;
            }
            --m_starts[segment];
        }
        m_handles.pop_back();
    }

    void ModifiedList::beginSection() { m_starts.push_back(m_handles.size()); }

    void ModifiedList::endSection() noexcept { m_starts.pop_back(); }

    std::vector<vtypeless *> ModifiedList::cancelSection()
    {
        const std::size_t start = m_starts.back();
        std::vector<vtypeless *> touched(m_handles.begin() + static_cast<std::ptrdiff_t>(start), m_handles.end());
        for (vtypeless *handle : touched) {
            handle->m_modified_pos = c_unlisted;
        }
        m_handles.resize(start);
        m_starts.pop_back();
        return touched;
    }

    void ModifiedList::detachFrom(std::size_t segment) const
    {
        for (std::size_t pos = segmentStart(segment); pos < m_handles.size(); ++pos) {
            m_handles[pos]->detach();
        }
    }

    void ModifiedList::clear() noexcept
    {
        for (vtypeless *handle : m_handles) {
            handle->m_modified_pos = c_unlisted;
        }
        m_handles.clear();
        for (std::size_t &start : m_starts) {
            start = 0;
        }
    }

}
