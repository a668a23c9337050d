/*
 * Hands out field offsets and stores them in three collections reached from one record. A lookup
 * tries the cache, then the collection; an assigning call looks up first and, on a miss, peeks at
 * a counter, inserts the entry and then steps the counter. The two peek functions read both
 * counters together, which keeps names and clusters in separate blocks. Offsets handed out pass
 * through assigned(), which raises the recorded range. After a cancelled section, detach must run
 * before the mapper is used again, or caches and handles could disagree with the record.
 */
#include "FieldIDMapper.hpp"

#include <algorithm>
#include <utility>

namespace hvk::object_model
{

    namespace
    {
        constexpr std::uint32_t c_block = FieldID::c_cluster_size;

        // Gives 64 for 64 and 128 for 65; a multiple of 64 stays as it is.
        std::uint32_t roundUpToBlock(std::uint32_t offset) { return (offset + c_block - 1) / c_block * c_block; }

        // The stored offset of the key, or nothing.
        std::optional<std::uint32_t> findStored(const FieldIDMapper::offsets_type *offsets, std::uint32_t key)
        {
            // The 0 is a placeholder: the search goes by key, and findOne fills in the stored
            // value. A null collection counts as empty.
            FieldIDMapper::item_type item(key, 0);
            if (!offsets || !offsets->findOne(item)) {
                return std::nullopt;
            }
            return item.m_value;
        }
    }

    FieldIDMapper::FieldIDMapper(Memspace &memspace) : m_record(memspace) {}

    FieldIDMapper::FieldIDMapper(const mptr &ptr) : m_record(tag_verified(), ptr) {}

    std::optional<std::uint32_t> FieldIDMapper::tryGetFieldClusterOffset(std::uint32_t field_index) const
    {
        // Index 0 has no stored entry and uses offsets 0 to 63 directly, which is why the counters
        // start at 64. FieldID 3 is index 0, offset 2, and so gets offset 2.
        if (field_index == 0) {
            return 0;
        }
        if (const auto it = m_cluster_cache.find(field_index); it != m_cluster_cache.end()) {
            return it->second;
        }
        const std::optional<std::uint32_t> stored = findStored(getFieldClusterOffsets(), field_index);
        // A miss is not cached, since an entry may be added for the index later.
        if (stored) {
            m_cluster_cache.emplace(field_index, *stored);
        }
        return stored;
    }

    std::optional<std::uint32_t> FieldIDMapper::tryGetFieldExceptionOffset(FieldID field_id) const
    {
        const std::uint32_t key = field_id.getLongIndex();
        if (const auto it = m_exception_cache.find(key); it != m_exception_cache.end()) {
            return it->second;
        }
        const std::optional<std::uint32_t> stored = findStored(getFieldExceptionOffsets(), key);
        if (stored) {
            m_exception_cache.emplace(key, *stored);
        }
        return stored;
    }

    std::optional<std::uint32_t> FieldIDMapper::tryGetNameOffset(std::string_view name) const
    {
        // The hash and comparison accept a string_view, so a cache hit builds no std::string.
        if (const auto it = m_name_cache.find(name); it != m_name_cache.end()) {
            return it->second;
        }
        const names_type *names = getNameOffsets();
        if (!names) {
            return std::nullopt;
        }
        const auto it = names->find(name);
        if (it == names->end()) {
            return std::nullopt;
        }
        const std::uint32_t offset = it->value().value();
        m_name_cache.emplace(std::string(name), offset);
        return offset;
    }

    std::optional<std::uint32_t> FieldIDMapper::tryGetAssignedFieldOffset(FieldID field_id) const
    {
        // The exception must be asked first: a field first protected by name keeps that offset
        // even when its index has a cluster. With a cluster base of 128, FieldID 66 (1/1) maps to
        // 129, but to 64 if 64 is its exception offset.
        if (const auto offset = tryGetFieldExceptionOffset(field_id)) {
            return offset;
        }
        if (const auto base = tryGetFieldClusterOffset(field_id.getIndex())) {
            return *base + field_id.getOffset();
        }
        return std::nullopt;
    }

    // On a miss the whole field index gets a block, so other fields of that index need no further
    // entry. In a new mapper, FieldID 66 (1/1) takes block 64, moves the cluster counter to 128
    // and returns 65.
    std::uint32_t FieldIDMapper::assignFieldOffset(FieldID field_id)
    {
        if (const auto offset = tryGetAssignedFieldOffset(field_id)) {
            return assigned(*offset);
        }
        const std::uint32_t block = peekNextClusterOffset();
        const std::uint32_t base = insertOrGet(getOrCreateFieldClusterOffsets(), field_id.getIndex(), block);
        // The counter steps even if insertOrGet found a stored base; the block is then left
        // unused.
        m_record.modify()->setNextClusterOffset(block + c_block);
        m_cluster_cache.emplace(field_id.getIndex(), base);
        return assigned(base + field_id.getOffset());
    }

    // In a new mapper the first name gets 64 and the counter goes to 65; a cluster assigned next
    // starts at 128, and the second name still gets 65.
    std::uint32_t FieldIDMapper::assignFieldOffset(const std::string &name)
    {
        if (const auto offset = tryGetNameOffset(name)) {
            return assigned(*offset);
        }
        const auto [next, counter] = peekNextNameOffset();
        const auto [it, inserted] = getOrCreateNameOffsets().insert_unique(name, next);
        // If the map already holds the name, its stored offset wins over the peeked one.
        const std::uint32_t offset = inserted ? next : it->value().value();
        m_record.modify()->setNextNameOffset(counter);
        m_name_cache.emplace(name, offset);
        return assigned(offset);
    }

    // Steps the counter without storing an entry: the caller must record which field got the
    // offset, because it is not handed out again.
    std::uint32_t FieldIDMapper::assignNextNameOffset()
    {
        const auto [next, counter] = peekNextNameOffset();
        m_record.modify()->setNextNameOffset(counter);
        return assigned(next);
    }

    std::uint32_t FieldIDMapper::assignNextClusterOffset()
    {
        const std::uint32_t block = peekNextClusterOffset();
        m_record.modify()->setNextClusterOffset(block + c_block);
        // Records the start of the block in the range; the offsets inside it count only when a
        // field gets them.
        return assigned(block);
    }

    // Neither counter moves here. A caller that passes a freshly peeked offset must step the
    // counter itself, as onFieldIDAssigned does, or the offset would go to a second field.
    std::uint32_t FieldIDMapper::assignFieldExceptionOffset(FieldID field_id, std::uint32_t offset)
    {
        const std::uint32_t key = field_id.getLongIndex();
        const std::uint32_t stored = insertOrGet(getOrCreateFieldExceptionOffsets(), key, offset);
        m_exception_cache.emplace(key, stored);
        return assigned(stored);
    }

    // Keeps the offset, and with it the rights at that position in the masks, when a field
    // protected by name gets a FieldID. For example, a name at 70 whose FieldID has no exception
    // becomes an exception at 70, and the name entry is erased.
    std::uint32_t FieldIDMapper::onFieldIDAssigned(const std::string &name, FieldID field_id)
    {
        if (const auto name_offset = tryGetNameOffset(name)) {
            // the exception entry first, so that a failure leaves the name offset in place
            const std::uint32_t offset = tryGetFieldExceptionOffset(field_id).value_or(*name_offset);
            // Also true when the exception already holds this very offset, as after a call that
            // failed before erasing the name; storing it again changes nothing.
            if (offset == *name_offset) {
                assignFieldExceptionOffset(field_id, offset);
            }
            eraseName(name);
            return assigned(offset);
        }
        // A FieldID of field index 0 returns here at the latest, since its cluster is fixed at 0.
        if (const auto offset = tryGetAssignedFieldOffset(field_id)) {
            return assigned(*offset);
        }
        // Takes a single offset from the name counter, not a block of 64 for the whole field
        // index.
        const auto [next, counter] = peekNextNameOffset();
        const std::uint32_t offset = assignFieldExceptionOffset(field_id, next);
        m_record.modify()->setNextNameOffset(counter);
        return offset;
    }

    // The offset moves unchanged, so the accounts' masks need no update.
    bool FieldIDMapper::renameField(const std::string &old_name, const std::string &new_name)
    {
        const std::optional<std::uint32_t> offset = tryGetNameOffset(old_name);
        if (!offset) {
            return false;
        }
        if (old_name == new_name) {
            return true;
        }
        if (tryGetNameOffset(new_name)) {
            return false;
        }
        names_type &names = getOrCreateNameOffsets();
        // The lookup above may have been answered from the cache, so the stored map is asked as
        // well; a cached name that is no longer stored is dropped.
        if (names.find(old_name) == names.end()) {
            m_name_cache.erase(old_name);
            return false;
        }
        // the new entry first, so that a failure loses no offset
        const auto [it, inserted] = names.insert_unique(new_name, *offset);
        // If the new name turns out to be stored already, it keeps its offset, the old name stays,
        // and the call returns false.
        const std::uint32_t stored = inserted ? *offset : it->value().value();
        if (inserted) {
            eraseName(old_name);
        }
        m_name_cache.insert_or_assign(new_name, stored);
        return inserted;
    }

    std::map<std::string, std::uint32_t> FieldIDMapper::getAssignedNameOffsets() const
    {
        std::map<std::string, std::uint32_t> result;
        const names_type *names = getNameOffsets();
        if (!names) {
            return result;
        }
        for (auto it = names->begin(); it != names->end(); ++it) {
            std::string name(it->key().data(), it->key().size());
            const std::uint32_t offset = it->value().value();
            // Overwrites the cached value, unlike the emplace calls elsewhere, so the cache
            // matches what was just read from the map.
            m_name_cache.insert_or_assign(name, offset);
            result.emplace(std::move(name), offset);
        }
        return result;
    }

    void FieldIDMapper::recordFieldOffsetRange(std::uint32_t offset)
    {
        // The record is modified only for a new maximum, so handing out a known offset again
        // causes no write. The range is the highest offset itself, not one past it.
        if (offset > m_record->getFieldOffsetRange()) {
            m_record.modify()->setFieldOffsetRange(offset);
        }
    }

    // Field index 0 has no stored item and is not counted.
    std::uint64_t FieldIDMapper::getFieldIDClusterMappingCount() const
    {
        const offsets_type *offsets = getFieldClusterOffsets();
        return offsets ? offsets->size() : 0;
    }

    std::uint64_t FieldIDMapper::getFieldIDExceptionMappingCount() const
    {
        const offsets_type *offsets = getFieldExceptionOffsets();
        return offsets ? offsets->size() : 0;
    }

    std::uint64_t FieldIDMapper::getNameMappingCount() const
    {
        const names_type *names = getNameOffsets();
        return names ? (*names)->getCount() : 0;
    }

    // Opens the collection on first use and keeps the handle. While the record names none, the
    // record is checked again on each call, so a collection made later is still found. The two
    // getters below work the same way.
    const FieldIDMapper::offsets_type *FieldIDMapper::getFieldClusterOffsets() const
    {
        if (!m_clusters && hasFieldIDClusterMappingCollection()) {
            m_clusters.emplace(mptr(m_record.getMemspace(), Address(m_record->getClusterOffsets())));
        }
        return m_clusters ? &*m_clusters : nullptr;
    }

    const FieldIDMapper::offsets_type *FieldIDMapper::getFieldExceptionOffsets() const
    {
        if (!m_exceptions && hasFieldIDExceptionMappingCollection()) {
            m_exceptions.emplace(mptr(m_record.getMemspace(), Address(m_record->getExceptionOffsets())));
        }
        return m_exceptions ? &*m_exceptions : nullptr;
    }

    const FieldIDMapper::names_type *FieldIDMapper::getNameOffsets() const
    {
        if (!m_names && hasNameMappingCollection()) {
            m_names.emplace(mptr(m_record.getMemspace(), Address(m_record->getNameOffsets())));
        }
        return m_names ? &*m_names : nullptr;
    }

    // Points the record at the new collection before keeping the handle. If that write throws, the
    // collection is destroyed, so no storage is left that nothing refers to.
    FieldIDMapper::offsets_type &FieldIDMapper::getOrCreateFieldClusterOffsets()
    {
        if (!getFieldClusterOffsets()) {
            offsets_type created(m_record.getMemspace());
            try {
                m_record.modify()->setClusterOffsets(created.getAddress());
            } catch (...) {
                created.destroy();
                throw;
            }
            m_clusters.emplace(std::move(created));
        }
        return *m_clusters;
    }

    FieldIDMapper::offsets_type &FieldIDMapper::getOrCreateFieldExceptionOffsets()
    {
        if (!getFieldExceptionOffsets()) {
            offsets_type created(m_record.getMemspace());
            try {
                m_record.modify()->setExceptionOffsets(created.getAddress());
            } catch (...) {
                created.destroy();
                throw;
            }
            m_exceptions.emplace(std::move(created));
        }
        return *m_exceptions;
    }

    FieldIDMapper::names_type &FieldIDMapper::getOrCreateNameOffsets()
    {
        if (!getNameOffsets()) {
            names_type created(m_record.getMemspace());
            try {
                m_record.modify()->setNameOffsets(created.getAddress());
            } catch (...) {
                // The map holds no names yet, so it has no nodes to release.
                m_record.getMemspace().free(created.getAddress());
                throw;
            }
            m_names.emplace(std::move(created));
        }
        return *m_names;
    }

    // Writes go through these handles, so a collection that was not opened has no changes from
    // this mapper to commit.
    void FieldIDMapper::commit() const
    {
        for (const auto *offsets : {&m_clusters, &m_exceptions}) {
            if (*offsets) {
                (*offsets)->commit();
            }
        }
        if (m_names) {
            m_names->commit();
        }
        m_record.commit();
    }

    // The handles are detached while they still exist, then destroyed. Pointers and references
    // obtained from the collection getters are invalid afterwards.
    void FieldIDMapper::detach() const
    {
        for (const auto *offsets : {&m_clusters, &m_exceptions}) {
            if (*offsets) {
                (*offsets)->detach();
            }
        }
        if (m_names) {
            m_names->detach();
        }
        m_record.detach();
        // The stored state may have gone back (a cancelled atomic section): what was cached or
        // opened since may no longer be stored, and a counter gone back would hand a cached
        // offset to a second field.
        m_clusters.reset();
        m_exceptions.reset();
        m_names.reset();
        m_cluster_cache.clear();
        m_exception_cache.clear();
        m_name_cache.clear();
    }

    // Names fill a block one by one. At the start of a new block the counter jumps past blocks
    // that clusters have taken: with names filling 64 to 127 and a cluster at 128, the cluster
    // counter is 192, so the next name gets 192 and the counter becomes 193. Inside a block no
    // check is needed, because clusters start at the name counter rounded up.
    std::pair<std::uint32_t, std::uint32_t> FieldIDMapper::peekNextNameOffset() const
    {
        std::uint32_t next = std::max(m_record->getNextNameOffset(), o_field_id_mapper::c_first_free_offset);
        if (next % c_block == 0 && next < m_record->getNextClusterOffset()) {
            next = m_record->getNextClusterOffset();
        }
        return {next, next + 1};
    }

    // Skips the block names are partly using: with the name counter at 70 and the cluster counter
    // at 64, the result is 128.
    std::uint32_t FieldIDMapper::peekNextClusterOffset() const
    {
        const std::uint32_t block = std::max(roundUpToBlock(m_record->getNextNameOffset()),
                                             m_record->getNextClusterOffset());
        return std::max(block, o_field_id_mapper::c_first_free_offset);
    }

    std::uint32_t FieldIDMapper::insertOrGet(offsets_type &offsets, std::uint32_t key, std::uint32_t offset)
    {
        // Asks the collection itself, not the caches, so an entry missing from a cache is still
        // respected.
        if (const auto stored = findStored(&offsets, key)) {
            return *stored;
        }
        offsets.insert(item_type(key, offset));
        return offset;
    }

    void FieldIDMapper::eraseName(const std::string &name)
    {
        m_name_cache.erase(name);
        // This call also opens the handle when needed, which makes the dereference of m_names
        // below valid.
        if (!getNameOffsets()) {
            return;
        }
        names_type &names = *m_names;
        auto it = names.find(name);
        if (it == names.end()) {
            return;
        }
        names_type::node_ptr node = *it;
        names.erase(node);
    }

}
