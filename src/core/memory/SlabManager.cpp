/*
 * Serves allocations and frees across the slabs of a realm, opening, creating and dropping slabs
 * as needed. A request tries the locality's active slab, then candidates from the capacity tree,
 * then a new slab. Changed slabs go on the dirty list, and saving writes their figures to the
 * definition and capacity trees, which must agree with each other and with the item's saved copy.
 * Lookups go through the reserved list and a weak cache, so that a slab has one allocator at a
 * time. Atomic frames collect frees and issued ids until endAtomic passes them outward or
 * cancelAtomic undoes the frame.
 */
#include "SlabManager.hpp"

#include <algorithm>

#include <core/exception/ThrowIt.hpp>
#include <core/utils/OnFailure.hpp>

namespace hvk
{

    std::shared_ptr<SlabItem> SlabManager::ActiveSlab::find(std::uint32_t slab_id) const
    {
        for (const auto &item : m_items) {
            if (item && item->slabId() == slab_id) {
                return item;
            }
        }
        return nullptr;
    }

    void SlabManager::ActiveSlab::erase(const SlabItem &item)
    {
        bool found = false;
        // The loop runs on after a match, so that every entry holding this item lets go of it. The
        // comparison is by identity, not by slab id.
        for (auto &entry : m_items) {
            if (entry.get() == &item) {
                entry.reset();
                found = true;
            }
        }
        if (!found) {
            THROWF(InternalException) << "Slab not found in active slabs.";
        }
    }

    SlabManager::SlabManager(std::shared_ptr<Prefix> prefix, SlabDefTreeT &slab_defs, CapacityTreeT &capacities,
                             SlabRecycler *recycler, std::uint32_t slab_size, std::uint32_t page_size,
                             SlabAddressFunction slab_address, SlabIdFunction slab_id, std::uint8_t realm_id,
                             bool deferred_free)
        : m_prefix(std::move(prefix)), m_realm_id(realm_id), m_slab_defs(slab_defs), m_capacities(capacities),
          m_recycler(recycler), m_slab_size(slab_size), m_page_size(page_size),
          m_slab_address(std::move(slab_address)), m_slab_id(std::move(slab_id)), m_deferred_free(deferred_free)
    {
        // Reads the definition tree at once, so the trees passed in must be usable before the
        // manager is built.
        nextSlabId();
    }

    std::uint32_t SlabManager::fetchNextSlabId() const
    {
        const auto max = m_slab_defs.find_max();
        // Ids go up in steps of two from the realm id: realm 1 gets 1, 3, 5, which cannot meet the
        // 0, 2, 4 of realm 0. An empty tree starts at the realm id itself.
        return max.isNull() ? m_realm_id : max->slab() + 2;
    }

    std::uint32_t SlabManager::nextSlabId()
    {
        // detach and cancelAtomic empty the optional, after which the id is read from the tree
        // again.
        if (!m_next_slab_id) {
            m_next_slab_id = fetchNextSlabId();
        }
        return *m_next_slab_id;
    }

    std::shared_ptr<SlabItem> SlabManager::makeItem(std::shared_ptr<SlabAllocator> slab, const CapacityItem &cap_item)
    {
        auto item = std::make_shared<SlabItem>(std::move(slab), cap_item);
        // The recycler's reference keeps the item open after callers let go. Without a recycler it
        // lives as long as an active entry, the dirty list or a caller holds it.
        if (m_recycler) {
            m_recycler->append(item);
        }
        return item;
    }

    void SlabManager::cache(Address address, const std::shared_ptr<SlabItem> &item)
    {
        // a live entry stays; an expired one would let a second allocator open the same slab
        std::weak_ptr<SlabItem> &entry = m_cached_slabs[address];
        if (entry.expired()) {
            entry = item;
        }
    }

    std::shared_ptr<SlabItem> SlabManager::liveCached(Address address)
    {
        const auto it = m_cached_slabs.find(address);
        if (it == m_cached_slabs.end()) {
            return nullptr;
        }
        auto item = it->second.lock();
        if (!item) {
            // The item is gone, so its dead entry is dropped on the way.
            m_cached_slabs.erase(it);
        }
        return item;
    }

    std::shared_ptr<SlabItem> SlabManager::findReserved(std::uint32_t slab_id) const
    {
        for (const auto &item : m_reserved_slabs) {
            if (item->slabId() == slab_id) {
                return item;
            }
        }
        return nullptr;
    }

    std::optional<SlabDef> SlabManager::findDef(std::uint32_t slab_id) const
    {
        const auto found = m_slab_defs.find_equal(slab_id);
        // The definition is copied out, so the result does not depend on later changes to the
        // tree.
        return found.isNull() ? std::nullopt : std::optional<SlabDef>(*found);
    }

    std::optional<Address> SlabManager::tryAlloc(std::uint64_t size, std::uint32_t, bool aligned, bool unique,
                                                 std::uint16_t &instance_id, std::uint8_t locality)
    {
        const std::uint64_t max_size = SlabAllocator::getMaxAllocSize(m_slab_size, m_page_size);
        if (size > max_size) {
            THROWF(InternalException) << "Requested allocation size " << size << " is larger than the slab size "
                                      << max_size;
        }
        // At most four slabs are tried in turn: the active one, one from findFirst, one from
        // findNext and a new one. budget counts the two searches; a search that finds nothing
        // leads straight to a new slab.
        std::shared_ptr<SlabItem> current = active(locality);
        int budget = 2;
        bool first_search = true;
        bool is_new = false;
        for (;;) {
            if (current) {
                // marked first: a slab that then serves nothing saves its same values
                markDirty(current, depth());
                try {
                    std::optional<Address> address;
                    // An address rejected below stays allocated until a flush, so the next round
                    // gets a different one. Freeing it at once could bring the same address back
                    // without end.
                    while ((address = current->m_slab->tryAlloc(size, 0, aligned, 0, 0))) {
                        if (!unique) {
                            return address;
                        }
                        if (makeUnique(*current->m_slab, *address, instance_id)) {
                            // Noted so that cancelAtomic can report the id after a rollback has
                            // undone the page's counter.
                            if (!m_atomic_frames.empty()) {
                                m_atomic_frames.back().m_issued_ids.emplace_back(*address, instance_id);
                            }
                            return address;
                        }
                        // the page has issued all its ids: the address waits for the next flush
                        deferredFree(*address);
                    }
                } catch (...) {
                    // a new slab that fails its first allocation goes again (or stays, empty,
                    // when that fails too)
                    if (is_new) {
                        try {
                            erase(current, false);
                        } catch (...) {
                        }
                    }
                    throw;
                }
                // The slab could not serve the request and loses its place. current still holds
                // the item, which findNext needs as its starting point.
                active(locality).reset();
                if (current->m_slab->getMaxAllocSize() < size) {
                    THROWF(InternalException) << "Requested allocation size " << size
                                              << " is larger than the slab size " << current->m_slab->getMaxAllocSize();
                }
                // Another new slab would refuse in the same way, so the loop ends here.
                if (is_new) {
                    THROWF(InternalException) << "Slab is new but cannot allocate " << size;
                }
            }
            if (first_search) {
                current = findFirst(size, locality);
                --budget;
            } else if (budget >= 1) {
                current = findNext(*current, size, locality);
                --budget;
            } else {
                current = nullptr;
            }
            if (current) {
                first_search = false;
                continue;
            }
            current = addNewSlab(locality);
            is_new = true;
            first_search = false;
        }
    }

    // A false result leaves the address allocated for the caller to deal with. An exception frees
    // it first, since the caller never learns that it was left over.
    bool SlabManager::makeUnique(SlabAllocator &slab, Address address, std::uint16_t &instance_id)
    {
        try {
            return slab.tryMakeAddressUnique(address, instance_id);
        } catch (...) {
            slab.free(address);
            throw;
        }
    }

    void SlabManager::markDirty(const std::shared_ptr<SlabItem> &item, std::uint64_t depth)
    {
        // Reserved slabs keep the figures recorded for them, so they stay off the list.
        if (item->m_reserved) {
            return;
        }
        // A nonzero depth means the item is still listed from an earlier change inside a frame,
        // even when a save has cleared its dirty flag, so it is not pushed a second time.
        const bool was_listed = item->m_atomic_depth != 0;
        if (depth > 0 && item->m_atomic_depth < depth) {
            item->m_atomic_depth = depth;
        }
        if (!item->m_is_dirty) {
            item->m_is_dirty = true;
            if (!was_listed) {
                m_dirty_slabs.push_back(item);
            }
        }
    }

    std::shared_ptr<SlabItem> SlabManager::findFirst(std::uint64_t size, std::uint8_t locality)
    {
        // Saved first, so that the tree holds the current capacities of slabs changed since the
        // last save.
        saveDirtySlabs();
        // Slabs with less than half their size left are passed over even for small requests: with
        // 64 MiB slabs, a 100-byte request looks for 33554432 bytes remaining.
        const std::uint64_t threshold = std::max<std::uint64_t>(size, m_slab_size / 2);
        for (auto it = m_capacities.cbegin(); !it.is_end(); ++it) {
            // The tree runs from the largest capacity down, so the first one below the threshold
            // ends the search.
            if (it->capacity() < threshold) {
                return nullptr;
            }
            // A slab that is active for some locality is left to it.
            if (m_active.contains(it->slab())) {
                continue;
            }
            auto item = openSlab(m_slab_address(it->slab()));
            active(locality) = item;
            return item;
        }
        return nullptr;
    }

    std::shared_ptr<SlabItem> SlabManager::findNext(const SlabItem &item, std::uint64_t size, std::uint8_t locality)
    {
        // Must come before the key is built: the save rewrites this item's m_cap_item to the
        // values under which the tree now holds it.
        saveDirtySlabs();
        const std::uint64_t threshold = std::max<std::uint64_t>(size, m_slab_size / 2);
        // Adding 2 to the id puts the key just past the item, so the search continues behind it
        // instead of finding it again.
        CapacityItem key(item.m_cap_item.capacity(), item.m_cap_item.lostCapacity(), item.slabId() + 2);
        for (;;) {
            const auto found = m_capacities.upper_equal_bound(key);
            if (found.isNull() || found->capacity() < threshold) {
                return nullptr;
            }
            const CapacityItem next = *found;
            if (m_active.contains(next.slab())) {
                key = CapacityItem(next.capacity(), next.lostCapacity(), next.slab() + 2);
                continue;
            }
            auto result = openSlab(m_slab_address(next.slab()));
            active(locality) = result;
            return result;
        }
    }

    // m_cap_item is the key of the item's entry in the capacity tree, so it must keep the old
    // values until that entry is erased, and it is updated after both trees. A slab saved at 60000
    // with 50000 now left swaps (60000, 0, id) for (50000, 0, id).
    void SlabManager::saveItem(SlabItem &item)
    {
        if (!item.m_is_dirty) {
            return;
        }
        const std::uint64_t remaining = item.m_slab->getRemainingCapacity();
        const std::uint64_t lost = item.m_slab->getLostCapacity();
        const std::uint32_t slab_id = item.slabId();
        auto def = m_slab_defs.find_equal(slab_id);
        if (def.isNull()) {
            THROWF(InternalException) << "Slab definition not found.";
        }
        // mapped for writing before either tree changes
        const std::size_t slot = SlabDefTreeT::nodeOf(def.m_node).indexOf(def.m_item);
        SlabDef &stored = SlabDefTreeT::modifyNode(def.m_node).items()[slot];
        if (!m_capacities.erase_equal(item.m_cap_item).first) {
            THROWF(InternalException) << "Capacity item not found.";
        }
        {
            // If the insert throws, the old entry goes back and the item stays dirty, so a later
            // save can try again.
            const OnFailure restore([&] { m_capacities.emplace(item.m_cap_item); });
            m_capacities.emplace(remaining, lost, slab_id);
        }
        stored = SlabDef(slab_id, remaining, lost);
        item.m_cap_item = CapacityItem(remaining, lost, slab_id);
        item.m_is_dirty = false;
    }

    void SlabManager::saveDirtySlabs()
    {
        for (const auto &item : m_dirty_slabs) {
            saveItem(*item);
        }
        // Inside a frame, saved items that carry a depth stay listed, so that endAtomic can lower
        // their depth and cancelAtomic can release them.
        if (m_atomic_frames.empty()) {
            m_dirty_slabs.clear();
        } else {
            std::erase_if(m_dirty_slabs,
                          [](const auto &item) { return !item->m_is_dirty && item->m_atomic_depth == 0; });
        }
    }

    // The id moves on last, so a failure while formatting or opening leaves it to be used again.
    // The slab is in neither tree yet; recordSlab has to follow.
    std::pair<std::shared_ptr<SlabAllocator>, std::uint32_t> SlabManager::createNewSlab()
    {
        const std::uint32_t slab_id = nextSlabId();
        const Address address = m_slab_address(slab_id);
        const std::uint32_t capacity = SlabAllocator::formatSlab(m_prefix, address, m_slab_size, m_page_size);
        // A fresh slab starts with its whole capacity remaining and nothing lost.
        auto slab = std::make_shared<SlabAllocator>(m_prefix, address, m_slab_size, m_page_size, capacity, 0);
        if (!m_atomic_frames.empty()) {
            m_atomic_frames.back().m_created_slabs.push_back(address);
        }
        m_next_slab_id = slab_id + 2;
        return {std::move(slab), slab_id};
    }

    // Undoes the bookkeeping of createNewSlab. It must run before another slab is created, since
    // it removes the frame's last entry without looking at it.
    void SlabManager::forgetNewSlab(std::uint32_t slab_id)
    {
        m_next_slab_id = slab_id;
        if (!m_atomic_frames.empty()) {
            m_atomic_frames.back().m_created_slabs.pop_back();
        }
    }

    void SlabManager::recordSlab(std::uint32_t slab_id, std::uint64_t capacity, std::uint64_t lost)
    {
        // The guards unwind in reverse order: if the capacity insert fails, the definition is
        // erased and then the id is given back; if the definition insert fails, just the id is
        // given back.
        const OnFailure forget([&] { forgetNewSlab(slab_id); });
        m_slab_defs.emplace(slab_id, capacity, lost);
        const OnFailure drop_def([&] { m_slab_defs.erase_equal(slab_id); });
        m_capacities.emplace(capacity, lost, slab_id);
    }

    std::shared_ptr<SlabItem> SlabManager::addNewSlab(std::uint8_t locality)
    {
        auto [slab, slab_id] = createNewSlab();
        const std::uint64_t remaining = slab->getRemainingCapacity();
        const std::uint64_t lost = slab->getLostCapacity();
        recordSlab(slab_id, remaining, lost);
        // Read before the move on the next line empties slab.
        const Address address = slab->getAddress();
        auto item = makeItem(std::move(slab), CapacityItem(remaining, lost, slab_id));
        cache(address, item);
        active(locality) = item;
        return item;
    }

    std::shared_ptr<SlabAllocator> SlabManager::reserveNewSlab()
    {
        auto [slab, slab_id] = createNewSlab();
        // Zero capacity keeps the slab out of findFirst and findNext, whose threshold is at least
        // half a slab, and lets erase recognise it without the reserved flag.
        recordSlab(slab_id, 0, 0);
        // Made without makeItem, so the recycler has no reference to close; the reserved list
        // holds the item instead.
        auto item = std::make_shared<SlabItem>(slab, CapacityItem(0, 0, slab_id));
        item->m_reserved = true;
        m_reserved_slabs.push_back(item);
        return slab;
    }

    // Builds a new allocator without looking for an open one, so callers check the reserved list
    // and the cache first. The definition's figures become the baseline for later capacity
    // reports.
    std::shared_ptr<SlabItem> SlabManager::openSlab(const SlabDef &def)
    {
        const Address address = m_slab_address(def.slab());
        auto slab = std::make_shared<SlabAllocator>(m_prefix, address, m_slab_size, m_page_size, def.capacity(),
                                                    def.lostCapacity());
        auto item = makeItem(std::move(slab), CapacityItem(def.capacity(), def.lostCapacity(), def.slab()));
        cache(address, item);
        return item;
    }

    std::shared_ptr<SlabItem> SlabManager::tryOpenSlab(Address address)
    {
        const std::uint32_t slab_id = m_slab_id(address);
        // Reserved items are not in the cache. Without this test the definition would be opened
        // again, and two allocators would work on the same slab.
        if (auto reserved = findReserved(slab_id)) {
            return reserved;
        }
        if (auto item = liveCached(address)) {
            return item;
        }
        const auto def = findDef(slab_id);
        return def ? openSlab(*def) : nullptr;
    }

    std::shared_ptr<SlabItem> SlabManager::openSlab(Address address)
    {
        auto item = tryOpenSlab(address);
        if (!item) {
            THROWF(BadAddressException) << "Invalid address accessed";
        }
        return item;
    }

    std::shared_ptr<SlabItem> SlabManager::tryFind(std::uint32_t slab_id)
    {
        // Slabs from the next id upwards do not exist, so nothing is opened for them. flush
        // depends on this for addresses whose slab was erased earlier in the same run.
        if (slab_id >= nextSlabId()) {
            return nullptr;
        }
        if (auto reserved = findReserved(slab_id)) {
            return reserved;
        }
        if (auto active = m_active.find(slab_id)) {
            return active;
        }
        return tryOpenSlab(m_slab_address(slab_id));
    }

    std::shared_ptr<SlabItem> SlabManager::find(std::uint32_t slab_id)
    {
        auto item = tryFind(slab_id);
        if (!item) {
            THROWF(BadAddressException) << "Slab " << slab_id << " not found";
        }
        return item;
    }

    // Unlike find, this reports a slab past the end as an InputException, and a slab that has to
    // be opened takes its figures from the definition passed in.
    std::shared_ptr<SlabAllocator> SlabManager::openExistingSlab(const SlabDef &def)
    {
        if (def.slab() >= nextSlabId()) {
            THROWF(InputException) << "Slab " << def.slab() << " does not exist";
        }
        if (auto reserved = findReserved(def.slab())) {
            return reserved->m_slab;
        }
        if (auto item = liveCached(m_slab_address(def.slab()))) {
            return item->m_slab;
        }
        return openSlab(def)->m_slab;
    }

    std::shared_ptr<SlabAllocator> SlabManager::openReservedSlab(Address address, std::uint32_t slab_id)
    {
        if (slab_id >= nextSlabId()) {
            THROWF(InputException) << "Slab " << slab_id << " does not exist";
        }
        if (auto reserved = findReserved(slab_id)) {
            return reserved->m_slab;
        }
        std::shared_ptr<SlabItem> item = liveCached(address);
        if (!item) {
            const auto def = findDef(slab_id);
            if (!def) {
                THROWF(InternalException) << "Slab definition not found: " << slab_id;
            }
            item = std::make_shared<SlabItem>(
                std::make_shared<SlabAllocator>(m_prefix, address, m_slab_size, m_page_size, def->capacity(),
                                                def->lostCapacity()),
                CapacityItem(def->capacity(), def->lostCapacity(), slab_id));
        } else {
            // opened by a lookup before its slot claimed it: the same allocator, now never saved
            release(*item);
            // Removed from the cache because forEachOpen would otherwise visit the item twice,
            // once from each container.
            m_cached_slabs.erase(address);
        }
        item->m_reserved = true;
        m_reserved_slabs.push_back(item);
        return item->m_slab;
    }

    void SlabManager::resetActiveSlab(const SlabItem &item)
    {
        for (auto &entry : m_active.m_items) {
            if (entry.get() == &item) {
                entry.reset();
            }
        }
    }

    // The item may still be on the dirty list; with its flag cleared, saveItem passes over it
    // instead of looking for a definition that erase has removed. The active entries and the
    // recycler drop their references here, so the caller must hold its own.
    void SlabManager::release(SlabItem &item)
    {
        item.m_is_dirty = false;
        item.m_atomic_depth = 0;
        resetActiveSlab(item);
        if (m_recycler) {
            m_recycler->closeOne([&item](const SlabItem &other) { return &other == &item; });
        }
    }

    void SlabManager::free(Address address, std::uint32_t slab_id)
    {
        // A deferred address stays allocated until flush, so it cannot be handed out again in the
        // meantime. A bad address is not reported here, and flush passes over it.
        if (m_deferred_free) {
            deferredFree(address);
        } else {
            _free(address, slab_id);
        }
    }

    void SlabManager::_free(Address address, std::uint32_t slab_id)
    {
        auto item = find(slab_id);
        item->m_slab->free(address);
        freed(item);
    }

    void SlabManager::freed(const std::shared_ptr<SlabItem> &item)
    {
        // Marked even when the slab is now empty, because erase may keep it, for example when it
        // is not the last one, and its new figures must then be saved.
        markDirty(item, depth());
        if (item->m_slab->empty()) {
            erase(item, true);
        }
    }

    void SlabManager::deferredFree(Address address)
    {
        // A frame's frees stay with the frame so that a cancel can drop them. The additional set
        // lets isAllocated and findAllocation see them without walking the frames.
        if (m_atomic_frames.empty()) {
            m_deferred_frees.insert(address);
        } else {
            m_atomic_frames.back().m_deferred_frees.push_back(address);
            m_frame_frees.insert(address);
        }
    }

    // Works on the frees made outside frames and those of frames that have ended; the frees of
    // open frames join the set when the outermost one ends.
    void SlabManager::flush()
    {
        std::vector<std::uint64_t> addresses = m_deferred_frees.values();
        // Ascending order brings the addresses of one slab together.
        std::sort(addresses.begin(), addresses.end());
        std::size_t done = 0;
        try {
            for (; done < addresses.size(); ++done) {
                const std::uint64_t address = addresses[done];
                const std::uint32_t slab_id = m_slab_id(address);
                const auto item = tryFind(slab_id);
                // A slab that has gone gives null, and an address that starts no allocation gives
                // false. Both are passed over without an error and are not queued again.
                if (item && item->m_slab->tryFree(address)) {
                    freed(item);
                }
            }
        } catch (...) {
            // a free that fails leaves itself and the rest for the next flush (the set keeps its
            // room, so refilling it allocates nothing)
            m_deferred_frees.clear();
            // done is the index that failed: with five addresses and a failure at index 2, entries
            // 2 to 4 return to the set.
            for (std::size_t i = done; i < addresses.size(); ++i) {
                m_deferred_frees.insert(addresses[i]);
            }
            throw;
        }
        m_deferred_frees.clear();
    }

    std::uint64_t SlabManager::getAllocSize(Address address, std::uint32_t slab_id)
    {
        return find(slab_id)->m_slab->getAllocSize(address);
    }

    bool SlabManager::isAllocated(Address address, std::uint32_t slab_id, std::uint64_t *size_of_result)
    {
        // A pending free counts as freed although the slab still holds the block; size_of_result
        // is then left untouched.
        if (m_deferred_frees.contains(address) || m_frame_frees.contains(address)) {
            return false;
        }
        const auto item = tryFind(slab_id);
        return item && item->m_slab->isAllocated(address, size_of_result);
    }

    std::pair<Address, std::uint64_t> SlabManager::findAllocation(Address address, std::uint32_t slab_id)
    {
        const auto item = tryFind(slab_id);
        if (!item) {
            THROWF(BadAddressException) << "Invalid address: " << address;
        }
        const auto result = item->m_slab->findAllocation(address);
        // The test uses the start of the block, since the given address may lie inside it while
        // the sets hold the addresses that were freed.
        if (m_deferred_frees.contains(result.first) || m_frame_frees.contains(result.first)) {
            THROWF(BadAddressException) << "Invalid address: " << address;
        }
        return result;
    }

    std::uint64_t SlabManager::getRemainingCapacity(std::uint32_t slab_id)
    {
        const Address address = m_slab_address(slab_id);
        // An open slab gives its live figure, a closed one the figure last saved. Reserved slabs
        // are not in the cache, so they report the recorded value.
        if (auto item = liveCached(address)) {
            return item->m_slab->getRemainingCapacity();
        }
        const auto def = findDef(slab_id);
        if (!def) {
            THROWF(InternalException) << "Slab definition not found.";
        }
        return def->capacity();
    }

    void SlabManager::erase(const std::shared_ptr<SlabItem> &item, bool recursive)
    {
        // Zero figures are what reserveNewSlab records, so such a slab is kept even when an
        // ordinary lookup opened it. Otherwise just the last slab can go, because the next id
        // follows from the highest: with slabs 0, 2 and 4, slab 2 stays while 4 exists. A slab
        // that must stay makes the call return without an error.
        const bool looks_reserved = item->m_cap_item.capacity() == 0 && item->m_cap_item.lostCapacity() == 0;
        // a slab whose pages drew instance ids stays: made afresh, it would draw them again
        if (item->m_reserved || looks_reserved || nextSlabId() - 2 != item->slabId() ||
            item->m_slab->hasIssuedIds()) {
            return;
        }
        const CapacityItem saved = item->m_cap_item;
        if (!m_slab_defs.erase_equal(item->slabId()).first) {
            THROWF(InternalException) << "Slab definition not found.";
        }
        {
            // Puts the definition back if the capacity entry cannot be erased, so that both trees
            // keep listing the same slabs.
            const OnFailure restore(
                [&] { m_slab_defs.emplace(saved.slab(), saved.capacity(), saved.lostCapacity()); });
            if (!m_capacities.erase_equal(saved).first) {
                THROWF(InternalException) << "Capacity item not found.";
            }
        }
        release(*item);
        m_cached_slabs.erase(item->m_slab->getAddress());
        // The optional is filled at this point, since the test above called nextSlabId().
        m_next_slab_id = *m_next_slab_id - 2;
        // Collects slabs that became empty while a later one still existed: if 2 was already empty
        // when 4 goes, 2 goes as well. At the realm id no slab is left.
        while (recursive && *m_next_slab_id != m_realm_id) {
            auto previous = openSlab(m_slab_address(*m_next_slab_id - 2));
            if (!previous->m_slab->empty() || previous->m_reserved) {
                break;
            }
            const std::uint32_t before = *m_next_slab_id;
            erase(previous, false);
            // erase may decline, for instance when the slab has issued ids; without this test the
            // loop would try the same slab forever.
            if (*m_next_slab_id == before) {
                break;
            }
        }
    }

    void SlabManager::invalidateCachedSlab(Address address)
    {
        const auto it = m_cached_slabs.find(address);
        if (it == m_cached_slabs.end()) {
            return;
        }
        // Unsaved figures are dropped here, not written, because release clears the dirty flag.
        if (auto item = it->second.lock()) {
            release(*item);
        }
        m_cached_slabs.erase(it);
    }

    void SlabManager::forAllSlabs(const std::function<void(const SlabAllocator &, std::uint32_t)> &callback)
    {
        // Copied first, so that opening slabs or running the callback cannot disturb the walk over
        // the tree.
        std::vector<SlabDef> defs;
        for (auto it = m_slab_defs.cbegin(); !it.is_end(); ++it) {
            defs.push_back(*it);
        }
        for (const SlabDef &def : defs) {
            callback(*openExistingSlab(def), def.slab());
        }
    }

    template <typename F> void SlabManager::forEachOpen(F &&f)
    {
        // Reserved slabs need their own walk, as the cache does not list them. The function passed
        // in must not alter either container while it is being walked.
        for (const auto &item : m_reserved_slabs) {
            f(*item);
        }
        for (auto it = m_cached_slabs.begin(); it != m_cached_slabs.end();) {
            if (auto item = it->second.lock()) {
                f(*item);
                ++it;
            } else {
                it = m_cached_slabs.erase(it);
            }
        }
    }

    void SlabManager::commit()
    {
        // Saving reads the figures through the allocators' handles, so it goes before commit makes
        // those handles drop their mappings.
        saveDirtySlabs();
        forEachOpen([](const SlabItem &item) { item.commit(); });
    }

    void SlabManager::detach()
    {
        forEachOpen([](const SlabItem &item) { item.detach(); });
        // The definitions may differ after a rollback, so the id is read again when it is next
        // needed.
        m_next_slab_id.reset();
    }

    void SlabManager::close()
    {
        // Letting go of the active entries before the save loses no changes: the dirty list holds
        // its own references, so changed slabs are still open when saveDirtySlabs reaches them.
        m_active = ActiveSlab();
        m_reserved_slabs.clear();
        saveDirtySlabs();
        m_cached_slabs.clear();
    }

    void SlabManager::beginAtomic()
    {
        // Figures changed before the frame are written before it opens, so they are not among the
        // unsaved changes that cancelAtomic throws away.
        saveDirtySlabs();
        m_atomic_frames.emplace_back();
    }

    void SlabManager::endAtomic()
    {
        AtomicFrame frame = std::move(m_atomic_frames.back());
        m_atomic_frames.pop_back();
        // The frame is already popped, so this is the depth it had. Items marked with it move
        // outward: ending frame 2 turns a depth of 2 into 1, and ending frame 1 turns 1 into 0.
        const std::uint64_t level = m_atomic_frames.size() + 1;
        // When the outermost frame ends, its frees join the queue for flush. An inner frame hands
        // them to the frame around it, and they stay in m_frame_frees because they are still
        // pending.
        if (m_atomic_frames.empty()) {
            for (const Address address : frame.m_deferred_frees) {
                m_deferred_frees.insert(address);
            }
            m_frame_frees.clear();
        } else {
            auto &outer = m_atomic_frames.back();
            outer.m_deferred_frees.insert(outer.m_deferred_frees.end(), frame.m_deferred_frees.begin(),
                                          frame.m_deferred_frees.end());
            outer.m_created_slabs.insert(outer.m_created_slabs.end(), frame.m_created_slabs.begin(),
                                         frame.m_created_slabs.end());
            outer.m_issued_ids.insert(outer.m_issued_ids.end(), frame.m_issued_ids.begin(),
                                      frame.m_issued_ids.end());
        }
        for (const auto &item : m_dirty_slabs) {
            if (item->m_atomic_depth == level) {
                item->m_atomic_depth = level - 1;
            }
        }
    }

    std::vector<UniqueAddress> SlabManager::cancelAtomic()
    {
        // the enclosing frames' frees stay pending
        AddressSet frame_frees;
        // The set does not tell which frame an address came from, so it is rebuilt from the
        // enclosing frames. The bound i + 1 leaves out the last frame, the one being cancelled.
        for (std::size_t i = 0; i + 1 < m_atomic_frames.size(); ++i) {
            for (const Address address : m_atomic_frames[i].m_deferred_frees) {
                frame_frees.insert(address);
            }
        }
        m_frame_frees = std::move(frame_frees);
        std::vector<UniqueAddress> issued = std::move(m_atomic_frames.back().m_issued_ids);
        m_atomic_frames.pop_back();
        // kept again inside the enclosing frame: its own cancel rolls them back too
        if (!m_atomic_frames.empty()) {
            auto &outer = m_atomic_frames.back().m_issued_ids;
            outer.insert(outer.end(), issued.begin(), issued.end());
        }
        // Every open slab is forgotten, not only those the frame changed: a slab opened inside
        // the frame (after an inner frame dropped it, say) holds capacities read from records
        // the rollback has just undone. Reserved slabs stay; their allocators were detached.
        std::vector<Address> open;
        // The addresses are collected first because invalidateCachedSlab erases from the map being
        // walked.
        for (const auto &[address, entry] : m_cached_slabs) {
            open.push_back(address);
        }
        for (const Address address : open) {
            invalidateCachedSlab(address);
        }
        for (const auto &item : m_dirty_slabs) {
            if (!item->m_reserved) {
                release(*item);
            }
        }
        // beginAtomic saved what had changed before the frame, so clearing the list discards just
        // the figures of the cancelled work.
        m_dirty_slabs.clear();
        // Slabs created in the frame have lost their definitions in the rollback, so the next id
        // must come from the tree again.
        m_next_slab_id.reset();
        return issued;
    }

    void SlabManager::keepInstanceIds(const std::vector<UniqueAddress> &issued)
    {
        for (const UniqueAddress &unique : issued) {
            const Address address = unique.getAddress();
            const std::uint32_t slab_id = m_slab_id(address);
            // The rollback may have removed the slab that issued the id, so slabs are added until
            // it exists again: with a next id of 4 and an id issued in slab 6, slabs 4 and 6 are
            // made. The raised counter then makes erase keep slab 6 even while it is empty.
            while (nextSlabId() <= slab_id) {
                addNewSlab(0);
            }
            const auto item = openSlab(m_slab_address(slab_id));
            item->m_slab->keepInstanceId(address, unique.getInstanceId());
            markDirty(item, depth());
        }
    }

}
