// murmurhash64A: the published 64-bit MurmurHash64A of a byte string, used for stored hash
// tables, the storage's chunk hashes and Python hashes of stored values. The blocks are read
// as little-endian words on every host, so stored hashes do not depend on the machine.
// Reentrant; reads whole words and allocates nothing.
#pragma once

#include <cstdint>

namespace hvk
{

    std::uint64_t murmurhash64A(const void *data, std::uint64_t length, std::uint64_t seed);

}
