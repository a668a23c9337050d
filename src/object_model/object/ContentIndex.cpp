/*
 * Keeps a stored map from content hash to object addresses up to date through a queue of
 * registrations. insert and remove only append to the queue; contains, size, flush and commit
 * first run applyPending, which hands the updates in order to applyInsert or applyRemove. These
 * find the entry of the hash, open the bucket it refers to and change it, and resyncBucket then
 * carries a changed bucket address or form back into the entry. The record's count, the entries
 * and the buckets have to move together, which dictates the order of steps in both methods.
 */
#include "ContentIndex.hpp"

#include <cstring>

#include <object_model/class/Class.hpp>

namespace hvk::object_model
{

    namespace
    {
        constexpr std::uint8_t c_remove = 0;
        constexpr std::uint8_t c_insert = 1;

        // For a bucket of one address the address value is that object address itself, which
        // inlineAddress later reads back from the entry.
        ContentBucketRef refOf(const ContentIndex::Bucket &bucket)
        {
            return {bucket.getAddress().m_value, static_cast<std::uint8_t>(bucket.getIndexType())};
        }
    }

    ContentIndex::ContentIndex(const swine_ptr<Fixture> &fixture, const Class &owner)
        : m_class(&owner), m_hash_index(*fixture)
    {
        // Until init succeeds no record names the new hash index, so a failure frees it here
        // before passing on.
        try {
            init(fixture, m_hash_index.getAddress().m_value);
        } catch (...) {
            m_hash_index.destroy();
            throw;
        }
        getLangType();
    }

    // The base opens the record before the members are built, which the hash index needs because
    // its address is read from that record.
    ContentIndex::ContentIndex(const swine_ptr<Fixture> &fixture, Address address, const Class &owner)
        : has_fixture(fixture, address), m_class(&owner),
          m_hash_index(mptr(*fixture, Address(getData()->getHashIndex())))
    {
        getLangType();
    }

    // Queueing for a fixture that is gone fails as any other call does.
    void ContentIndex::insert(std::uint64_t hash, UniqueAddress address)
    {
        getFixture();
        m_pending.push_back({c_insert, hash, address});
    }

    void ContentIndex::remove(std::uint64_t hash, UniqueAddress address)
    {
        getFixture();
        m_pending.push_back({c_remove, hash, address});
    }

    bool ContentIndex::contains(std::uint64_t hash, UniqueAddress address) const
    {
        const swine_ptr<Fixture> fixture = getFixture();
        applyPending(*fixture);
        Entry entry;
        if (!findEntry(hash, entry)) {
            return false;
        }
        // An inline entry holds the object address in place of a bucket address, so it is compared
        // directly.
        if (isInline(entry)) {
            return inlineAddress(entry) == address;
        }
        return openBucket(*fixture, entry).findExisting(address);
    }

    std::uint64_t ContentIndex::size() const
    {
        applyPending(*getFixture());
        return getData()->getSize();
    }

    bool ContentIndex::empty() const
    {
        getFixture();
        // A queued removal counts too: an insert followed by a remove of the same address reports
        // not empty until the queue is applied.
        return m_pending.empty() && m_hash_index.size() == 0;
    }

    TypeObjectSharedPtr ContentIndex::getLangType() const
    {
        // Only a type that was found is kept; until then each call asks the factory again.
        if (!m_lang_type) {
            const ClassFactory &factory = getClassFactory(*getFixture());
            if (factory.hasLangType(*m_class)) {
                m_lang_type = factory.getLangType(*m_class);
            }
        }
        return m_lang_type;
    }

    void ContentIndex::flush() const { applyPending(*getFixture()); }

    void ContentIndex::commit() const
    {
        // Applying writes to the hash index and the record, so it comes before both let go of
        // their mappings.
        applyPending(*getFixture());
        m_hash_index.commit();
        v_object<o_content_index>::commit();
    }

    void ContentIndex::detach() const
    {
        m_hash_index.detach();
        v_object<o_content_index>::detach();
    }

    // Buckets are not visited, so no entry may name one at this point.
    void ContentIndex::destroyEmpty()
    {
        m_pending.clear();
        m_hash_index.destroy();
        v_object<o_content_index>::destroy();
    }

    ContentIndex::Bucket ContentIndex::openBucket(Fixture &fixture, const Entry &entry)
    {
        return Bucket(fixture, Address(entry.m_value.m_address), static_cast<bindex::type>(entry.m_value.m_type));
    }

    bool ContentIndex::findEntry(std::uint64_t hash, Entry &entry) const
    {
        entry = Entry(hash, {});
        return m_hash_index.findOne(entry);
    }

    void ContentIndex::applyPending(Fixture &fixture) const
    {
        if (m_pending.empty()) {
            return;
        }
        // Counts completed updates: if the second of three fails it is 1, so one update is erased
        // and two stay queued.
        std::size_t applied = 0;
        try {
            for (; applied < m_pending.size(); ++applied) {
                const PendingUpdate &update = m_pending[applied];
                if (update.m_operation == c_insert) {
                    applyInsert(fixture, update.m_hash, update.m_address);
                } else {
                    applyRemove(fixture, update.m_hash, update.m_address);
                }
            }
        } catch (...) {
            // the failed update and those after it stay queued for the next application
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(applied));
            throw;
        }
        m_pending.clear();
    }

    // Every step that may fail (a mapping for write, an allocation) comes before the first
    // write that cannot be taken back; the bucket's own operations leave it as it was on failure.
    void ContentIndex::applyInsert(Fixture &fixture, std::uint64_t hash, UniqueAddress address) const
    {
        auto it = m_hash_index.find(hash);
        if (it == m_hash_index.end()) {
            o_content_index &record = modifyRecord();
            const Bucket bucket(fixture, address);
            m_hash_index.insert(Entry(hash, refOf(bucket)));
            record.setSize(record.getSize() + 1);
            return;
        }
        // A copy of the entry as it was before the change, which resyncBucket compares with the
        // bucket afterwards.
        const Entry entry = *it;
        Bucket bucket = openBucket(fixture, entry);
        // Returning before any write keeps a repeated registration from being counted twice.
        if (bucket.findExisting(address)) {
            return;
        }
        std::uint8_t *item = it.modifyItem();
        o_content_index &record = modifyRecord();
        bucket.insert(address);
        // Growing can change the bucket's form or address, as when a second address ends the
        // inline form, so the entry has to follow.
        resyncBucket(item, entry, bucket);
        record.setSize(record.getSize() + 1);
    }

    void ContentIndex::applyRemove(Fixture &fixture, std::uint64_t hash, UniqueAddress address) const
    {
        auto it = m_hash_index.find(hash);
        // Also reached when an update is applied again after bucket.destroy failed: the entry is
        // already gone, so the count drops only once.
        if (it == m_hash_index.end()) {
            return;
        }
        const Entry entry = *it;
        Bucket bucket = openBucket(fixture, entry);
        if (!bucket.findExisting(address)) {
            return;
        }
        o_content_index &record = modifyRecord();
        if (bucket.size() == 1) {
            m_hash_index.erase(it);
            record.setSize(record.getSize() - 1);
            // the entry and its count are gone first: a bucket that cannot be freed is leaked,
            // never named
            bucket.destroy();
            return;
        }
        std::uint8_t *item = it.modifyItem();
        bucket.erase(address);
        resyncBucket(item, entry, bucket);
        record.setSize(record.getSize() - 1);
    }

    void ContentIndex::resyncBucket(std::uint8_t *item, const Entry &entry, const Bucket &bucket)
    {
        const ContentBucketRef ref = refOf(bucket);
        if (ref.m_address != entry.m_value.m_address || ref.m_type != entry.m_value.m_type) {
            // The value lies behind the 8-byte key, so bytes 8 to 16 of the 17-byte entry are
            // overwritten; the key, and with it the entry's place in the index, stays.
            std::memcpy(item + sizeof(entry.m_key), &ref, sizeof(ref));
        }
    }

}
