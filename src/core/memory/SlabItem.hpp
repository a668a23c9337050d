// SlabItem: one open slab of a realm: its allocator, the capacity values last saved to the
// realm's trees, whether it changed since (dirty), the deepest open atomic frame that changed
// it, and whether it is reserved (owned by a slot: never saved, never dropped). Always held by
// shared pointer: by the active slabs, the dirty list, the reserved list, the workspace's
// recycler or a caller; the slab manager's cache holds it weakly.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <core/memory/SlabAllocator.hpp>
#include <core/memory/SlabRecords.hpp>

namespace hvk
{

    struct SlabItem
    {
        std::shared_ptr<SlabAllocator> m_slab;
        CapacityItem m_cap_item;
        bool m_is_dirty = false;
        std::uint64_t m_atomic_depth = 0;
        bool m_reserved = false;

        SlabItem(std::shared_ptr<SlabAllocator> slab, const CapacityItem &cap_item)
            : m_slab(std::move(slab)), m_cap_item(cap_item)
        {
        }

        std::uint32_t slabId() const { return m_cap_item.slab(); }
        void commit() const { m_slab->commit(); }
        void detach() const { m_slab->detach(); }
    };

}
