/*
 * Merges two slices by choosing, not by composing: one must be the default, and two defaults give
 * a default.
 */
#include <object_model/tags/SliceDef.hpp>

#include <core/exception/ThrowIt.hpp>

namespace hvk::object_model
{

    SliceDef SliceDef::combineWith(const SliceDef &other) const
    {
        if (!other.isDefault() && !isDefault()) {
            THROWF(InputException) << "Cannot slice an already sliced iterable (Operation not supported)";
        }
        return other.isDefault() ? *this : other;
    }

}
