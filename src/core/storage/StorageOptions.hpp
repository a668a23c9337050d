// StorageOptions: option bits a storage is opened with; the file storage defines their
// meaning, the storage interface only keeps them.
#pragma once

#include <cstdint>

#include <core/utils/FlagSet.hpp>

namespace hvk
{

    enum class StorageOptions : std::uint16_t
    {
        // Open without loading the page indexes (a read-only source of a prefix copy).
        NO_LOAD = 0x1,
    };

    using StorageFlags = FlagSet<StorageOptions>;

}
