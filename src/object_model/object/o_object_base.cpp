/*
 * Checks that a pair of reference counts fits the object header, and supplies the version number 0
 * when it does.
 */
#include <object_model/object/o_object_base.hpp>

#include <core/exception/ThrowIt.hpp>
#include <core/serialization/packed_int.hpp>

namespace hvk::object_model
{

    std::uint16_t o_object_base::checkedVersion(std::pair<std::uint32_t, std::uint32_t> ref_counts)
    {
        using packed_t = o_packed_int<std::uint32_t>;
        if (packed_t::measure(ref_counts.first) + packed_t::measure(ref_counts.second) > o_object_header::c_counts_size) {
            // Both counts share the space, so the larger one is named; equal counts are reported
            // as tags.
            if (ref_counts.first >= ref_counts.second) {
                THROWF(InternalException) << "Too many tag references";
            }
            THROWF(InternalException) << "Too many object references";
        }
        return 0;
    }

}
