// object_model::HashCollection<Derived, LangToolkit, ItemT, SC>: the storage scheme of the set
// and weak set (ItemT = o_typed_item) and the dict (ItemT = o_pair_item): a 44-byte record, a
// hash index from the caller's u64 hash to a bucket, and buckets of the items whose hashes are
// equal. A bucket of one item lives in its hash entry (type 1); a larger one is a morphing index
// with storage of its own, whose address the entry keeps. The layer never hashes: every element
// call brings its hash; items are told apart inside a bucket by the language equality of their
// unloaded keys, and a bucket holds one item per key member value.
// It also keeps the collection's live iterators (weak pointers) and restores them after every
// change; a detach only marks them, and they restore at their next step. A clear moves the
// collection to a new index, so that a failure leaves the old one whole; the record names the
// current index, and a detach has it read again.
// Derived passes itself; it provides keyOf(item) (the typed key of an item), releaseItem
// (releases the members an item holds) and c_move_refusal (the text moveTo refuses with). Not thread-safe: callers hold the API lock and, to change it,
// a fixture lock.
// Invariants: one hash entry per distinct hash, none with an empty bucket; the record's count
// is the number of items (pairs for the dict); its reserved bytes stay 0. A change that fails
// (at an allocation or a mapping) leaves the items, the count and the members' references as
// they were: what is written after the structural step is made writable before it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/key_value.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/AccessOptions.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/ObjectBase.hpp>
#include <object_model/set/CollectionIndex.hpp>
#include <object_model/set/TypedIndexAddr.hpp>
#include <object_model/set/TypedItemMember.hpp>
#include <object_model/set/o_hash_record.hpp>
#include <object_model/value/Member.hpp>
#include <object_model/value/StorageClassMapper.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/weak_vector.hpp>

namespace hvk::object_model
{

    // What a collection knows of its live iterators.
    class HashIteratorBase
    {
    public:
        virtual ~HashIteratorBase() = default;
        // Re-finds the position after the collection changed.
        virtual void restore() = 0;
        // The collection was detached: restore at the next step.
        void markNeedsRestore() { m_needs_restore = true; }

    protected:
        bool m_needs_restore = false;
    };

    template <typename ItemT> using BucketAddr = TypedIndexAddr<ValueT_Address<ItemT>, CollectionIndex<ItemT>>;
    template <typename ItemT> using HashEntry = key_value<std::uint64_t, BucketAddr<ItemT>>;
    template <typename ItemT> using HashIndex = v_bindex<HashEntry<ItemT>>;

    template <typename Derived, typename LangToolkit, typename ItemT, StorageClass SC>
    class HashCollection : public ObjectBase<Derived, v_object<o_hash_record>, SC, true>
    {
        using base_type = ObjectBase<Derived, v_object<o_hash_record>, SC, true>;

    public:
        using Handle = v_object<o_hash_record>;
        using Entry = HashEntry<ItemT>;
        using Index = HashIndex<ItemT>;
        using Bucket = CollectionIndex<ItemT>;
        // positions in the hash index (read through, never written through, outside this class)
        using const_iterator = typename Index::iterator;
        using ObjectPtr = typename LangToolkit::ObjectPtr;
        using ObjectSharedPtr = typename LangToolkit::ObjectSharedPtr;
        using Dispatch = MemberDispatch<LangToolkit>;

        HashCollection(const HashCollection &) = delete;
        HashCollection &operator=(const HashCollection &) = delete;
        ~HashCollection() { this->unregister(); }

        std::uint64_t size() const { return this->getHandle()->getCount(); }
        const_iterator begin() const { return index().begin(); }
        const_iterator end() const { return index().end(); }
        const_iterator find(std::uint64_t hash) const { return index().find(hash); }

        // The first entry whose hash is not below the given one, or end().
        const_iterator lowerBound(std::uint64_t hash) const
        {
            const_iterator found = index().find(hash);
            if (!found.isEnd()) {
                return found;
            }
            const_iterator it = index().findLowerEqualBound(hash);
            if (it.isEnd()) {
                it = index().begin();
            }
            while (!it.isEnd() && (*it).m_key < hash) {
                ++it;
            }
            return it;
        }

        const Index &getIndex() const { return index(); }

        // The entry of the hash copied out, without positioning an iterator; false when none.
        bool findEntry(std::uint64_t hash, Entry &entry) const
        {
            entry.m_key = hash;
            return index().findOne(entry);
        }

        // The element of a one-element entry, kept in its identity.
        static ItemT itemOf(const Entry &entry)
        {
            ItemT item;
            std::memcpy(&item, entry.m_value.m_address.m_bytes, sizeof(ItemT));
            return item;
        }
        AccessFlags getAccessMode() const { return m_access_mode; }
        Memspace &getMemspace() const { return m_index.getMemspace(); }

        // The bucket an entry names.
        Bucket openBucket(const Entry &entry) const
        {
            return Bucket(getMemspace(), entry.m_value.m_address, static_cast<bindex::type>(entry.m_value.m_type));
        }

        // The live iterators follow the last change.
        void restoreIterators()
        {
            if (!m_iterators.cleanup()) {
                m_iterators.forEach([](HashIteratorBase &it) { it.restore(); });
            }
        }

        void addIterator(const std::shared_ptr<HashIteratorBase> &it)
        {
            m_iterators.cleanup();
            m_iterators.push_back(it);
        }

        void commit() const
        {
            m_index.commit();
            base_type::commit();
        }

        void detach() const
        {
            m_index.commit();
            base_type::commit();
            m_index.detach();
            m_index_stale = true;
            m_iterators.forEach([](HashIteratorBase &it) { it.markNeedsRestore(); });
            base_type::detach();
        }

        // Only an empty collection moves; its index is made anew in the target and the old one
        // freed. InputException with Derived's message when the collection holds items.
        // Requires: both fixtures writable and held under fixture locks.
        void moveTo(const swine_ptr<Fixture> &target)
        {
            if (size() != 0) {
                THROWF(InputException) << Derived::c_move_refusal;
            }
            const swine_ptr<Fixture> source = this->getFixture();
            if (*source == *target) {
                return;
            }
            Index old = index();
            base_type::moveTo(target);
            m_index = Index(mptr(*target, Address(this->getHandle()->getIndexAddress())));
            old.destroy();
        }

        // A record in the target with an empty index of its own, for moveTo.
        Handle copyRecordTo(Fixture &target) const
        {
            Handle handle = base_type::makeRecord(target);
            try {
                const Index index(target);
                handle.modify()->setIndexAddress(index.getAddress().m_value);
            } catch (...) {
                handle.destroy();
                throw;
            }
            return handle;
        }

        // Releases what every item holds, frees the buckets with storage, the index and the
        // record. Reached when the collector drops the collection.
        void destroy()
        {
            releaseAll(this->getFixture());
            index().destroy();
            base_type::destroy();
        }

        void incRef(bool tag) { this->getHandle().modify()->getHeader().incRef(tag); }
        void decRef(bool tag) { this->getHandle().modify()->getHeader().decRef(tag); }

    protected:
        // A new empty collection. Requires: a fixture lock.
        HashCollection(const swine_ptr<Fixture> &fixture, AccessFlags access_mode)
            : m_index(*fixture), m_access_mode(access_mode & AccessOptions::no_cache)
        {
            try {
                this->initNew(fixture);
                this->getHandle().modify()->setIndexAddress(m_index.getAddress().m_value);
            } catch (...) {
                if (this->getAddress().isValid()) {
                    base_type::destroy();
                }
                m_index.destroy();
                throw;
            }
            this->gcRegister(true);
        }

        // The collection stored at the address.
        HashCollection(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode)
            : base_type(tag_from_address(), fixture, address, access_mode),
              m_index(mptr(*fixture, Address(this->getHandle()->getIndexAddress()))),
              m_access_mode(access_mode & AccessOptions::no_cache)
        {
            this->gcRegister(false);
        }

        Derived &self() { return static_cast<Derived &>(*this); }
        const Derived &self() const { return static_cast<const Derived &>(*this); }

        void addCount(std::int64_t delta)
        {
            auto &record = *this->getHandle().modify();
            record.setCount(record.getCount() + static_cast<std::uint64_t>(delta));
        }

        ObjectSharedPtr unload(const swine_ptr<Fixture> &fixture, const o_typed_item &item) const
        {
            return Dispatch::unloadMember(fixture, static_cast<StorageClass>(item.m_storage_class), item.m_value, 0,
                                          m_access_mode);
        }

        void unref(const swine_ptr<Fixture> &fixture, const o_typed_item &item) const
        {
            Dispatch::unrefMember(fixture, static_cast<StorageClass>(item.m_storage_class), item.m_value);
        }

        // The typed item of a language value, its member made (and its references taken).
        o_typed_item createTypedItem(const swine_ptr<Fixture> &fixture, ObjectPtr object) const
        {
            const bindings::TypeId type_id = LangToolkit::getTypeId(object);
            StorageClass storage_class = StorageClassMapper::instance().getPreStorageClass(type_id, false);
            if (storage_class == StorageClass::OBJECT_REF || storage_class == StorageClass::OBJECT_WEAK_REF) {
                storage_class = LangToolkit::getStorageClass(storage_class, fixture, object);
            }
            fixture->onUpdated();
            const Value value = Dispatch::createMember(fixture, type_id, storage_class, object, m_access_mode);
            return {static_cast<std::uint8_t>(storage_class), value};
        }

        // The item of the entry's bucket whose key unloads equal to the object (the object the
        // left operand); expired references never match when skip_expired.
        std::optional<ItemT> findItem(const swine_ptr<Fixture> &fixture, const Entry &entry, ObjectPtr object,
                                      bool skip_expired = false) const
        {
            if (entry.m_value.m_type == 1) {
                const ItemT item = itemOf(entry);
                return matches(fixture, item, object, skip_expired) ? std::optional<ItemT>(item) : std::nullopt;
            }
            const Bucket bucket = openBucket(entry);
            for (auto it = bucket.beginJoin(1); !it.isEnd(); ++it) {
                const ItemT item = *it;
                if (matches(fixture, item, object, skip_expired)) {
                    return item;
                }
            }
            return std::nullopt;
        }

        // The same by hash.
        std::optional<ItemT> findItem(const swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr object,
                                      bool skip_expired = false) const
        {
            Entry entry;
            if (!findEntry(hash, entry)) {
                return std::nullopt;
            }
            return findItem(fixture, entry, object, skip_expired);
        }

        // Adds a new item (its member made) under the hash; false, releasing the item's
        // members, when the bucket already holds an item of the same key member value. The
        // count follows only a completed add.
        bool insertItem(const swine_ptr<Fixture> &fixture, std::uint64_t hash, const ItemT &item)
        {
            try {
                // the count is writable before the item goes in
                this->getHandle().modify();
                Entry stored;
                if (!findEntry(hash, stored)) {
                    index().insert(inlineEntry(hash, item));
                } else {
                    Bucket bucket = openBucket(stored);
                    if (bucket.findExisting(item)) {
                        self().releaseItem(fixture, item);
                        return false;
                    }
                    touchEntry(stored);
                    bucket.insert(item);
                    rewriteEntry(stored, bucket);
                }
            } catch (...) {
                self().releaseItem(fixture, item);
                throw;
            }
            addCount(1);
            return true;
        }

        // Writes the item over the stored one of the same key member value in the hash's
        // bucket, in place: nothing moves and nothing is allocated, so a failure writes nothing.
        // Requires: the bucket holds such an item.
        void replaceItem(std::uint64_t hash, const ItemT &item)
        {
            Entry stored;
            findEntry(hash, stored);
            if (stored.m_value.m_type == 1) {
                index().updateExisting(inlineEntry(hash, item));
            } else {
                openBucket(stored).updateExisting(item);
            }
        }

        // Takes the stored item out of the hash's bucket and releases its members; what the
        // release writes is made writable first, so that a failure changes nothing.
        void removeItem(const swine_ptr<Fixture> &fixture, std::uint64_t hash, const ItemT &item)
        {
            prepareRelease(fixture, item);
            eraseItem(hash, item);
            self().releaseItem(fixture, item);
        }

        // Takes the stored item out of the hash's bucket (the entry goes with its last item)
        // and counts it; the item's members are the caller's to release.
        void eraseItem(std::uint64_t hash, const ItemT &item)
        {
            // the count is writable before the item goes
            this->getHandle().modify();
            Entry stored;
            findEntry(hash, stored);
            if (stored.m_value.m_type == 1) {
                auto entry = index().find(hash);
                index().erase(entry);
            } else {
                Bucket bucket = openBucket(stored);
                if (bucket.size() == 1) {
                    auto entry = index().find(hash);
                    index().erase(entry);
                    bucket.destroy();
                } else {
                    touchEntry(stored);
                    bucket.erase(item);
                    rewriteEntry(stored, bucket);
                }
            }
            addCount(-1);
        }

        // Makes what releasing the item's members writes writable, so that the release cannot
        // then fail (see TypedItemMember::prepareRelease).
        static void prepareRelease(const swine_ptr<Fixture> &fixture, const o_typed_item &item)
        {
            TypedItemMember<LangToolkit>::prepareRelease(fixture, item);
        }
        static void prepareRelease(const swine_ptr<Fixture> &fixture, const o_pair_item &pair)
        {
            prepareRelease(fixture, pair.m_first);
            prepareRelease(fixture, pair.m_second);
        }

        // Releases every item's members and frees the buckets with storage; the entries stay.
        void releaseAll(const swine_ptr<Fixture> &fixture) { releaseAllOf(fixture, index()); }

        // Every item goes, its members released; the live iterators end. The collection moves
        // to a new empty index first, so that a failure leaves it whole; the old index's
        // members are made writable before, and released after.
        void clearItems(const swine_ptr<Fixture> &fixture)
        {
            if (size() == 0) {
                return;
            }
            o_hash_record &record = *this->getHandle().modify();
            forEachItemOf(index(), [&](std::uint64_t, const ItemT &item) { prepareRelease(fixture, item); });
            Index old = index();
            m_index = Index(*fixture);
            record.setIndexAddress(m_index.getAddress().m_value);
            record.setCount(0);
            releaseAllOf(fixture, old);
            old.destroy();
            restoreIterators();
        }

        // f(hash, item) for every item of the index in iteration order, then done(bucket) for
        // each bucket with storage once its items were visited.
        template <typename F, typename Done = void (*)(Bucket &)>
        void forEachItemOf(const Index &index, F &&f, Done &&done = [](Bucket &) {}) const
        {
            for (const_iterator it = index.begin(); !it.isEnd(); ++it) {
                const Entry entry = *it;
                if (entry.m_value.m_type == 1) {
                    f(entry.m_key, itemOf(entry));
                    continue;
                }
                Bucket bucket = openBucket(entry);
                for (auto item = bucket.beginJoin(1); !item.isEnd(); ++item) {
                    f(entry.m_key, *item);
                }
                done(bucket);
            }
        }

        // The index the record names. A clear gives the collection a new index, so after a
        // detach (a cancelled atomic section, another process's change) the record is read again.
        Index &index() const
        {
            if (m_index_stale) {
                const Address address(this->getHandle()->getIndexAddress());
                if (address != m_index.getAddress()) {
                    m_index = Index(mptr(m_index.getMemspace(), address));
                }
                m_index_stale = false;
            }
            return m_index;
        }

        mutable Index m_index;
        mutable bool m_index_stale = false;
        AccessFlags m_access_mode;
        mutable weak_vector<HashIteratorBase> m_iterators;

    private:
        bool matches(const swine_ptr<Fixture> &fixture, const ItemT &item, ObjectPtr object, bool skip_expired) const
        {
            const ObjectSharedPtr loaded = unload(fixture, Derived::keyOf(item));
            if (skip_expired && LangToolkit::isExpiredRef(loaded.get())) {
                return false;
            }
            return LangToolkit::compare(object, loaded.get());
        }

        // The entry of a one-item bucket, the item inline.
        static Entry inlineEntry(std::uint64_t hash, const ItemT &item)
        {
            BucketAddr<ItemT> address;
            address.m_address = ValueT_Address<ItemT>(item);
            address.m_type = 1;
            return Entry(hash, address);
        }

        void releaseAllOf(const swine_ptr<Fixture> &fixture, const Index &index)
        {
            forEachItemOf(
                index, [&](std::uint64_t, const ItemT &item) { self().releaseItem(fixture, item); },
                [](Bucket &bucket) { bucket.destroy(); });
        }

        // Makes the entry writable (its bytes written again), so that the rewrite after its
        // bucket changed cannot fail at a mapping.
        void touchEntry(const Entry &stored) { index().updateExisting(stored); }

        // Writes the bucket's identity and type into its entry in place when they changed (the
        // hash, and so the entry's position, stays).
        void rewriteEntry(const Entry &stored, const Bucket &bucket)
        {
            BucketAddr<ItemT> address;
            address.m_address = bucket.getAddress();
            address.m_type = static_cast<std::uint8_t>(bucket.getIndexType());
            if (std::memcmp(&address, &stored.m_value, sizeof(address)) != 0) {
                index().updateExisting(Entry(stored.m_key, address));
            }
        }
    };

}
