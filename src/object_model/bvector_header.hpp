// writableHeaderOf: the object header (reference counts) in the head of a block vector that a
// collection keeps as its record (a list, a byte array), mapped for writing.
// Requires: a fixture lock on the vector's fixture; not thread-safe.
#pragma once

#include <cstdint>

#include <core/collections/vector/v_bvector.hpp>
#include <object_model/object_header.hpp>

namespace hvk::object_model
{

    template <typename T> o_object_header &writableHeaderOf(v_bvector<T> &vector)
    {
        // the head's bytes 2-9 are the header
        return o_object_header::__ref(reinterpret_cast<std::uint8_t *>(vector.modify()) + 2);
    }

}
