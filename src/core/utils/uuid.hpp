// make_UUID: the random 64-bit identifiers of prefixes and classes. Reentrant: every call
// builds its own random device and engine on the stack. Not on a hot path.
#pragma once

#include <cstdint>
#include <random>

namespace hvk
{

    // A value drawn from a 64-bit Mersenne Twister seeded with 64 bits of the source, which
    // yields 32-bit words (as std::random_device does): the first word gives the low half
    // of the seed, the second the high half.
    template <typename RandomSource> std::uint64_t make_UUID(RandomSource &source)
    {
        const std::uint64_t low = static_cast<std::uint32_t>(source());
        const std::uint64_t high = static_cast<std::uint32_t>(source());
        std::mt19937_64 engine(high << 32 | low);
        // The engine's output is already uniform over the whole u64 range.
        return engine();
    }

    // A new random identifier seeded from "/dev/urandom". The standard library's error
    // propagates when the device cannot be opened or read.
    std::uint64_t make_UUID();

}
