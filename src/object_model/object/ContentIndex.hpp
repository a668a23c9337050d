// object_model::ContentIndex: the content index of an intern class, a persistent map from the
// content hash of a stored immutable object to the unique addresses of the class's objects with
// that content hash. Interning asks it for candidates of equal content (lookup, which lets the
// caller compare each one), creating and dropping an object registers and unregisters it.
// Stored: the o_content_index record, naming a b-index of 17-byte entries {hash, bucket
// address, bucket form}, one per hash; a bucket is a morphing index of the unique addresses, in
// ascending order. A bucket of one address is kept in its entry (form 1, the address inline),
// so a hash of one object costs no bucket storage.
// Registrations are queued with their hash and applied in order before any read, on flush and
// on commit; rollback and close drop what is still queued. Each application either completes
// or leaves the stored index as it was; a failed application keeps it and the updates after it
// queued, so nothing registered is lost.
// Owned by its class, which it reaches by a plain pointer; the fixture by a weak pointer,
// locked per call (InternalException "Object instance inaccessible" once the fixture is gone).
// Thread-safety: none of its own; callers hold the API lock and, to change it, a fixture lock.
// Invariants: the record's count is the number of (hash, address) registrations stored; a
// stored entry's bucket is never empty and holds each address once.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <core/collections/b_index/mb_index.hpp>
#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/key_value.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/has_fixture.hpp>
#include <object_model/object/ContentBucketRef.hpp>
#include <object_model/object/o_content_index.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    class Class;

    class ContentIndex : public has_fixture<v_object<o_content_index>>
    {
    public:
        using Entry = key_value<std::uint64_t, ContentBucketRef>;
        using HashIndex = v_bindex<Entry>;
        using Bucket = MorphingBIndex<UniqueAddress>;

        struct PendingUpdate
        {
            // 1 insert, 0 remove.
            std::uint8_t m_operation;
            std::uint64_t m_hash;
            UniqueAddress m_address;
        };

        // A new, empty index in the fixture (record and hash index). Requires: a writable
        // fixture under a fixture lock.
        ContentIndex(const swine_ptr<Fixture> &fixture, const Class &owner);
        // The index whose record is at the address.
        ContentIndex(const swine_ptr<Fixture> &fixture, Address address, const Class &owner);
        ContentIndex(const ContentIndex &) = delete;
        ContentIndex &operator=(const ContentIndex &) = delete;

        // Queue the registration of the address under the hash (or its removal).
        void insert(std::uint64_t hash, UniqueAddress address);
        void remove(std::uint64_t hash, UniqueAddress address);

        // The first address under the hash, in ascending order, that matches accepts (a call
        // bool(UniqueAddress) that compares the stored object's content); none when there is
        // none. Errors of matches pass to the caller.
        template <typename MatchF> std::optional<UniqueAddress> lookup(std::uint64_t hash, MatchF &&matches) const
        {
            const swine_ptr<Fixture> fixture = getFixture();
            applyPending(*fixture);
            Entry entry;
            if (!findEntry(hash, entry)) {
                return std::nullopt;
            }
            if (isInline(entry)) {
                const UniqueAddress only = inlineAddress(entry);
                return matches(only) ? std::optional<UniqueAddress>(only) : std::nullopt;
            }
            const Bucket bucket = openBucket(*fixture, entry);
            for (auto it = bucket.beginJoin(1); !it.isEnd(); ++it) {
                const UniqueAddress candidate = *it;
                if (matches(candidate)) {
                    return candidate;
                }
            }
            return std::nullopt;
        }

        // Whether the address is registered under the hash.
        bool contains(std::uint64_t hash, UniqueAddress address) const;
        // The registrations held, the queue applied first.
        std::uint64_t size() const;
        // False while anything is queued (the queue is not applied), else whether no hash has
        // an entry.
        bool empty() const;

        // The class's language type, asked of the fixture's class factory until it knows one;
        // null while unknown.
        TypeObjectSharedPtr getLangType() const;

        // Applies the queue.
        void flush() const;
        // Applies the queue, then lets the hash index and the record forget their mappings.
        void commit() const;
        // Drop the queue.
        void rollback() { m_pending.clear(); }
        void close() { m_pending.clear(); }
        // Forgets the mappings; the queue stays.
        void detach() const;
        // Frees the hash index and the record of a new index nothing was applied to; the object
        // is then only to be dropped.
        void destroyEmpty();

    private:
        static bool isInline(const Entry &entry)
        {
            return entry.m_value.m_type == static_cast<std::uint8_t>(bindex::type::itty);
        }
        static UniqueAddress inlineAddress(const Entry &entry)
        {
            return UniqueAddress::fromValue(entry.m_value.m_address);
        }
        // The record writable: the reads that apply the queue are const, as the queue is
        // part of the index's content.
        o_content_index &modifyRecord() const { return *const_cast<ContentIndex &>(*this).modify(); }
        static Bucket openBucket(Fixture &fixture, const Entry &entry);
        bool findEntry(std::uint64_t hash, Entry &entry) const;

        void applyPending(Fixture &fixture) const;
        void applyInsert(Fixture &fixture, std::uint64_t hash, UniqueAddress address) const;
        void applyRemove(Fixture &fixture, std::uint64_t hash, UniqueAddress address) const;
        // Rewrites the entry's bucket address and form in place, when the bucket's changed.
        // Requires: item is the entry's bytes, already writable (modifyItem).
        static void resyncBucket(std::uint8_t *item, const Entry &entry, const Bucket &bucket);

        const Class *m_class;
        mutable TypeObjectSharedPtr m_lang_type;
        mutable HashIndex m_hash_index;
        mutable std::vector<PendingUpdate> m_pending;
    };

}
