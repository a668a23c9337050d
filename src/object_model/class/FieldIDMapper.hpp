// object_model::FieldIDMapper: the stable field offset of every protected field of one class,
// the position of the field's nibble in each account's FieldMask. Three mappings, each stored
// in a collection made on the first write that needs it:
//   - cluster offsets: field index -> base of a block of 64 offsets (FieldID's offset = its
//     cluster's base + its offset within the index); field index 0 is always at 0;
//   - exception offsets: FieldID -> offset, ahead of the clusters;
//   - name offsets: name -> offset, for fields protected before they have a FieldID.
// Offsets from 64 up are handed out in blocks of 64 by two counters, so that no block holds
// both names and a cluster; offsets are never reused, and a field keeps its offset when it
// moves from its name to its FieldID (onFieldIDAssigned).
// Every lookup is cached in memory per key (hits only); detach empties the caches and drops the
// collection handles, which reopen from the record on their next use.
// Not thread-safe: callers hold the API lock, writers the fixture lock as well.
// Invariants: next name offset and next cluster offset only grow; an insert that finds its key
// stored takes the stored offset, so a key never has two offsets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/key_value.hpp>
#include <core/collections/intrusive_tree/v_map.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/serialization/simple.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/class/FieldID.hpp>
#include <object_model/class/o_field_id_mapper.hpp>

namespace hvk::object_model
{

    class FieldIDMapper
    {
    public:
        using item_type = key_value<std::uint32_t, std::uint32_t>;
        using offsets_type = v_bindex<item_type, Address, item_type::comparer>;
        using names_type = v_map<o_simple<std::uint32_t>>;

        // A new mapper: no collections, both counters at 64, range 0.
        explicit FieldIDMapper(Memspace &memspace);
        // The mapper whose record is at the address; collections open on first use.
        explicit FieldIDMapper(const mptr &ptr);

        Address getAddress() const { return m_record.getAddress(); }

        // Field index 0 is always at 0.
        std::optional<std::uint32_t> tryGetFieldClusterOffset(std::uint32_t field_index) const;
        std::optional<std::uint32_t> tryGetFieldExceptionOffset(FieldID field_id) const;
        std::optional<std::uint32_t> tryGetNameOffset(std::string_view name) const;
        // The exception offset, else the cluster's base + the offset within the field index.
        // Requires: a FieldID that is not null.
        std::optional<std::uint32_t> tryGetAssignedFieldOffset(FieldID field_id) const;
        // The name offset.
        std::optional<std::uint32_t> tryGetAssignedFieldOffset(std::string_view name) const
        {
            return tryGetNameOffset(name);
        }

        // The FieldID's offset, taking a new cluster block for its field index when it has none.
        // Requires: a FieldID that is not null.
        std::uint32_t assignFieldOffset(FieldID field_id);
        // The name's offset, taking the next name offset when it has none.
        std::uint32_t assignFieldOffset(const std::string &name);
        // Counter steps: the next offset for a name, the next whole block for a cluster.
        std::uint32_t assignNextNameOffset();
        std::uint32_t assignNextClusterOffset();
        // The FieldID's exception offset: the stored one when there is one, else the offset given.
        std::uint32_t assignFieldExceptionOffset(FieldID field_id, std::uint32_t offset);
        // The name now has the FieldID: its name offset, when it has one, becomes the FieldID's
        // exception offset (unless the FieldID has one already, which stays); a FieldID with no
        // offset at all gets the next name offset as its exception offset. Returns the offset.
        std::uint32_t onFieldIDAssigned(const std::string &name, FieldID field_id);
        // Moves a name offset to the new name: true when moved or the names are equal; false,
        // changing nothing, when the old name has no name offset or the new name has one.
        bool renameField(const std::string &old_name, const std::string &new_name);
        // Every name offset, in name order (cached as a side effect).
        std::map<std::string, std::uint32_t> getAssignedNameOffsets() const;

        // Raises the range to the offset when the offset is larger.
        void recordFieldOffsetRange(std::uint32_t offset);
        std::uint32_t getFieldOffsetRange() const { return m_record->getFieldOffsetRange(); }

        // Cluster items + exception items.
        std::uint64_t getFieldIDMappingCount() const
        {
            return getFieldIDClusterMappingCount() + getFieldIDExceptionMappingCount();
        }
        std::uint64_t getFieldIDClusterMappingCount() const;
        std::uint64_t getFieldIDExceptionMappingCount() const;
        std::uint64_t getNameMappingCount() const;
        bool hasFieldIDClusterMappingCollection() const { return m_record->getClusterOffsets() != 0; }
        bool hasFieldIDExceptionMappingCollection() const { return m_record->getExceptionOffsets() != 0; }
        bool hasNameMappingCollection() const { return m_record->getNameOffsets() != 0; }

        // The collections, null when not created; the get-or-create twins create them.
        const offsets_type *getFieldClusterOffsets() const;
        const offsets_type *getFieldExceptionOffsets() const;
        const names_type *getNameOffsets() const;
        offsets_type &getOrCreateFieldClusterOffsets();
        offsets_type &getOrCreateFieldExceptionOffsets();
        names_type &getOrCreateNameOffsets();

        void commit() const;
        // Detaches the handles, then forgets them and the caches.
        void detach() const;

    private:
        struct NameHash
        {
            using is_transparent = void;
            std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
        };

        v_object<o_field_id_mapper> m_record;
        mutable std::optional<offsets_type> m_clusters;
        mutable std::optional<offsets_type> m_exceptions;
        mutable std::optional<names_type> m_names;
        mutable std::unordered_map<std::uint32_t, std::uint32_t> m_cluster_cache;
        mutable std::unordered_map<std::uint32_t, std::uint32_t> m_exception_cache;
        mutable std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> m_name_cache;

        // The offset assignNextNameOffset / assignNextClusterOffset would return, and the
        // counter's value after it; nothing is written.
        std::pair<std::uint32_t, std::uint32_t> peekNextNameOffset() const;
        std::uint32_t peekNextClusterOffset() const;
        // Inserts (key, offset) unless the key is stored; the offset stored for the key.
        static std::uint32_t insertOrGet(offsets_type &offsets, std::uint32_t key, std::uint32_t offset);
        // Removes the name's entry from the map (when there) and from the cache.
        void eraseName(const std::string &name);
        std::uint32_t assigned(std::uint32_t offset)
        {
            recordFieldOffsetRange(offset);
            return offset;
        }
    };

}
