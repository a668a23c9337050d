// object_model::ContentBucketRef: the value of a content-index entry, 9 bytes stored as they are:
// the u64 address value of the bucket of objects with one content hash and the u8 form of that
// bucket's index.
// A plain value; thread-safe to read.
#pragma once

#include <cstdint>

namespace hvk::object_model
{

#pragma pack(push, 1)
    struct ContentBucketRef
    {
        std::uint64_t m_address = 0;
        std::uint8_t m_type = 0;
    };
#pragma pack(pop)

    static_assert(sizeof(ContentBucketRef) == 9);

}
