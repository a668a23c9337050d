// InvertedIndex<IndexKeyT, ItemT, AddrT, ListT> and FT_BaseIndex: the persistent map from index
// keys (tags, two-part tag keys, u64 values) to posting lists, the sorted sets of object
// addresses (or u64 values) filed under them. The map is a b-index of {key, packed list
// address} entries ordered by key (a tag with the passive marker and the same tag without it
// are one key; the entry keeps the key as first stored); each list is a morphing b-index.
// Packed list address: bits 0-59 the list's address value, bits 60-63 its form (0 empty, 1 one
// item, whose address value is the item itself, 2-4 sequences, 5 sorted vector, 6 b-index); so
// a key filed under one object costs one entry and nothing else. 0 means no list yet; it stands
// in an entry only while a flush is creating the list.
// Lists with storage (forms 2-6) are opened through the fixture's VObjectCache and cached under
// their storage address, so that a fixture has one open object per list. Forms 0 and 1 own no
// storage and are opened directly, never cached: a one-item list's address value is an object's
// identity, which may equal the address of any other cached structure.
// The index hands out query leaves over single lists (makeIterator, addIterator); each leaf
// holds the list it was given, which keeps the list alive whatever the cache evicts, and
// re-borrows the key's list by key after a detach. Lists are changed only by batch flushes
// (FT_BatchOperation.hpp), which an FT_BaseIndex hands out.
// ListT is the posting-list type: MorphingBIndex<ItemT>, or a type built on one.
// Concurrency: the list lock (a progressive mutex) is held shared while a key is looked up and
// exclusively while its list is opened through the cache, so two threads opening one list get
// one object. Flushes hold the batch lock exclusively and take no list lock; the owner keeps
// flushes and live leaves apart (it detaches the leaves first). Nothing else is shared. Handles
// of an index with uncommitted writes share the memspace's list of modified handles, which is
// not synchronised: lookups from several threads need the index committed, and each thread maps
// pages under the API mutex, as every path that maps pages does (in the system every caller
// holds it for its whole call).
// The index must outlive its leaves and batch operations.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <core/collections/b_index/mb_index.hpp>
#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/ConverterIteratorAdapter.hpp>
#include <core/collections/full_text/FT_BatchOperation.hpp>
#include <core/collections/full_text/FT_IndexIterator.hpp>
#include <core/collections/full_text/FT_IteratorFactory.hpp>
#include <core/collections/full_text/FT_PostingList.hpp>
#include <core/collections/full_text/TagAddress.hpp>
#include <core/collections/full_text/num_pack.hpp>
#include <core/collections/full_text/key_value.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/utils/progressive_mutex.hpp>
#include <core/vspace/VObjectCache.hpp>
#include <core/vspace/mptr.hpp>

namespace hvk
{

    namespace ft_packed
    {
        inline constexpr unsigned TYPE_SHIFT = 60;
        inline constexpr std::uint64_t ADDRESS_MASK = (std::uint64_t(1) << TYPE_SHIFT) - 1;

        inline bindex::type typeOf(Address packed) { return static_cast<bindex::type>(packed.m_value >> TYPE_SHIFT); }
        inline Address addressOf(Address packed) { return Address(packed.m_value & ADDRESS_MASK); }
        // Forms 2-6 own storage at their address; they alone are cached.
        inline bool isStored(bindex::type type) { return static_cast<int>(type) >= 2; }
    }

    // The packed list address of a list: its address value ORed with its form << 60.
    // Requires: the address value is below 2^60.
    template <typename ListT> Address addressOfMBIndex(const ListT &list)
    {
        return Address(std::uint64_t(list.getAddress()) |
                       (static_cast<std::uint64_t>(list.getIndexType()) << ft_packed::TYPE_SHIFT));
    }

    // The list a packed address names: the cache's live list or the list opened and cached
    // there (forms 2-6), a list opened directly (forms 0 and 1).
    template <typename ListT> std::shared_ptr<ListT> indexFromAddress(VObjectCache &cache, Address packed)
    {
        const bindex::type type = ft_packed::typeOf(packed);
        const Address address = ft_packed::addressOf(packed);
        if (!ft_packed::isStored(type)) {
            return std::make_shared<ListT>(cache.getMemspace(), address, type);
        }
        return cache.findOrPull<ListT>(address, false, cache.getMemspace(), address, type);
    }

    template <typename IndexKeyT, typename ItemT, typename AddrT = Address, typename ListT = MorphingBIndex<ItemT>>
    class InvertedIndex : public v_bindex<key_value<IndexKeyT, Address>>
    {
    public:
        using key_type = IndexKeyT;
        using item_type = ItemT;
        using list_type = ListT;
        using list_ptr = std::shared_ptr<ListT>;
        using entry_type = key_value<IndexKeyT, Address>;
        using bindex_type = v_bindex<entry_type>;
        using iterator = typename bindex_type::iterator;
        using leaf_type = FT_IndexIterator<ListT, ItemT, IndexKeyT>;
        using factory_type = FT_IteratorFactory<ItemT>;
        using KeyCallback = std::function<void(IndexKeyT)>;

        // A new, empty index in the memspace.
        InvertedIndex(Memspace &memspace, VObjectCache &cache) : bindex_type(memspace), m_cache(cache) {}
        // The index whose b-index head is at the mptr's address.
        InvertedIndex(const mptr &ptr, VObjectCache &cache) : bindex_type(ptr), m_cache(cache) {}
        // Takes the other's b-index handles; the locks are new.
        InvertedIndex(InvertedIndex &&other) noexcept
            : bindex_type(std::move(other)), m_cache(other.m_cache), m_address_of(other.m_address_of),
              m_from_address(other.m_from_address)
        {
        }

        // The key's list, or null when the index has no entry for the key.
        list_ptr tryGetExistingInvertedList(const IndexKeyT &key) const
        {
            progressive_mutex::scoped_lock lock(m_list_lock);
            lock.lock();
            for (;;) {
                // the entry copied out, read in place where its pages are at hand
                entry_type entry(key, Address(0));
                if (!this->findOne(entry)) {
                    return nullptr;
                }
                if (lock.upgradeToUniqueLock()) {
                    return m_from_address(m_cache, entry.m_value);
                }
                // another thread is opening a list: wait for the exclusive hold and look again
                lock.lock();
            }
        }

        // The list of the entry the iterator stands on; an entry holding 0 gets a new empty list
        // (not cached, not written: its packed address is still 0). Only inside a flush.
        list_ptr getInvertedList(iterator &entry)
        {
            const Address packed = (*entry).m_value;
            if (packed.m_value == 0) {
                return std::make_shared<ListT>(m_cache.getMemspace());
            }
            return m_from_address(m_cache, packed);
        }

        // Makes sure each key of the range (ascending, distinct) has an entry: one bulk insert
        // of {key, 0} entries, key_added (when given) told of each key that had none; then one
        // forward walk positions an iterator on each key's entry, in the range's order.
        template <typename It>
        std::vector<iterator> bulkGetInvertedLists(It first, It last, const KeyCallback *key_added = nullptr)
        {
            std::vector<iterator> entries;
            entries.reserve(static_cast<std::size_t>(last - first));
            typename bindex_type::ItemCallback on_insert;
            if (key_added) {
                on_insert = [key_added](const entry_type &entry) { (*key_added)(entry.m_key); };
            }
            using Entries = ConverterIteratorAdapter<It, MakeEntry>;
            this->bulkInsert(Entries(first), Entries(last), true, false, key_added ? &on_insert : nullptr);
            typename bindex_type::joinable_iterator walk(this->getTree(), this->getNodeCapacity(), 1);
            for (; first != last; ++first) {
                if (!walk.join(*first, 1)) {
                    bindex_type::tree::damaged();
                }
                entries.push_back(walk.getIterator());
            }
            return entries;
        }

        // A leaf over the key's list in the direction, with the key as its index key and the
        // path as its index keys; null when the key has no list.
        std::unique_ptr<FT_Iterator<ItemT>> makeIterator(const IndexKeyT &key, int direction) const
        {
            return makeIterator(key, direction, {key});
        }

        std::unique_ptr<FT_Iterator<ItemT>> makeIterator(const IndexKeyT &key, int direction,
                                                         std::vector<IndexKeyT> &&index_keys) const
        {
            list_ptr list = tryGetExistingInvertedList(key);
            if (!list) {
                return nullptr;
            }
            return std::make_unique<leaf_type>(
                std::move(list), direction, key, std::move(index_keys),
                [this, key]() { return typename leaf_type::index_ptr(tryGetExistingInvertedList(key)); },
                &this->getMemspace());
        }

        // Adds the key's leaf (direction -1) to the factory; false, adding nothing, when the key
        // has no list.
        bool addIterator(factory_type &factory, const IndexKeyT &key) const { return addIterator(factory, key, {key}); }

        bool addIterator(factory_type &factory, const IndexKeyT &key, std::vector<IndexKeyT> &&index_keys) const
        {
            auto leaf = makeIterator(key, -1, std::move(index_keys));
            if (!leaf) {
                return false;
            }
            factory.add(std::move(leaf));
            return true;
        }

        // For the batch flush: a list's packed address, the entry's packed address rewritten in
        // place, and the cache entry of a packed address that a list has left.
        Address packedAddressOf(const ListT &list) const { return m_address_of(list); }

        void storePacked(iterator &entry, Address packed)
        {
            std::uint8_t *item = entry.modifyItem();
            std::memcpy(item + sizeof(IndexKeyT), &packed.m_value, sizeof(packed.m_value));
        }

        void forgetList(Address packed)
        {
            if (ft_packed::isStored(ft_packed::typeOf(packed))) {
                m_cache.erase(ft_packed::addressOf(packed));
            }
        }

    private:
        struct MakeEntry
        {
            entry_type operator()(const IndexKeyT &key) const { return entry_type(key, Address(0)); }
        };

        mutable progressive_mutex m_list_lock;
        VObjectCache &m_cache;
        std::function<Address(const ListT &)> m_address_of = addressOfMBIndex<ListT>;
        std::function<list_ptr(VObjectCache &, Address)> m_from_address = indexFromAddress<ListT>;
    };

    template <typename IndexKeyT, typename ItemT, typename AddrT = Address, typename ListT = MorphingBIndex<ItemT>>
    class FT_BaseIndex : public InvertedIndex<IndexKeyT, ItemT, AddrT, ListT>
    {
    public:
        using base_t = InvertedIndex<IndexKeyT, ItemT, AddrT, ListT>;
        using TagValueBuffer = FT_TagValueBuffer<IndexKeyT, ItemT>;
        using TagValueList = FT_TagValueList<IndexKeyT, ItemT>;
        using BatchOperation = FT_BatchOperation<FT_BaseIndex>;
        using BatchOperationBuilder = FT_BatchOperationBuilder<BatchOperation>;

        using base_t::base_t;
        FT_BaseIndex(FT_BaseIndex &&other) noexcept : base_t(std::move(other)) {}
        virtual ~FT_BaseIndex() = default;

        // A new, empty batch operation bound to this index.
        std::shared_ptr<BatchOperation> getBatchOperation() { return std::make_shared<BatchOperation>(*this); }
        BatchOperationBuilder beginBatchUpdate() { return BatchOperationBuilder(getBatchOperation()); }

        // Held exclusively by every flush of this index's batch operations.
        progressive_mutex &getBatchLock() { return m_batch_lock; }

    private:
        progressive_mutex m_batch_lock;
    };

    extern template class FT_BaseIndex<TagAddress, UniqueAddress>;
    extern template class FT_BaseIndex<num_pack<std::uint64_t, 2>, UniqueAddress>;
    extern template class FT_BaseIndex<std::uint64_t, UniqueAddress>;
    extern template class FT_BaseIndex<std::uint64_t, std::uint64_t>;
    extern template class FT_BaseIndex<num_pack<std::uint64_t, 2>, std::uint64_t>;

}
