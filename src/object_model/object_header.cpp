/*
 * Raises or lowers one of a record's two reference counts by one, refusing to pass the maximum and
 * reporting after a decrement whether the record is now unreferenced.
 */
#include <object_model/object_header.hpp>

#include <limits>

#include <core/exception/ThrowIt.hpp>

namespace hvk::object_model
{

    void o_object_header::incRef(bool tag)
    {
        constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
        if (tag) {
            const std::uint32_t count = m_ref_counter.getFirst();
            // Tested before adding, because max + 1 would wrap to 0 and make a referenced record
            // look unreferenced.
            if (count == max) {
                THROWF(InternalException) << "Too many tag references";
            }
            m_ref_counter.setFirst(count + 1);
        } else {
            const std::uint32_t count = m_ref_counter.getSecond();
            if (count == max) {
                THROWF(InternalException) << "Too many object references";
            }
            m_ref_counter.setSecond(count + 1);
        }
    }

    bool o_object_header::decRef(bool tag)
    {
        std::uint32_t tags = m_ref_counter.getFirst();
        std::uint32_t objects = m_ref_counter.getSecond();
        if (tag) {
            m_ref_counter.setFirst(--tags);
        } else {
            m_ref_counter.setSecond(--objects);
        }
        // With tags 1 and objects 2, decRef(true) leaves 0 and 2 and returns false.
        return tags == 0 && objects == 0;
    }

}
