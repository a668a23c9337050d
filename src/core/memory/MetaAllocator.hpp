// MetaAllocator: the allocator at the top of every prefix, which fixes its address layout and
// keeps its two realms. With page size p, slab size s, four meta pages per group and
// E = getSlabCount(p, s) slabs per group:
//   [0, 46)             the meta header (o_meta_header), in the page before B = align(46, p);
//   group g at B + g G  meta pages 4g .. 4g + 3, then slabs gE .. gE + E - 1, G = 4p + E s.
// For p = 4096 and 64 MiB slabs: E = 62, slab 0 at 20480, slab 1 at 67129344, slab 62 at
// 4160786432. Realm 0 owns the even slab ids, realm 1 the odd ones; each has a SlabDef and a
// CapacityItem tree in the meta pages (handed out by a counter, AlgoAllocator) and a slab
// manager. An allocation goes to the realm the caller names; an address finds its slab and
// realm by arithmetic alone. Frees wait for the next commit made outside atomic operations.
// Layout inputs are checked when a prefix is formatted and opened: InputException "Invalid
// page size: " + p unless a power of two from 2048 (a slab's bitset fits a page) to 32768,
// "Invalid slab size: " + s for a size that is 0, above 0xFFFFFFFF, not a multiple of p,
// leaves no slab in a group, too small for a slab's books and a page more, or puts slab 2
// past 4 GiB, and "Prefix is not formatted" for a header of zeros.
// Held by shared pointer; takes no locks: the fixture's locks serialise every call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <core/memory/AddressSet.hpp>
#include <core/memory/AlgoAllocator.hpp>
#include <core/memory/Allocator.hpp>
#include <core/memory/Memspace.hpp>
#include <core/memory/Prefix.hpp>
#include <core/memory/SlabManager.hpp>
#include <core/memory/o_meta_header.hpp>

namespace hvk
{

    // Slab id n to the address of the slab's first byte.
    std::function<Address(std::uint32_t)> getSlabAddressFunction(std::uint64_t offset, std::uint64_t page_size,
                                                                 std::uint64_t slab_size);

    class MetaAllocator : public Allocator
    {
    public:
        using SlabRecycler = SlabManager::SlabRecycler;
        static constexpr std::uint64_t c_header_size = sizeof(o_meta_header);
        static constexpr std::uint64_t c_meta_pages = 4;

        // One realm: its two trees in the meta space and its slab manager.
        class Realm
        {
        public:
            Realm(Memspace &meta_space, std::shared_ptr<Prefix> prefix, SlabRecycler *recycler, const o_realm &realm,
                  std::uint32_t slab_size, std::uint32_t page_size, std::uint8_t realm_id, bool deferred_free);

            SlabManager &manager() { return m_manager; }
            const SlabManager::SlabDefTreeT &slabDefs() const { return m_slab_defs; }
            const SlabManager::CapacityTreeT &capacities() const { return m_capacities; }
            void commit();
            void detach();
            // The greatest address among both heads and every node of both trees.
            Address getSlabMaxAddress() const;

        private:
            SlabManager::SlabDefTreeT m_slab_defs;
            SlabManager::CapacityTreeT m_capacities;
            SlabManager m_manager;
        };

        explicit MetaAllocator(std::shared_ptr<Prefix> prefix, SlabRecycler *recycler = nullptr,
                               bool deferred_free = true);
        MetaAllocator(const MetaAllocator &) = delete;
        MetaAllocator &operator=(const MetaAllocator &) = delete;
        ~MetaAllocator() override;

        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                        std::uint8_t realm_id = 0, std::uint8_t locality = 0) override;
        std::optional<UniqueAddress> tryAllocUnique(std::uint64_t size, std::uint32_t slot_num = 0,
                                                    bool aligned = false, std::uint8_t realm_id = 0,
                                                    std::uint8_t locality = 0) override;
        void free(Address address) override;
        // An owned allocation made outside atomic operations since the last commit or detach is
        // freed at once; any other as free does (at the next commit).
        void trackOwned(Address address) override;
        void freeOwned(Address address) override;
        std::uint64_t getAllocSize(Address address) const override;
        // A realm other than the address's: BadAddressException "Invalid address accessed".
        std::uint64_t getAllocSize(Address address, std::uint8_t realm_id) const override;
        bool isAllocated(Address address, std::uint64_t *size_of_result = nullptr) const override;
        bool isAllocated(Address address, std::uint8_t realm_id, std::uint64_t *size_of_result = nullptr) const override;
        std::pair<Address, std::uint64_t> findAllocation(Address address) const override;
        std::pair<Address, std::uint64_t> findAllocation(Address address, std::uint8_t realm_id) const override;
        // Outside atomic operations the deferred frees are carried out first.
        void commit() const override;
        void detach() const override;
        void flush() const override;
        // Drops this prefix's slabs from the recycler and closes both realms.
        void close() override;

        std::optional<Address> tryAllocImpl(std::uint64_t size, std::uint32_t slot_num, bool aligned, bool unique,
                                            std::uint16_t &instance_id, std::uint8_t realm_id, std::uint8_t locality);
        std::uint32_t getSlabCount() const;
        std::uint64_t getRemainingCapacity(std::uint32_t slab_id);
        std::uint32_t getSlabId(Address address) const { return m_slab_id(address); }
        std::shared_ptr<SlabAllocator> reserveNewSlab(std::uint8_t realm_id);
        std::shared_ptr<SlabAllocator> openReservedSlab(Address address, std::uint64_t size);
        Address getFirstAddress() const;
        SlabRecycler *getSlabRecyclerPtr() const { return m_recycler; }
        void forAllSlabs(const std::function<void(const SlabAllocator &, std::uint32_t)> &callback) const;
        std::uint64_t getDeferredFreeCount() const;
        std::uint32_t getMetaPageCount() const { return m_meta_pages->getNextIndex(); }
        const o_meta_header &getHeader() const { return m_header; }
        Realm &getRealm(std::uint8_t realm_id) const { return *m_realms.at(realm_id); }

        // Atomic operations nest; each realm opens, accepts or cancels a frame in step. A cancel
        // also returns the meta-page counter to where the restored trees need it, and keeps the
        // instance ids the operation drew from being drawn again.
        void beginAtomic();
        void endAtomic();
        void cancelAtomic();

        static std::uint32_t getSlabCount(std::uint64_t page_size, std::uint64_t slab_size);
        static std::function<Address(std::uint32_t)> getAddressPool(std::uint64_t offset, std::uint64_t page_size,
                                                                    std::uint64_t slab_size);
        // InternalException "Invalid meta-address pool address: " + a off a page boundary.
        static std::function<std::uint32_t(Address)> getReverseAddressPool(std::uint64_t offset,
                                                                           std::uint64_t page_size,
                                                                           std::uint64_t slab_size);
        static std::function<std::uint32_t(Address)> getSlabIdFunction(std::uint64_t offset, std::uint64_t page_size,
                                                                       std::uint64_t slab_size);
        static std::uint64_t align(std::uint64_t value, std::uint64_t alignment);
        static o_meta_header getMetaHeader(const std::shared_ptr<Prefix> &prefix);
        // Writes the meta header and the four empty trees into a new prefix; checked first.
        static void formatPrefix(const std::shared_ptr<Prefix> &prefix, std::uint64_t page_size,
                                 std::uint64_t slab_size);
        // The layout checks above.
        static void checkLayout(std::uint64_t page_size, std::uint64_t slab_size);

    private:
        void forRealms(const std::function<void(Realm &)> &f) const;
        Address slabMaxAddress() const;
        std::uint8_t realmOf(Address address, std::uint32_t &slab_id) const;
        // The realm's slab manager; BadAddressException "Invalid address accessed" when the
        // address lies in the other realm.
        SlabManager &managerOf(Address address, std::uint8_t realm_id, std::uint32_t &slab_id) const;

        std::shared_ptr<Prefix> m_prefix;
        o_meta_header m_header;
        std::shared_ptr<AlgoAllocator> m_meta_pages;
        std::unique_ptr<Memspace> m_meta_space;
        std::vector<std::unique_ptr<Realm>> m_realms;
        SlabRecycler *m_recycler;
        std::function<std::uint32_t(Address)> m_slab_id;
        std::uint32_t m_atomic_depth = 0;
        // the owned allocations made outside atomic operations since the last commit or detach
        // (an address freed at once may stay listed: only an allocation of this cycle reuses it)
        mutable AddressSet m_owned;
        // the meta-page counter as each open atomic operation began
        std::vector<std::uint32_t> m_atomic_meta_pages;
    };

}
