// The readers of stored range queries: deserializeRangeIteratorFactory rebuilds a range factory
// of key type K from the payload its kind is followed by (the index fields, the RT_Range and the
// null-first byte), against a snapshot that gives the index and its tree (RT_IndexSource.hpp).
// Every field is read before the snapshot is asked, so a record that is cut or names other types
// is refused before anything is opened: InternalException "Not enough bytes to read", "Key type
// mismatch: " + id + " != " + K's id, "Value type mismatch: " + id + " != " + UniqueAddress's.
// deserializeIteratorFactory (FT_Serialization.hpp) picks the key type.
// deserializeSortedIterator rebuilds a sort iterator: u16 kind 1 (InternalException "Unsupported
// SortedIterator type: " + kind), a value type id of UniqueAddress ("Key type mismatch: " + id)
// and a key type id of i64 or u64 ("RT_SortIterator unsupported key type ID: " + id); the typed
// reader deserializeRT_SortIterator raises InputException "Deserialize: invalid key type" and
// "Deserialize: invalid value type". Nested sorts and their filters nest at most
// FT_MAX_NESTING deep ("Query nesting too deep").
// Reentrant; the snapshot is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include <core/collections/full_text/FT_IteratorReader.hpp>
#include <core/collections/range_tree/RT_IndexSource.hpp>
#include <core/collections/range_tree/RT_Range.hpp>
#include <core/collections/range_tree/RT_SortIterator.hpp>
#include <core/collections/range_tree/RangeIteratorFactory.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/type_id.hpp>

namespace hvk
{

    namespace rt_read
    {

        // The key and value type ids of a payload, read without moving the position.
        struct PayloadTypes
        {
            std::uint64_t m_key;
            std::uint64_t m_value;
        };

        inline PayloadTypes peekTypes(FT_ReadPosition position, FT_ReadPosition end)
        {
            PayloadTypes types{};
            types.m_key = ft_read::value<std::uint64_t>(position, end);
            types.m_value = ft_read::value<std::uint64_t>(position, end);
            return types;
        }

        // The prefix UUID and index address behind the type ids.
        struct IndexRef
        {
            std::uint64_t m_uuid;
            Address m_address;
        };

        inline IndexRef indexRef(FT_ReadPosition &position, FT_ReadPosition end)
        {
            IndexRef ref{};
            ref.m_uuid = ft_read::value<std::uint64_t>(position, end);
            ref.m_address = Address(ft_read::value<std::uint64_t>(position, end));
            return ref;
        }

    }

    template <typename K, typename SnapshotT>
    std::unique_ptr<RangeIteratorFactory<K>> deserializeRangeIteratorFactory(SnapshotT &snapshot,
                                                                             FT_ReadPosition &position,
                                                                             FT_ReadPosition end)
    {
        FT_READ_KEY_TYPE(K, position, end);
        const auto value_type = ft_read::value<std::uint64_t>(position, end);
        if (value_type != serial::typeId<UniqueAddress>()) {
            FT_READ_FAIL(InternalException, "Value type mismatch: ", value_type, " != ", serial::typeId<UniqueAddress>());
        }
        const rt_read::IndexRef ref = rt_read::indexRef(position, end);
        const RT_Range<K> range = RT_Range<K>::deserialize(position, end);
        const bool null_first = ft_read::value<std::uint8_t>(position, end) != 0;
        RT_IndexSource<K> source = snapshot.template getRangeIndex<K>(ref.m_uuid, ref.m_address);
        return std::make_unique<RangeIteratorFactory<K>>(source.m_index, SharedPtrWrapper<K>(std::move(source.m_tree)),
                                                         range, null_first);
    }


    template <typename SnapshotT>
    std::unique_ptr<SortedIterator> deserializeSortedIterator(SnapshotT &snapshot, FT_ReadPosition &position,
                                                              FT_ReadPosition end, std::size_t depth = 0);

    template <typename K, typename SnapshotT>
    std::unique_ptr<RT_SortIterator<K>> deserializeRT_SortIterator(SnapshotT &snapshot, FT_ReadPosition &position,
                                                                   FT_ReadPosition end, std::size_t depth = 0)
    {
        if (ft_read::value<std::uint64_t>(position, end) != serial::typeId<K>()) {
            FT_READ_FAIL(InputException, "Deserialize: invalid key type");
        }
        if (ft_read::value<std::uint64_t>(position, end) != serial::typeId<UniqueAddress>()) {
            FT_READ_FAIL(InputException, "Deserialize: invalid value type");
        }
        const rt_read::IndexRef ref = rt_read::indexRef(position, end);
        const bool ascending = ft_read::value<std::uint8_t>(position, end) != 0;
        const bool null_first = ft_read::value<std::uint8_t>(position, end) != 0;
        std::unique_ptr<SortedIterator> nested;
        std::unique_ptr<FT_Iterator<UniqueAddress>> filter;
        bool has_filter = false;
        if (ft_read::value<std::uint8_t>(position, end) == 1) {
            nested = deserializeSortedIterator(snapshot, position, end, depth + 1);
        } else if (ft_read::value<std::uint8_t>(position, end) == 1) {
            has_filter = true;
            filter = deserializeFT_Iterator<UniqueAddress>(snapshot, position, end, depth + 1);
        }
        RT_IndexSource<K> source = snapshot.template getRangeIndex<K>(ref.m_uuid, ref.m_address);
        SharedPtrWrapper<K> tree(std::move(source.m_tree));
        if (nested) {
            return std::make_unique<RT_SortIterator<K>>(source.m_index, std::move(tree), std::move(nested), ascending,
                                                        null_first);
        }
        return std::make_unique<RT_SortIterator<K>>(FT_IteratorBase::nextUID(), source.m_index, std::move(tree),
                                                    has_filter, std::move(filter), ascending, null_first, nullptr);
    }

    template <typename SnapshotT>
    std::unique_ptr<SortedIterator> deserializeSortedIterator(SnapshotT &snapshot, FT_ReadPosition &position,
                                                              FT_ReadPosition end, std::size_t depth)
    {
        if (depth >= FT_MAX_NESTING) {
            FT_READ_FAIL(InternalException, "Query nesting too deep");
        }
        const auto kind = ft_read::value<std::uint16_t>(position, end);
        if (kind != 1) {
            FT_READ_FAIL(InternalException, "Unsupported SortedIterator type: ", kind);
        }
        const rt_read::PayloadTypes types = rt_read::peekTypes(position, end);
        if (types.m_value != serial::typeId<UniqueAddress>()) {
            FT_READ_FAIL(InternalException, "Key type mismatch: ", types.m_value);
        }
        if (types.m_key == serial::typeId<std::uint64_t>()) {
            return deserializeRT_SortIterator<std::uint64_t>(snapshot, position, end, depth);
        }
        if (types.m_key == serial::typeId<std::int64_t>()) {
            return deserializeRT_SortIterator<std::int64_t>(snapshot, position, end, depth);
        }
        FT_READ_FAIL(InternalException, "RT_SortIterator unsupported key type ID: ", types.m_key);
    }

}
