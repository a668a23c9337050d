// object_model::MemoOptions: the flag word of a memo type's decoration (16 bits), one bit per
// keyword; the class factory hands it to the type's class as its runtime flags.
// Plain values; thread-safe.
#pragma once

#include <cstdint>

#include <core/utils/FlagSet.hpp>

namespace hvk::object_model
{

    enum class MemoOptions : std::uint16_t
    {
        NO_DEFAULT_TAGS = 0x1,
        NO_CACHE = 0x2,
        IMMUTABLE = 0x4,
        PROTECT_FIELDS = 0x8,
        INTERN = 0x10,
        ACCESS_CONTROL = 0x20,
    };

    using MemoFlags = FlagSet<MemoOptions>;

}
