// object_model::HashIterator<CollectionT, ItemT>: the walk shared by the set, weak-set and dict
// iterators: ascending hash over the collection's hash index, and inside a bucket ascending key
// member value. It remembers the hash and the item it stands on (the one the next step
// returns), so that after a change of the collection it re-finds its place: the same bucket
// from the first item not below the remembered one, else the first entry above that hash.
// It holds the collection's owner (a language object) so that the collection outlives it.
// Not thread-safe: used under the API lock; the collection calls restore after its changes.
// Invariant: unless at the end, the current item is the position's inline element (no bucket
// open) or the item the open bucket's iterator stands on.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <object_model/set/HashCollection.hpp>

namespace hvk::object_model
{

    template <typename CollectionT, typename ItemT> class HashIterator : public HashIteratorBase
    {
    public:
        using Bucket = CollectionIndex<ItemT>;
        using const_iterator = typename CollectionT::const_iterator;
        using ObjectSharedPtr = typename CollectionT::ObjectSharedPtr;

        HashIterator(const CollectionT &collection, ObjectSharedPtr owner)
            : m_position(collection.begin()), m_collection(&collection), m_owner(std::move(owner)),
              m_access_mode(collection.getAccessMode())
        {
            setJoinIterator();
        }

        // Whether nothing is left; restores first after a detach.
        bool isEnd()
        {
            restoreIfNeeded();
            return m_at_end;
        }
        // isEnd, by the name the language iterators ask for.
        bool is_end() { return isEnd(); }
        // Whether the collection's prefix is still open, so that a step may read it.
        bool isAccessible() const noexcept { return m_collection->hasOpenFixture(); }

        void restore() override
        {
            if (m_at_end) {
                m_position = m_collection->end();
                return;
            }
            closeBucket();
            m_position = m_collection->lowerBound(m_hash);
            if (m_position.isEnd() || (*m_position).m_key != m_hash) {
                // the remembered hash went: what is left starts at the next entry
                setJoinIterator();
                return;
            }
            const auto entry = *m_position;
            if (entry.m_value.m_type == 1) {
                const ItemT item = CollectionT::itemOf(entry);
                if (!(item < m_current)) {
                    m_current = item;
                    return;
                }
            } else {
                openBucket(entry);
                if (m_join.join(m_current, 1)) {
                    m_current = *m_join;
                    return;
                }
            }
            ++m_position;
            setJoinIterator();
        }

    protected:
        void restoreIfNeeded()
        {
            if (m_needs_restore) {
                m_needs_restore = false;
                restore();
            }
        }

        // Stands on the first item of the entry at the position: a one-element entry's item
        // directly, else through its bucket.
        void setJoinIterator()
        {
            closeBucket();
            if (m_position.isEnd()) {
                m_at_end = true;
                return;
            }
            const auto entry = *m_position;
            m_hash = entry.m_key;
            if (entry.m_value.m_type == 1) {
                m_current = CollectionT::itemOf(entry);
                return;
            }
            openBucket(entry);
            m_current = *m_join;
        }

        // To the next item: in the bucket, else the next entry's first.
        void step()
        {
            if (m_bucket) {
                ++m_join;
                if (!m_join.isEnd()) {
                    m_current = *m_join;
                    return;
                }
            }
            ++m_position;
            setJoinIterator();
        }

        template <typename EntryT> void openBucket(const EntryT &entry)
        {
            m_bucket.emplace(m_collection->getMemspace(), entry.m_value.m_address,
                             static_cast<bindex::type>(entry.m_value.m_type));
            m_join = m_bucket->beginJoin(1);
        }

        void closeBucket()
        {
            if (m_bucket) {
                m_join = {};
                m_bucket.reset();
            }
        }

        ObjectSharedPtr unloadItem(const swine_ptr<Fixture> &fixture, const o_typed_item &item) const
        {
            return CollectionT::Dispatch::unloadMember(fixture, static_cast<StorageClass>(item.m_storage_class),
                                                       item.m_value, 0, m_access_mode);
        }

        const_iterator m_position;
        const CollectionT *m_collection;
        ObjectSharedPtr m_owner;
        AccessFlags m_access_mode;
        std::optional<Bucket> m_bucket;
        typename Bucket::joinable_const_iterator m_join;
        std::uint64_t m_hash = 0;
        ItemT m_current{};
        bool m_at_end = false;
    };

}
