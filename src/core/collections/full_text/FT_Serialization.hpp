// The reader of stored query trees: deserializeFT_Iterator rebuilds a tree from the records that
// FT_Iterator::serialize writes, against a snapshot, and deserializeFT_IndexIterator rebuilds
// one index leaf. A leaf is never rebuilt from stored addresses: the reader finds the fixture
// of the leaf's prefix by its UUID and asks that fixture's tag index for the leaf of the stored
// tag path again, so the restored query sees the data of the snapshot (and null when the path
// has no posting list there). Restored nodes take fresh uids.
// A range (kind 2) is rebuilt as its range factory's FT iterator over the index the record
// names; deserializeIteratorFactory reads a stored range factory.
// Only trees over UniqueAddress keys are read back; the u64 and composite-key instantiations
// refuse every record. Records that are not written by the system are refused before anything
// is built from them (FT_IteratorReader.hpp).
// SnapshotT offers getFixture(uuid), a pointer-like fixture (raising when the snapshot has no
// prefix of that UUID) whose getTagIndex() offers makeIterator(std::vector<TagAddress> &&path,
// int direction): the leaf of the path, or null; and getRangeIndex<K>(uuid, index address)
// (RT_IndexSource.hpp).
// Reentrant; the snapshot and its tag indexes are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_ANDIterator.hpp>
#include <core/collections/full_text/FT_ANDNOTIterator.hpp>
#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <core/collections/full_text/FT_IndexIterator.hpp>
#include <core/collections/full_text/FT_IteratorReader.hpp>
#include <core/collections/full_text/FT_ORXIterator.hpp>
#include <core/collections/full_text/FT_PostingList.hpp>
#include <core/collections/full_text/TagAddress.hpp>
#include <core/collections/range_tree/RT_Serialization.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/type_id.hpp>

namespace hvk
{

    namespace ft_read
    {

        // The three type ids that open a kind 1 payload, read without moving the position.
        struct LeafTypes
        {
            std::uint64_t m_index;
            std::uint64_t m_key;
            std::uint64_t m_index_key;
        };

        inline LeafTypes peekLeafTypes(FT_ReadPosition position, FT_ReadPosition end)
        {
            LeafTypes types{};
            types.m_index = value<std::uint64_t>(position, end);
            types.m_key = value<std::uint64_t>(position, end);
            types.m_index_key = value<std::uint64_t>(position, end);
            return types;
        }

        // The range factory whose payload (after its kind) is at the position, of the key type
        // it names: InternalException "Unsupported key type ID: " for another one.
        template <typename SnapshotT>
        std::unique_ptr<IteratorFactory> rangeFactory(SnapshotT &snapshot, FT_ReadPosition &position,
                                                      FT_ReadPosition end)
        {
            const auto key_type = rt_read::peekTypes(position, end).m_key;
            if (key_type == serial::typeId<std::uint64_t>()) {
                return deserializeRangeIteratorFactory<std::uint64_t>(snapshot, position, end);
            }
            if (key_type == serial::typeId<std::int64_t>()) {
                return deserializeRangeIteratorFactory<std::int64_t>(snapshot, position, end);
            }
            FT_READ_FAIL(InternalException, "Unsupported key type ID: ", key_type);
        }

        inline bool isTagPathKey(std::uint64_t index_key_type)
        {
            return index_key_type == serial::typeId<TagAddress>() || index_key_type == serial::typeId<std::uint64_t>();
        }

        // The key type id opening a composite payload, read without moving the position.
        inline std::uint64_t peekKeyType(FT_ReadPosition position, FT_ReadPosition end)
        {
            return value<std::uint64_t>(position, end);
        }

    }

    // The kind 1 payload at the position: the leaf that the stored prefix's tag index gives for
    // the stored tag path and direction, or null when the path has no posting list.
    template <typename IndexT, typename KeyT, typename IndexKeyT, typename SnapshotT>
    std::unique_ptr<FT_Iterator<KeyT>> deserializeFT_IndexIterator(SnapshotT &snapshot, FT_ReadPosition &position,
                                                                   FT_ReadPosition end)
    {
        const std::uint64_t expected_index = FT_IndexAccess<IndexT>::typeId();
        const auto index_type = ft_read::value<std::uint64_t>(position, end);
        if (index_type != expected_index) {
            FT_READ_FAIL(InternalException, "Index type mismatch: ", index_type, " != ", expected_index);
        }
        FT_READ_KEY_TYPE(KeyT, position, end);
        const auto index_key_type = ft_read::value<std::uint64_t>(position, end);
        if (!ft_read::isTagPathKey(index_key_type)) {
            FT_READ_FAIL(InternalException, "Index key type mismatch: ", index_key_type, " != ", serial::typeId<IndexKeyT>());
        }
        const auto uuid = ft_read::value<std::uint64_t>(position, end);
        auto fixture = snapshot.getFixture(uuid);
        const int direction = ft_read::direction(position, end);
        const auto count = ft_read::value<std::uint32_t>(position, end);
        if (count == 0) {
            FT_READ_FAIL(InternalException, "Serialized FT index iterator is missing index keys");
        }
        ft_read::require(position, end, count, sizeof(std::uint64_t));
        std::vector<IndexKeyT> path;
        path.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            path.emplace_back(ft_read::value<std::uint64_t>(position, end));
        }
        return fixture->getTagIndex().makeIterator(std::move(path), direction);
    }

    template <typename KeyT, typename KeyStorageT, typename SnapshotT>
    std::unique_ptr<FT_Iterator<KeyT, KeyStorageT>> deserializeFT_Iterator(SnapshotT &snapshot, FT_ReadPosition &position,
                                                                          FT_ReadPosition end, std::size_t depth)
    {
        if (depth >= FT_MAX_NESTING) {
            FT_READ_FAIL(InternalException, "Query nesting too deep");
        }
        const auto kind = ft_read::value<std::uint16_t>(position, end);
        const bool composite = kind >= static_cast<std::uint16_t>(FT_Kind::AND) &&
                               kind <= static_cast<std::uint16_t>(FT_Kind::FIXED_KEYS);
        constexpr bool addresses = std::is_same_v<KeyT, UniqueAddress>;
        const bool range = addresses && kind == static_cast<std::uint16_t>(FT_Kind::RANGE_TREE);
        if (kind != static_cast<std::uint16_t>(FT_Kind::INDEX) && !composite && !range) {
            FT_READ_FAIL(InternalException, "Unsupported FT_Iterator type: ", kind);
        }
        if constexpr (addresses) {
            if (range) {
                return ft_read::rangeFactory(snapshot, position, end)->createFTIterator();
            }
            if (!composite) {
                const auto types = ft_read::peekLeafTypes(position, end);
                if (types.m_index != FT_PostingList<KeyT>::getSerialTypeId()) {
                    FT_READ_FAIL(InternalException, "Unsupported index type ID: ", types.m_index);
                }
                if (types.m_key != serial::typeId<KeyT>()) {
                    FT_READ_FAIL(InternalException, "Unsupported key type ID: ", types.m_key);
                }
                if (!ft_read::isTagPathKey(types.m_index_key)) {
                    FT_READ_FAIL(InternalException, "Unsupported index key type ID: ", types.m_index_key);
                }
                return deserializeFT_IndexIterator<FT_PostingList<KeyT>, KeyT, TagAddress>(snapshot, position, end);
            }
            const auto key_type = ft_read::peekKeyType(position, end);
            if (key_type != serial::typeId<KeyT>()) {
                FT_READ_FAIL(InternalException, "Unsupported key type ID: ", key_type);
            }
            switch (static_cast<FT_Kind>(kind)) {
            case FT_Kind::AND:
                return FT_JoinANDIterator<KeyT, true>::deserialize(snapshot, position, end, depth);
            case FT_Kind::OR:
                return FT_JoinORXIterator<KeyT>::deserialize(snapshot, position, end, depth);
            case FT_Kind::ANDNOT:
                return FT_ANDNOTIterator<KeyT>::deserialize(snapshot, position, end, depth);
            default:
                return FT_FixedKeyIterator<KeyT>::deserialize(position, end);
            }
        } else {
            // Trees over other keys are written but never read back; a leaf record still has to
            // name a posting list of object addresses, the only lists leaves are restored over.
            if (composite) {
                FT_READ_FAIL(InternalException, "Unsupported key type ID: ", ft_read::peekKeyType(position, end));
            }
            const auto types = ft_read::peekLeafTypes(position, end);
            if (types.m_index != FT_PostingList<UniqueAddress>::getSerialTypeId()) {
                FT_READ_FAIL(InternalException, "Unsupported index type ID: ", types.m_index);
            }
            FT_READ_FAIL(InternalException, "Unsupported key type ID: ", types.m_key);
        }
    }


    // A stored iterator factory: u16 kind 1 (InternalException "Unsupported IteratorFactory type: "
    // + kind otherwise), then a range factory's payload.
    template <typename SnapshotT>
    std::unique_ptr<IteratorFactory> deserializeIteratorFactory(SnapshotT &snapshot, FT_ReadPosition &position,
                                                                FT_ReadPosition end)
    {
        const auto kind = ft_read::value<std::uint16_t>(position, end);
        if (kind != 1) {
            FT_READ_FAIL(InternalException, "Unsupported IteratorFactory type: ", kind);
        }
        return ft_read::rangeFactory(snapshot, position, end);
    }

}
