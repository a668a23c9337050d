// MetaPrefix: a formatted prefix over the fake storage with its meta allocator, reopened as
// after a restart. FixtureStack: such a prefix as a new fixture leaves it and opens it (a slot
// allocator over the meta allocator, two reserved slabs, the second bound to slot 2), and the
// atomic calls in the fixture's order.
// checkStack: the walker of a whole allocator stack: every slab of both realms (checkSlab), one
// SlabDef and one CapacityItem per slab with the same values, the realm's slab ids dense from
// the realm id, and the meta-page counter above every meta page in use.
// heldAllocations: every allocation the slabs of both realms hold, read from their allocation
// trees, by address with its size.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <core/memory/MetaAllocator.hpp>
#include <core/memory/SlotAllocator.hpp>
#include <support/PageSpace.hpp>

#include "SlabWalker.hpp"

namespace hvk::testing
{

    class MetaPrefix
    {
    public:
        explicit MetaPrefix(std::uint64_t page_size = 4096, std::uint64_t slab_size = 64 << 20,
                            std::uint64_t recycler_capacity = 16)
            : m_space(page_size), m_recycler(recycler_capacity)
        {
            MetaAllocator::formatPrefix(m_space.prefix(), page_size, slab_size);
            m_space.prefix()->commit();
            open();
        }

        MetaAllocator &meta() { return *m_meta; }
        const std::shared_ptr<MetaAllocator> &metaPtr() { return m_meta; }
        PageSpace &space() { return m_space; }
        SlabManager::SlabRecycler &recycler() { return m_recycler; }

        // Commits the allocator, then the prefix.
        void commit()
        {
            m_meta->commit();
            m_space.prefix()->commit();
        }

        // Uncommitted changes are lost; the meta allocator is built again.
        void reopen()
        {
            m_meta->close();
            m_meta.reset();
            m_space.reopen();
            open();
        }

    private:
        void open() { m_meta = std::make_shared<MetaAllocator>(m_space.prefix(), &m_recycler); }

        PageSpace m_space;
        SlabManager::SlabRecycler m_recycler;
        std::shared_ptr<MetaAllocator> m_meta;
    };

    // The allocator's part of an atomic operation, in the fixture's order: the meta allocator
    // opens its frames before the memspace (which commits the allocator and opens the prefix's
    // section), and cancels after the memspace (which detaches it and rolls the pages back).
    inline void beginAtomic(MetaAllocator &meta, Memspace &memspace)
    {
        meta.beginAtomic();
        memspace.beginAtomic();
    }
    inline void endAtomic(MetaAllocator &meta, Memspace &memspace)
    {
        meta.endAtomic();
        memspace.endAtomic();
    }
    inline void cancelAtomic(MetaAllocator &meta, Memspace &memspace)
    {
        memspace.cancelAtomic();
        meta.cancelAtomic();
    }

    // A prefix as a new fixture leaves it: its root record in slab 0, the string pool's
    // slab (2) and the type slab (4) reserved in realm 0, the type slab bound to slot 2.
    class FixtureStack
    {
    public:
        MetaPrefix m_prefix;
        std::uint64_t m_slab_size;
        std::shared_ptr<SlotAllocator> m_slots;
        std::unique_ptr<Memspace> m_memspace;
        std::shared_ptr<SlabAllocator> m_slot1;
        std::shared_ptr<SlabAllocator> m_slot2;
        Address m_slab2 = 0;
        Address m_slab4 = 0;

        explicit FixtureStack(std::uint64_t recycler_capacity = 16, std::uint64_t page_size = 4096,
                              std::uint64_t slab_size = 64 << 20)
            : m_prefix(page_size, slab_size, recycler_capacity), m_slab_size(slab_size)
        {
            MetaAllocator &meta = m_prefix.meta();
            meta.alloc(154);
            m_slab2 = meta.reserveNewSlab(0)->getAddress();
            m_slab4 = meta.reserveNewSlab(0)->getAddress();
            m_prefix.commit();
            open();
        }

        // What the fixture's constructor does: both reserved slabs opened, slot 2 bound.
        void open()
        {
            MetaAllocator &meta = m_prefix.meta();
            m_slots = std::make_shared<SlotAllocator>(m_prefix.metaPtr());
            m_slot1 = meta.openReservedSlab(m_slab2, m_slab_size);
            m_slot2 = meta.openReservedSlab(m_slab4, m_slab_size);
            m_slots->setSlot(2, m_slot2);
            m_memspace = std::make_unique<Memspace>(m_prefix.space().prefix(), m_slots);
        }

        void reopen()
        {
            m_memspace.reset();
            m_slots.reset();
            m_slot1.reset();
            m_slot2.reset();
            m_prefix.reopen();
            open();
        }

        SlabDef def(std::uint32_t slab_id)
        {
            for (const SlabDef &def : itemsOf(m_prefix.meta().getRealm(0).slabDefs())) {
                if (def.slab() == slab_id) {
                    return def;
                }
            }
            ADD_FAILURE() << "no definition of slab " << slab_id;
            return SlabDef();
        }
    };

    inline std::map<Address, std::uint64_t> heldAllocations(MetaAllocator &meta)
    {
        std::map<Address, std::uint64_t> result;
        meta.forAllSlabs([&result](const SlabAllocator &slab, std::uint32_t) {
            for (const crdt::Alloc &block : itemsOf(slab.allocTree())) {
                const std::uint32_t units = block.fillMap().units();
                for (std::uint32_t unit = 0; unit < units; ++unit) {
                    if (block.fillMap()[unit]) {
                        result.emplace(slab.getAddress() + block.address() + std::uint64_t(block.stride()) * unit,
                                       block.stride());
                    }
                }
            }
        });
        return result;
    }

    inline std::string checkStack(MetaAllocator &meta)
    {
        std::ostringstream error;
        const std::uint32_t page_size = meta.getHeader().m_page_size;
        std::set<std::uint32_t> slabs;
        meta.forAllSlabs([&](const SlabAllocator &slab, std::uint32_t slab_id) {
            slabs.insert(slab_id);
            const std::string slab_error = checkSlab(slab, page_size);
            if (!slab_error.empty()) {
                error << "slab " << slab_id << ": " << slab_error;
            }
        });
        for (std::uint8_t realm_id = 0; realm_id < 2; ++realm_id) {
            auto &realm = meta.getRealm(realm_id);
            std::uint32_t expected = realm_id;
            std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> defs;
            for (const SlabDef &def : itemsOf(realm.slabDefs())) {
                if (def.slab() != expected) {
                    error << "realm " << int(realm_id) << " has slab " << def.slab() << " for " << expected << "; ";
                }
                expected = def.slab() + 2;
                defs[def.slab()] = {def.capacity(), def.lostCapacity()};
            }
            std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> capacities;
            for (const CapacityItem &item : itemsOf(realm.capacities())) {
                capacities[item.slab()] = {item.capacity(), item.lostCapacity()};
            }
            if (defs != capacities || realm.capacities().size() != capacities.size() ||
                realm.slabDefs().size() != defs.size()) {
                error << "realm " << int(realm_id) << ": slab definitions and capacity items differ; ";
            }
            if (realm.manager().nextSlabId() != expected) {
                error << "realm " << int(realm_id) << " next slab id " << realm.manager().nextSlabId() << " for "
                      << expected << "; ";
            }
        }
        // meta pages in use are below the counter
        const auto reverse = MetaAllocator::getReverseAddressPool(46, page_size, meta.getHeader().m_slab_size);
        for (std::uint8_t realm_id = 0; realm_id < 2; ++realm_id) {
            const Address top = meta.getRealm(realm_id).getSlabMaxAddress();
            if (reverse(top / page_size * page_size) >= meta.getMetaPageCount()) {
                error << "meta page of " << top << " is not below the counter " << meta.getMetaPageCount() << "; ";
            }
        }
        return error.str();
    }

}
