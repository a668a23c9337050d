// object_model::Slice: walks the keys of a query iterator that a SliceDef keeps. It does not own
// the iterator, which must outlive it. Not thread-safe: one pass, one thread.
// Invariant: m_position is the position in the iterator's key stream of the key it stands on;
// the adapter has ended (m_iterator null) once that position reaches stop.
#pragma once

#include <cstdint>

#include <core/collections/full_text/FT_IteratorBase.hpp>
#include <object_model/tags/SliceDef.hpp>

namespace hvk::object_model
{

    class Slice
    {
    public:
        // Skips to start at once; a null iterator gives an ended slice.
        Slice(FT_IteratorBase *iterator, const SliceDef &def)
            : m_def(def), m_iterator(iterator)
        {
            if (m_iterator && m_def.m_start != 0 && !m_iterator->isEnd()) {
                m_iterator->skip(m_def.m_start);
                m_position = m_def.m_start;
            }
            endAtStop();
        }

        bool isEnd() const { return !m_iterator || m_iterator->isEnd(); }

        // Writes the current key to out (when not null) and moves to the next kept one.
        // Requires: !isEnd().
        void next(void *out)
        {
            m_iterator->next(out);
            if (m_def.m_step != 1) {
                m_iterator->skip(m_def.m_step - 1);
            }
            m_position += m_def.m_step;
            endAtStop();
        }

    private:
        void endAtStop()
        {
            if (m_position >= m_def.m_stop) {
                m_iterator = nullptr;
            }
        }

        const SliceDef m_def;
        FT_IteratorBase *m_iterator;
        std::uint64_t m_position = 0;
    };

}
