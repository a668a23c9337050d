// checkSlab: the walker of one slab: the sub-page allocator's invariants over its trees
// (checkCrdt), and the admin pages in use all above the data's high-water mark. Returns what
// is wrong, or "".
#pragma once

#include <sstream>
#include <string>

#include <core/crdt/CrdtWalker.hpp>
#include <core/memory/SlabAllocator.hpp>

namespace hvk::testing
{

    inline std::string checkSlab(const SlabAllocator &slab, std::uint32_t page_size)
    {
        std::ostringstream error;
        error << checkCrdt({slab.allocTree(), slab.blankTree(), slab.alignedBlankTree(), slab.stripeTree()},
                           slab.getCapacity(), page_size);
        const std::uint64_t data_end = slab.getAddress() + slab.getCRDT().getHighWaterMark();
        if (slab.getAdminStart() < data_end) {
            error << "admin pages from " << slab.getAdminStart() << " below the data's end " << data_end << "; ";
        }
        return error.str();
    }

}
