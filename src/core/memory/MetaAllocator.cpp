/*
 * Divides a prefix's address space into a header and repeating groups of metadata pages followed
 * by slabs, and allocates from the slabs through two realms. A realm joins two trees on metadata
 * pages with a slab manager. A slab's id parity names its realm, so an address alone leads to the
 * right manager. The layout functions are arithmetic over the page and slab size that formatPrefix
 * stores in the header and the constructor reads back. Commit, detach and atomic calls go to both
 * realms, and a stack of page counters accompanies nested atomic sections.
 */
#include "MetaAllocator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/OneShotAllocator.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

    namespace
    {
        constexpr std::uint64_t M = MetaAllocator::c_meta_pages;
        constexpr std::uint64_t OFFSET = MetaAllocator::c_header_size;

        // The constants every layout function captures.
        struct Layout
        {
            std::uint64_t m_base;
            std::uint64_t m_slabs_per_group;
            std::uint64_t m_page_size;
            std::uint64_t m_slab_size;
            std::uint64_t m_group_size;

            // The base is the offset rounded up to a page. One group is M metadata pages plus its
            // slabs, so with a slab size that is a multiple of the page size every group starts
            // page aligned.
            Layout(std::uint64_t offset, std::uint64_t page_size, std::uint64_t slab_size)
                : m_base(MetaAllocator::align(offset, page_size)),
                  m_slabs_per_group(MetaAllocator::getSlabCount(page_size, slab_size)), m_page_size(page_size),
                  m_slab_size(slab_size), m_group_size(M * page_size + m_slabs_per_group * slab_size)
            {
            }

            Address slabAddress(std::uint32_t slab_id) const
            {
                // Skips the whole groups before the slab, then its own group's metadata pages,
                // then the slabs ahead of it. With 77 slabs per group, slab 76 is the last of
                // group 0 and slab 77 the first of group 1, at base + group size + M pages.
                return m_base + m_group_size * (slab_id / m_slabs_per_group) + M * m_page_size +
                       (slab_id % m_slabs_per_group) * m_slab_size;
            }
        };

        o_meta_header readHeader(const std::shared_ptr<Prefix> &prefix)
        {
            const o_meta_header header = MetaAllocator::getMetaHeader(prefix);
            // An all-zero header means that formatPrefix never ran on this prefix.
            if (header.isZero()) {
                THROWF(InputException) << "Prefix is not formatted";
            }
            // The stored sizes become divisors in the layout functions, so they are checked before
            // any of those is built from them.
            MetaAllocator::checkLayout(header.m_page_size, header.m_slab_size);
            return header;
        }
    }

    std::function<Address(std::uint32_t)> getSlabAddressFunction(std::uint64_t offset, std::uint64_t page_size,
                                                                 std::uint64_t slab_size)
    {
        const Layout layout(offset, page_size, slab_size);
        // The layout is captured by value, so the function stays valid after this call returns;
        // the other layout functions do the same.
        return [layout](std::uint32_t slab_id) { return layout.slabAddress(slab_id); };
    }

    std::uint64_t MetaAllocator::align(std::uint64_t value, std::uint64_t alignment)
    {
        // Works for any non-zero alignment, not just powers of two: 100 aligned to 4096 gives
        // 4096, and 4096 stays 4096.
        return alignment * ((value + alignment - 1) / alignment);
    }

    std::uint32_t MetaAllocator::getSlabCount(std::uint64_t page_size, std::uint64_t slab_size)
    {
        if (slab_size == 0) {
            return 0;
        }
        // This bound depends on the page size alone: 4096 * 0.25 / 12 is 85.3, cut to 85, less 8
        // gives 77. A 256-byte page gives 5, which is not above 7 and stays 5.
        std::uint64_t c = static_cast<std::uint64_t>(std::trunc((double(page_size) * 0.25) / 12));
        if (c > 7) {
            c -= 8;
        }
        // This bound falls as slabs grow. With 4096-byte pages, 64 KiB slabs give 65534, so the
        // page bound of 77 wins; 2 GiB slabs give 1 - 1 = 0, a count that checkLayout rejects.
        const std::uint64_t d = (0xFFFFFFFFull - 4 * page_size) / slab_size - 1;
        return static_cast<std::uint32_t>(std::min(c, d));
    }

    std::function<Address(std::uint32_t)> MetaAllocator::getAddressPool(std::uint64_t offset, std::uint64_t page_size,
                                                                        std::uint64_t slab_size)
    {
        const Layout layout(offset, page_size, slab_size);
        return [layout](std::uint32_t index) {
            // Numbers the metadata pages through all groups without gaps: index M - 1 is the last
            // one of group 0, and index M jumps over that group's slabs to the start of group 1.
            return Address(layout.m_base + layout.m_group_size * (index / M) + layout.m_page_size * (index % M));
        };
    }

    std::function<std::uint32_t(Address)> MetaAllocator::getReverseAddressPool(std::uint64_t offset,
                                                                               std::uint64_t page_size,
                                                                               std::uint64_t slab_size)
    {
        const Layout layout(offset, page_size, slab_size);
        return [layout](Address address) {
            const std::uint64_t relative = address - layout.m_base;
            const std::uint64_t in_group = relative % layout.m_group_size;
            // Checks alignment only. A page-aligned address inside a slab would pass and yield the
            // index of some other page, so the address must be one that the pool function
            // produces.
            if (in_group % layout.m_page_size != 0) {
                THROWF(InternalException) << "Invalid meta-address pool address: " << address;
            }
            return static_cast<std::uint32_t>(M * (relative / layout.m_group_size) + in_group / layout.m_page_size);
        };
    }

    std::function<std::uint32_t(Address)> MetaAllocator::getSlabIdFunction(std::uint64_t offset,
                                                                           std::uint64_t page_size,
                                                                           std::uint64_t slab_size)
    {
        const Layout layout(offset, page_size, slab_size);
        return [layout](Address address) {
            // Inverts slabAddress for any address inside a slab, as the division drops the offset
            // within it. With 77 slabs per group, an address 10 bytes into the second slab of
            // group 1 gives 77 + 1 = 78. The address must not lie in the metadata pages, where the
            // subtraction would wrap around.
            const std::uint64_t relative = address - layout.m_base;
            return static_cast<std::uint32_t>(layout.m_slabs_per_group * (relative / layout.m_group_size) +
                                              (relative % layout.m_group_size - M * layout.m_page_size) /
                                                  layout.m_slab_size);
        };
    }

    void MetaAllocator::checkLayout(std::uint64_t page_size, std::uint64_t slab_size)
    {
        // a smaller page cannot hold a slab's bitset, which the slab's admin pages start from
        if (page_size < SlabAllocator::BitSpaceT::c_bitset_size || page_size > 32768 ||
            !std::has_single_bit(page_size)) {
            THROWF(InputException) << "Invalid page size: " << page_size;
        }
        // The order of these tests matters. The size must fit 32 bits before it is narrowed for
        // getMaxAllocSize, and the slab count must be non-zero before slabAddress divides by it;
        // the short-circuiting keeps later tests from running on refused values.
        bool valid = slab_size != 0 && slab_size <= 0xFFFFFFFF && slab_size % page_size == 0 &&
                     getSlabCount(page_size, slab_size) != 0;
        // a slab holds its books and at least one allocation above them
        valid = valid && SlabAllocator::getMaxAllocSize(static_cast<std::uint32_t>(slab_size), page_size) != 0;
        // slab 2 holds the string pool, whose offsets are 32-bit
        valid = valid && Layout(OFFSET, page_size, slab_size).slabAddress(2) + slab_size <= (std::uint64_t(1) << 32);
        if (!valid) {
            THROWF(InputException) << "Invalid slab size: " << slab_size;
        }
    }

    o_meta_header MetaAllocator::getMetaHeader(const std::shared_ptr<Prefix> &prefix)
    {
        // A temporary memspace whose allocator covers just the header's bytes at address 0. The
        // header is returned by value, so nothing refers to the memspace afterwards.
        Memspace memspace(prefix, std::make_shared<OneShotAllocator>(Address(0), c_header_size));
        return *v_object<o_meta_header>(mptr(memspace, Address(0)));
    }

    void MetaAllocator::formatPrefix(const std::shared_ptr<Prefix> &prefix, std::uint64_t page_size,
                                     std::uint64_t slab_size)
    {
        // Comes before the first write, so refused sizes leave the prefix unchanged.
        checkLayout(page_size, slab_size);
        Memspace header_space(prefix, std::make_shared<OneShotAllocator>(Address(0), c_header_size));
        v_object<o_meta_header> header(header_space, static_cast<std::uint32_t>(page_size),
                                       static_cast<std::uint32_t>(slab_size));
        // Uses the same offset and pool functions as the constructor, so that an opened allocator
        // addresses the metadata pages exactly as they were laid out here.
        Memspace meta_space(prefix, std::make_shared<AlgoAllocator>(getAddressPool(OFFSET, page_size, slab_size),
                                                                    getReverseAddressPool(OFFSET, page_size, slab_size),
                                                                    page_size));
        for (int realm = 0; realm < 2; ++realm) {
            const SlabManager::SlabDefTreeT slab_defs(meta_space, page_size);
            const SlabManager::CapacityTreeT capacities(meta_space, page_size);
            o_realm record;
            // The header keeps the addresses of the two new trees, which is how the Realm
            // constructor finds them again.
            record.m_slab_defs = slab_defs.getAddress();
            record.m_capacities = capacities.getAddress();
            header.modify()->m_realms[realm] = record;
        }
    }

    // Both trees must be declared ahead of m_manager, since members are initialised in declaration
    // order and the manager is handed the opened trees.
    MetaAllocator::Realm::Realm(Memspace &meta_space, std::shared_ptr<Prefix> prefix, SlabRecycler *recycler,
                                const o_realm &realm, std::uint32_t slab_size, std::uint32_t page_size,
                                std::uint8_t realm_id, bool deferred_free)
        : m_slab_defs(mptr(meta_space, Address(realm.m_slab_defs)), page_size),
          m_capacities(mptr(meta_space, Address(realm.m_capacities)), page_size),
          m_manager(std::move(prefix), m_slab_defs, m_capacities, recycler, slab_size, page_size,
                    getSlabAddressFunction(OFFSET, page_size, slab_size),
                    getSlabIdFunction(OFFSET, page_size, slab_size), realm_id, deferred_free)
    {
    }

    void MetaAllocator::Realm::commit()
    {
        // The manager goes first, so that whatever its commit still writes to the trees is covered
        // by the two tree commits after it.
        m_manager.commit();
        m_slab_defs.commit();
        m_capacities.commit();
    }

    void MetaAllocator::Realm::detach()
    {
        m_slab_defs.detach();
        m_capacities.detach();
        m_manager.detach();
    }

    Address MetaAllocator::Realm::getSlabMaxAddress() const
    {
        // Starts from the trees' own addresses, so the result is meaningful even when both are
        // empty, then takes in the address of each node the iteration visits.
        Address result = std::max(m_slab_defs.getAddress(), m_capacities.getAddress());
        const auto visit = [&result](const auto &tree) {
            for (auto it = tree.begin(), end = tree.end(); it != end; ++it) {
                result = std::max(result, (*it).getAddress());
            }
        };
        visit(m_slab_defs.getTree());
        visit(m_capacities.getTree());
        return result;
    }

    // The header is read through m_prefix because the parameter has been moved from, so m_prefix
    // must be declared before m_header.
    MetaAllocator::MetaAllocator(std::shared_ptr<Prefix> prefix, SlabRecycler *recycler, bool deferred_free)
        : m_prefix(std::move(prefix)), m_header(readHeader(m_prefix)), m_recycler(recycler)
    {
        const std::uint64_t page_size = m_header.m_page_size;
        const std::uint64_t slab_size = m_header.m_slab_size;
        m_meta_pages = std::make_shared<AlgoAllocator>(getAddressPool(OFFSET, page_size, slab_size),
                                                       getReverseAddressPool(OFFSET, page_size, slab_size), page_size);
        // every meta page counts as allocated while the trees are opened
        const Layout layout(OFFSET, page_size, slab_size);
        m_meta_pages->setMaxAddress(layout.m_base + 2 * page_size + layout.m_group_size * ((std::uint64_t(1) << 30) - 1));
        m_meta_space = std::make_unique<Memspace>(m_prefix, m_meta_pages);
        for (std::uint8_t realm = 0; realm < 2; ++realm) {
            const o_realm record = m_header.m_realms[realm];
            // The index becomes the realm id: realm 0 has the even slab ids and realm 1 the odd
            // ones. Lookups elsewhere index m_realms by slab_id % 2 and rely on this order.
            m_realms.push_back(std::make_unique<Realm>(*m_meta_space, m_prefix, recycler, record,
                                                       static_cast<std::uint32_t>(slab_size),
                                                       static_cast<std::uint32_t>(page_size), realm, deferred_free));
        }
        m_slab_id = getSlabIdFunction(OFFSET, page_size, slab_size);
        if (const Address max = slabMaxAddress(); max != 0) {
            // Lowers the provisional limit to the highest page the trees really use, so that new
            // metadata pages follow directly after it instead of far out in the address space.
            m_meta_pages->setMaxAddress(max);
        }
    }

    MetaAllocator::~MetaAllocator() = default;

    void MetaAllocator::forRealms(const std::function<void(Realm &)> &f) const
    {
        for (const auto &realm : m_realms) {
            f(*realm);
        }
    }

    Address MetaAllocator::slabMaxAddress() const
    {
        Address result = 0;
        forRealms([&result](Realm &realm) { result = std::max(result, realm.getSlabMaxAddress()); });
        return result;
    }

    std::uint8_t MetaAllocator::realmOf(Address address, std::uint32_t &slab_id) const
    {
        slab_id = m_slab_id(address);
        // Slab 78 belongs to realm 0 and slab 77 to realm 1. The id is handed back as well, since
        // the manager calls need it.
        return static_cast<std::uint8_t>(slab_id % 2);
    }

    SlabManager &MetaAllocator::managerOf(Address address, std::uint8_t realm_id, std::uint32_t &slab_id) const
    {
        // Refuses an address from the other realm: one in slab 5 asked for with realm 0 throws. As
        // parity is only 0 or 1, a larger realm id throws here too and never reaches the indexing
        // below.
        if (realmOf(address, slab_id) != realm_id) {
            THROWF(BadAddressException) << "Invalid address accessed";
        }
        return m_realms[realm_id]->manager();
    }

    std::optional<Address> MetaAllocator::tryAllocImpl(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                                       bool unique, std::uint16_t &instance_id, std::uint8_t realm_id,
                                                       std::uint8_t locality)
    {
        // The checked access throws std::out_of_range for a realm id above 1.
        return m_realms.at(realm_id)->manager().tryAlloc(size, slot_num, aligned, unique, instance_id, locality);
    }

    std::optional<Address> MetaAllocator::tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                                   std::uint8_t realm_id, std::uint8_t locality)
    {
        // Only fills the instance id parameter; a plain allocation has no use for the value.
        std::uint16_t scratch = 0;
        return tryAllocImpl(size, slot_num, aligned, false, scratch, realm_id, locality);
    }

    std::optional<UniqueAddress> MetaAllocator::tryAllocUnique(std::uint64_t size, std::uint32_t slot_num,
                                                               bool aligned, std::uint8_t realm_id,
                                                               std::uint8_t locality)
    {
        std::uint16_t instance_id = 0;
        const auto address = tryAllocImpl(size, slot_num, aligned, true, instance_id, realm_id, locality);
        if (!address) {
            return std::nullopt;
        }
        return UniqueAddress(*address, instance_id);
    }

    void MetaAllocator::free(Address address)
    {
        std::uint32_t slab_id = 0;
        m_realms[realmOf(address, slab_id)]->manager().free(address, slab_id);
    }

    void MetaAllocator::trackOwned(Address address)
    {
        // Addresses allocated inside an atomic operation are not tracked, so freeOwned sends them
        // through the ordinary free.
        if (m_atomic_depth == 0) {
            m_owned.insert(address);
        }
    }

    void MetaAllocator::freeOwned(Address address)
    {
        // The direct _free is only for addresses tracked since the last commit or detach, and only
        // outside atomic operations. Anything else may be part of a state that is still needed, so
        // it takes the ordinary free.
        if (m_atomic_depth != 0 || !m_owned.contains(address)) {
            free(address);
            return;
        }
        std::uint32_t slab_id = 0;
        m_realms[realmOf(address, slab_id)]->manager()._free(address, slab_id);
    }

    std::uint64_t MetaAllocator::getAllocSize(Address address) const
    {
        std::uint32_t slab_id = 0;
        return m_realms[realmOf(address, slab_id)]->manager().getAllocSize(address, slab_id);
    }

    std::uint64_t MetaAllocator::getAllocSize(Address address, std::uint8_t realm_id) const
    {
        std::uint32_t slab_id = 0;
        return managerOf(address, realm_id, slab_id).getAllocSize(address, slab_id);
    }

    bool MetaAllocator::isAllocated(Address address, std::uint64_t *size_of_result) const
    {
        std::uint32_t slab_id = 0;
        return m_realms[realmOf(address, slab_id)]->manager().isAllocated(address, slab_id, size_of_result);
    }

    bool MetaAllocator::isAllocated(Address address, std::uint8_t realm_id, std::uint64_t *size_of_result) const
    {
        std::uint32_t slab_id = 0;
        return managerOf(address, realm_id, slab_id).isAllocated(address, slab_id, size_of_result);
    }

    std::pair<Address, std::uint64_t> MetaAllocator::findAllocation(Address address) const
    {
        std::uint32_t slab_id = 0;
        return m_realms[realmOf(address, slab_id)]->manager().findAllocation(address, slab_id);
    }

    std::pair<Address, std::uint64_t> MetaAllocator::findAllocation(Address address, std::uint8_t realm_id) const
    {
        std::uint32_t slab_id = 0;
        return managerOf(address, realm_id, slab_id).findAllocation(address, slab_id);
    }

    void MetaAllocator::commit() const
    {
        // After a commit these addresses belong to the committed state and no longer qualify for
        // the direct path in freeOwned.
        m_owned.clear();
        // Memspace::beginAtomic also commits the allocator. If the atomic depth has been raised by
        // then, the managers' flush waits for a commit outside the operation.
        if (m_atomic_depth == 0) {
            flush();
        }
        forRealms([](Realm &realm) { realm.commit(); });
        // The metadata memspace is never committed itself; the realms have just committed its
        // handles, so the entries are dropped here.
        m_meta_space->clearModifiedList();
    }

    void MetaAllocator::detach() const
    {
        m_owned.clear();
        forRealms([](Realm &realm) { realm.detach(); });
        m_meta_space->clearModifiedList();
    }

    void MetaAllocator::flush() const
    {
        forRealms([](Realm &realm) { realm.manager().flush(); });
    }

    void MetaAllocator::close()
    {
        if (m_recycler) {
            // The recycler may hold slabs of other prefixes, so just those on this prefix are
            // closed.
            m_recycler->closeAll([this](const SlabItem &item) { return item.m_slab->getPrefix() == m_prefix; });
        }
        forRealms([](Realm &realm) { realm.manager().close(); });
    }

    std::uint32_t MetaAllocator::getSlabCount() const
    {
        std::uint32_t count = 0;
        for (std::uint8_t realm = 0; realm < m_realms.size(); ++realm) {
            // Each realm's ids advance by 2 from the realm number, so this converts its next id
            // into a count: next ids 6 and 3 give 6 / 2 = 3 and (3 - 1) / 2 = 1, together 4 slabs.
            count += (m_realms[realm]->manager().nextSlabId() - realm) / 2;
        }
        return count;
    }

    std::uint64_t MetaAllocator::getRemainingCapacity(std::uint32_t slab_id)
    {
        return m_realms[slab_id % 2]->manager().getRemainingCapacity(slab_id);
    }

    std::shared_ptr<SlabAllocator> MetaAllocator::reserveNewSlab(std::uint8_t realm_id)
    {
        return m_realms.at(realm_id)->manager().reserveNewSlab();
    }

    std::shared_ptr<SlabAllocator> MetaAllocator::openReservedSlab(Address address, std::uint64_t)
    {
        std::uint32_t slab_id = 0;
        // The second argument is ignored; the address already determines both realm and slab id.
        return m_realms[realmOf(address, slab_id)]->manager().openReservedSlab(address, slab_id);
    }

    // Slab 0 has the lowest slab address and its even id puts it in realm 0, so that realm's
    // answer holds for the whole allocator.
    Address MetaAllocator::getFirstAddress() const { return m_realms.at(0)->manager().getFirstAddress(); }

    void MetaAllocator::forAllSlabs(const std::function<void(const SlabAllocator &, std::uint32_t)> &callback) const
    {
        // Goes realm by realm, so the callback does not see ids in ascending order across realms.
        forRealms([&callback](Realm &realm) { realm.manager().forAllSlabs(callback); });
    }

    std::uint64_t MetaAllocator::getDeferredFreeCount() const
    {
        std::uint64_t count = 0;
        forRealms([&count](Realm &realm) { count += realm.manager().getDeferredFreeCount(); });
        return count;
    }

    void MetaAllocator::beginAtomic()
    {
        ++m_atomic_depth;
        forRealms([](Realm &realm) { realm.manager().beginAtomic(); });
        // One entry per nested operation. Each needs exactly one endAtomic or cancelAtomic, as
        // both pop an entry without checking that there is one.
        m_atomic_meta_pages.push_back(m_meta_pages->getNextIndex());
    }

    void MetaAllocator::endAtomic()
    {
        --m_atomic_depth;
        // The saved counter is discarded: pages taken during the operation stay in use.
        m_atomic_meta_pages.pop_back();
        forRealms([](Realm &realm) { realm.manager().endAtomic(); });
    }

    void MetaAllocator::cancelAtomic()
    {
        --m_atomic_depth;
        const std::uint32_t saved = m_atomic_meta_pages.back();
        m_atomic_meta_pages.pop_back();
        std::vector<std::vector<UniqueAddress>> issued;
        // Realms are visited in index order, so issued[i] belongs to m_realms[i] in the loop at
        // the end.
        forRealms([&issued](Realm &realm) { issued.push_back(realm.manager().cancelAtomic()); });
        // the restored trees may hold pages freed inside the operation, and pages taken between
        // this operation's start and its pages' section
        forRealms([](Realm &realm) { realm.detach(); });
        // every page counts as allocated while the restored trees are walked
        m_meta_pages->setNextIndex(0xFFFFFFFF);
        // Recomputes the limit from the trees as they now stand; the detach above makes this walk
        // map their pages afresh.
        m_meta_pages->setMaxAddress(slabMaxAddress());
        // Takes the higher of two bounds. With a saved counter of 12, trees reaching page index 14
        // keep the counter beyond 14, while trees ending at index 9 leave it at 12. Going lower
        // could hand out a page that is still in use.
        m_meta_pages->setNextIndex(std::max(saved, m_meta_pages->getNextIndex()));
        // the ids the operation drew stay drawn, over the restored trees and pages
        for (std::size_t i = 0; i < m_realms.size(); ++i) {
            m_realms[i]->manager().keepInstanceIds(issued[i]);
        }
    }

}
