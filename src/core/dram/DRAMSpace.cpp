/*
 * Wraps a DRAM prefix and its allocator in a Memspace; when either pointer is null, create throws
 * while tryCreate returns an empty optional.
 */
#include <core/dram/DRAMSpace.hpp>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    Memspace DRAMSpace::create(std::uint64_t page_size, const std::function<void(DRAM_Pair)> &callback)
    {
        DRAM_Pair pair(std::make_shared<DRAM_Prefix>(page_size), std::make_shared<DRAM_Allocator>(page_size));
        if (callback) {
            // The callback takes its own copy of the pair, so it can fill the shared objects but
            // cannot null the pointers used below.
            callback(pair);
        }
        return create(pair);
    }

    Memspace DRAMSpace::create(const DRAM_Pair &pair)
    {
        if (!pair.first || !pair.second) {
            THROWF(InternalException) << "Invalid DRAM_Pair provided to DRAMSpace::create";
        }
        return Memspace(pair.first, pair.second);
    }

    std::optional<Memspace> DRAMSpace::tryCreate(const DRAM_Pair &pair)
    {
        if (!pair.first || !pair.second) {
            return std::nullopt;
        }
        return Memspace(pair.first, pair.second);
    }

}
