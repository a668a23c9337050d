// SlabManager: the slabs of one realm of the meta allocator (realm r owns the slab ids r,
// r + 2, ...). It records every slab in two sorted-group trees in the meta pages (SlabDef by
// id, CapacityItem by free space), opens slabs as SlabAllocators and keeps them open (the
// active slab of each locality, a weak cache by address and the workspace's recycler), picks
// the slab for each allocation by free space, routes each free to its slab, saves the free
// space of changed slabs before every capacity search, atomic frame and commit, and drops empty
// slabs at the realm's end, but none whose pages drew instance ids, so that no unique address
// is issued twice in a prefix's life; nor does a cancelled frame give its ids out again. Frees are deferred to the next flush (the meta allocator's commit
// outside atomic operations). Atomic frames nest: cancelling one forgets its frees and the
// in-memory state of every open slab (the slabs are opened again from the restored records).
// Reserved slabs (reserveNewSlab, openReservedSlab) belong to a slot of the slot allocator: their
// items are held strongly until close and every lookup returns them, so a free reaches the
// slot's own allocator; they are never saved (their records stay at capacity 0, out of every
// capacity search) and never dropped. A slab recorded at capacity 0 and lost 0 that is found
// empty is taken for a reserved one not opened yet, and stays too.
// An allocation, free or save that fails part way leaves the records as they were (a slab made
// for the allocation goes again); a flush that fails keeps the frees it did not carry out.
// Not thread-safe: the meta allocator's callers serialise every call.
// Invariant: the realm's slabs are exactly the ids realm, realm + 2, ..., next slab id - 2.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <core/collections/SGB_Tree/SGB_Tree.hpp>
#include <core/memory/AddressSet.hpp>
#include <core/memory/Prefix.hpp>
#include <core/memory/Recycler.hpp>
#include <core/memory/SlabAllocator.hpp>
#include <core/memory/SlabItem.hpp>
#include <core/memory/SlabRecords.hpp>

namespace hvk
{

    class SlabManager
    {
    public:
        using SlabDefTreeT = SGB_Tree<sgb_types<SlabDef, SlabDef::CompT, SlabDef::EqualT, std::uint16_t, std::uint64_t>>;
        using CapacityTreeT =
            SGB_Tree<sgb_types<CapacityItem, CapacityItem::CompT, CapacityItem::EqualT, std::uint16_t, std::uint64_t>>;
        using SlabRecycler = Recycler<SlabItem>;
        using SlabAddressFunction = std::function<Address(std::uint32_t slab_id)>;
        using SlabIdFunction = std::function<std::uint32_t(Address address)>;

        // The two active slabs, one per locality.
        struct ActiveSlab
        {
            std::shared_ptr<SlabItem> m_items[2];

            bool contains(std::uint32_t slab_id) const { return find(slab_id) != nullptr; }
            bool contains(const SlabItem &item) const { return m_items[0].get() == &item || m_items[1].get() == &item; }
            std::shared_ptr<SlabItem> find(std::uint32_t slab_id) const;
            // InternalException "Slab not found in active slabs." unless one entry holds it.
            void erase(const SlabItem &item);
        };

        struct AtomicFrame
        {
            std::vector<Address> m_created_slabs;
            std::vector<Address> m_deferred_frees;
            // the unique addresses drawn inside the frame
            std::vector<UniqueAddress> m_issued_ids;
        };

        SlabManager(std::shared_ptr<Prefix> prefix, SlabDefTreeT &slab_defs, CapacityTreeT &capacities,
                    SlabRecycler *recycler, std::uint32_t slab_size, std::uint32_t page_size,
                    SlabAddressFunction slab_address, SlabIdFunction slab_id, std::uint8_t realm_id,
                    bool deferred_free);

        // An address in one of the realm's slabs (the active one of the locality, 0 or 1, the two
        // the capacity search offers, or a new one); with unique, the instance id drawn for it. InternalException
        // "Requested allocation size " + size + " is larger than the slab size " + the largest
        // a slab serves, before any slab is tried.
        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned, bool unique,
                                        std::uint16_t &instance_id, std::uint8_t locality);

        void free(Address address, std::uint32_t slab_id);
        void free(Address address) { free(address, m_slab_id(address)); }
        void _free(Address address, std::uint32_t slab_id);
        void _free(Address address) { _free(address, m_slab_id(address)); }
        void deferredFree(Address address);
        // Carries out every deferred free, skipping addresses no longer allocated.
        void flush();

        std::uint64_t getAllocSize(Address address, std::uint32_t slab_id);
        std::uint64_t getAllocSize(Address address) { return getAllocSize(address, m_slab_id(address)); }
        // False for an address awaiting its deferred free, also one freed in an open frame.
        bool isAllocated(Address address, std::uint32_t slab_id, std::uint64_t *size_of_result = nullptr);
        bool isAllocated(Address address, std::uint64_t *size_of_result = nullptr)
        {
            return isAllocated(address, m_slab_id(address), size_of_result);
        }
        std::pair<Address, std::uint64_t> findAllocation(Address address, std::uint32_t slab_id);
        std::pair<Address, std::uint64_t> findAllocation(Address address)
        {
            return findAllocation(address, m_slab_id(address));
        }
        std::uint64_t getRemainingCapacity(std::uint32_t slab_id);
        std::uint64_t getDeferredFreeCount() const { return m_deferred_frees.size(); }

        std::uint32_t nextSlabId();
        std::uint32_t fetchNextSlabId() const;
        bool empty() { return nextSlabId() == m_realm_id; }

        std::pair<std::shared_ptr<SlabAllocator>, std::uint32_t> createNewSlab();
        std::shared_ptr<SlabItem> addNewSlab(std::uint8_t locality);
        std::shared_ptr<SlabAllocator> reserveNewSlab();

        std::shared_ptr<SlabItem> openSlab(const SlabDef &def);
        std::shared_ptr<SlabItem> tryOpenSlab(Address address);
        // BadAddressException "Invalid address accessed" when the slab has no definition.
        std::shared_ptr<SlabItem> openSlab(Address address);
        std::shared_ptr<SlabItem> tryFind(std::uint32_t slab_id);
        // BadAddressException "Slab " + id + " not found".
        std::shared_ptr<SlabItem> find(std::uint32_t slab_id);
        // InputException "Slab " + id + " does not exist" beyond the realm.
        std::shared_ptr<SlabAllocator> openExistingSlab(const SlabDef &def);
        // The same error; InternalException "Slab definition not found: " + id without a record.
        std::shared_ptr<SlabAllocator> openReservedSlab(Address address, std::uint32_t slab_id);
        std::shared_ptr<SlabAllocator> openReservedSlab(Address address)
        {
            return openReservedSlab(address, m_slab_id(address));
        }

        std::shared_ptr<SlabItem> findFirst(std::uint64_t size, std::uint8_t locality);
        std::shared_ptr<SlabItem> findNext(const SlabItem &item, std::uint64_t size, std::uint8_t locality);
        std::shared_ptr<SlabItem> tryGetActiveSlab(std::uint8_t locality) const
        {
            return m_active.m_items[locality != 0 ? 1 : 0];
        }
        void resetActiveSlab(std::uint8_t locality) { active(locality).reset(); }
        void resetActiveSlab(const SlabItem &item);

        void markDirty(const std::shared_ptr<SlabItem> &item, std::uint64_t depth);
        void saveItem(SlabItem &item);
        void saveDirtySlabs();

        // Drops the realm's last slab when the item is it (and, recursive, the empty ones before it).
        void erase(const std::shared_ptr<SlabItem> &item, bool recursive = true);
        void invalidateCachedSlab(Address address);

        Address getFirstAddress() const { return m_slab_address(m_realm_id) + SlabAllocator::getFirstAddress(); }
        // Every slab of the realm in ascending id order.
        void forAllSlabs(const std::function<void(const SlabAllocator &, std::uint32_t)> &callback);

        void commit();
        void detach();
        void close();
        void beginAtomic();
        void endAtomic();
        // Returns the unique addresses the frame drew, for keepInstanceIds once the pages and
        // the meta trees are restored; an enclosing frame takes them over.
        std::vector<UniqueAddress> cancelAtomic();
        // Raises the counters the rollback of a cancelled frame lowered, so that none of its
        // unique addresses is issued again: a slab the frame made is made again to keep them.
        void keepInstanceIds(const std::vector<UniqueAddress> &issued);

    private:
        std::uint64_t depth() const { return m_atomic_frames.size(); }
        // The active slab of a locality: the no-cache bit, any value but 0 counting as 1.
        std::shared_ptr<SlabItem> &active(std::uint8_t locality) { return m_active.m_items[locality != 0 ? 1 : 0]; }
        std::shared_ptr<SlabItem> makeItem(std::shared_ptr<SlabAllocator> slab, const CapacityItem &cap_item);
        // tryMakeAddressUnique of an address just allocated in the slab, which is freed again
        // when that fails.
        bool makeUnique(SlabAllocator &slab, Address address, std::uint16_t &instance_id);
        // What follows a free in the slab: it is marked dirty, and dropped when it is empty.
        void freed(const std::shared_ptr<SlabItem> &item);
        // Undoes createNewSlab of the slab last created.
        void forgetNewSlab(std::uint32_t slab_id);
        // The new slab's SlabDef and CapacityItem, both or neither (nor the slab, on failure).
        void recordSlab(std::uint32_t slab_id, std::uint64_t capacity, std::uint64_t lost);
        void cache(Address address, const std::shared_ptr<SlabItem> &item);
        std::shared_ptr<SlabItem> liveCached(Address address);
        std::shared_ptr<SlabItem> findReserved(std::uint32_t slab_id) const;
        std::optional<SlabDef> findDef(std::uint32_t slab_id) const;
        // Forgets an item's in-memory state: dirty, depth, active, recycled.
        void release(SlabItem &item);
        template <typename F> void forEachOpen(F &&f);

        const std::shared_ptr<Prefix> m_prefix;
        const std::uint8_t m_realm_id;
        SlabDefTreeT &m_slab_defs;
        CapacityTreeT &m_capacities;
        SlabRecycler *const m_recycler;
        const std::uint32_t m_slab_size;
        const std::uint32_t m_page_size;
        std::unordered_map<std::uint64_t, std::weak_ptr<SlabItem>> m_cached_slabs;
        std::vector<std::shared_ptr<SlabItem>> m_reserved_slabs;
        ActiveSlab m_active;
        const SlabAddressFunction m_slab_address;
        const SlabIdFunction m_slab_id;
        std::optional<std::uint32_t> m_next_slab_id;
        std::vector<AtomicFrame> m_atomic_frames;
        const bool m_deferred_free;
        AddressSet m_deferred_frees;
        // the frees of every open frame, which the lookups treat as done
        AddressSet m_frame_frees;
        std::vector<std::shared_ptr<SlabItem>> m_dirty_slabs;
    };

}
