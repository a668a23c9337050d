// cityhash64: the 64-bit CityHash of a byte string as the 1.0 releases define it (later
// releases changed the function and give other values). The enum values hash keeps its low 32
// bits in stored keys and records, so the function is fixed bit for bit. Words are read as
// little-endian on every host.
// Reentrant; reads whole words and allocates nothing.
#pragma once

#include <cstdint>

namespace hvk
{

    std::uint64_t cityhash64(const void *data, std::uint64_t length);

}
