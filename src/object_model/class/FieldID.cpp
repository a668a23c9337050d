/*
 * Prints a FieldID, testing null first because getIndex and getOffset require a non-null id.
 */
#include "FieldID.hpp"

#include <ostream>

namespace hvk::object_model
{

    std::ostream &operator<<(std::ostream &os, FieldID field_id)
    {
        if (field_id.isNull()) {
            return os << "null";
        }
        return os << field_id.getIndex() << "/" << field_id.getOffset();
    }

}
