// DRAMSpace: makes memspaces over DRAM pairs (a DRAM prefix and its allocator, shared). A
// memspace over a pair holds both and has no UUID. Static operations only; reentrant.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <core/dram/DRAM_Allocator.hpp>
#include <core/dram/DRAM_Prefix.hpp>
#include <core/memory/Memspace.hpp>

namespace hvk
{

    using DRAM_Pair = std::pair<std::shared_ptr<DRAM_Prefix>, std::shared_ptr<DRAM_Allocator>>;

    class DRAMSpace
    {
    public:
        // A new pair of the page size, handed to the callback when one is given.
        static Memspace create(std::uint64_t page_size, const std::function<void(DRAM_Pair)> &callback = {});
        // InternalException "Invalid DRAM_Pair provided to DRAMSpace::create" when either is null.
        static Memspace create(const DRAM_Pair &pair);
        // None when either is null.
        static std::optional<Memspace> tryCreate(const DRAM_Pair &pair);
    };

}
