// Doubles and record builders for the tests of the stored-query reader. SnapshotDouble finds
// fixtures by prefix UUID ("Prefix: <uuid> not found" otherwise, as a snapshot does), and range
// indexes by prefix UUID and index address (RangeIndexes: the index and its tree); each
// fixture's TagIndexDouble records the paths it is asked for and answers with a fixed-key leaf
// over the keys filed under the path, a missing-index leaf that stores exactly the asked path
// (echo), or null when the path has no list. The builders write records as the iterators do.
#pragma once

#include <cstdint>
#include <map>
#include <type_traits>
#include <memory>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <core/collections/full_text/FT_MissingIndexIterator.hpp>
#include <core/collections/full_text/FT_PostingList.hpp>
#include <core/collections/full_text/TagAddress.hpp>
#include <core/collections/range_tree/RT_IndexSource.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/bytes.hpp>

namespace hvk::testing
{

    using Bytes = std::vector<std::uint8_t>;
    using Path = std::vector<std::uint64_t>;

    class TagIndexDouble
    {
    public:
        struct Call
        {
            Path path;
            int direction;
        };

        explicit TagIndexDouble(std::uint64_t uuid) : m_uuid(uuid) {}

        std::unique_ptr<FT_Iterator<UniqueAddress>> makeIterator(std::vector<TagAddress> &&tags, int direction)
        {
            Path path;
            for (const TagAddress tag : tags) {
                path.push_back(tag.m_value);
            }
            m_calls.push_back({path, direction});
            if (m_echo) {
                return std::make_unique<FT_MissingIndexIterator<UniqueAddress, TagAddress>>(m_uuid, direction,
                                                                                           std::move(tags));
            }
            const auto it = m_lists.find(path);
            if (it == m_lists.end()) {
                return nullptr;
            }
            return std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(
                it->second.data(), it->second.data() + it->second.size(), direction, false);
        }

        void file(const Path &path, const std::vector<std::uint64_t> &keys)
        {
            auto &list = m_lists[path];
            for (const std::uint64_t key : keys) {
                list.push_back(UniqueAddress::fromValue(key));
            }
        }
        void setEcho() { m_echo = true; }
        const std::vector<Call> &calls() const { return m_calls; }

    private:
        const std::uint64_t m_uuid;
        std::map<Path, std::vector<UniqueAddress>> m_lists;
        std::vector<Call> m_calls;
        bool m_echo = false;
    };

    struct FixtureDouble
    {
        TagIndexDouble m_tag_index;

        TagIndexDouble &getTagIndex() { return m_tag_index; }
    };

    class RangeIndexes
    {
    public:
        template <typename K> void addRangeIndex(std::uint64_t uuid, RT_IndexSource<K> source)
        {
            sources<K>()[{uuid, source.m_index.m_address}] = std::move(source);
        }

        // The registered index and tree; "Prefix: <uuid> not found" for any other.
        template <typename K> RT_IndexSource<K> getRangeIndex(std::uint64_t uuid, Address index)
        {
            const auto it = sources<K>().find({uuid, index});
            if (it == sources<K>().end()) {
                THROWF(InputException) << "Prefix: " << uuid << " not found";
            }
            return it->second;
        }

    private:
        template <typename K> std::map<std::pair<std::uint64_t, std::uint64_t>, RT_IndexSource<K>> &sources()
        {
            if constexpr (std::is_signed_v<K>) {
                return m_signed;
            } else {
                return m_unsigned;
            }
        }

        std::map<std::pair<std::uint64_t, std::uint64_t>, RT_IndexSource<std::int64_t>> m_signed;
        std::map<std::pair<std::uint64_t, std::uint64_t>, RT_IndexSource<std::uint64_t>> m_unsigned;
    };

    class SnapshotDouble : public RangeIndexes
    {
    public:
        TagIndexDouble &add(std::uint64_t uuid)
        {
            return m_fixtures.emplace(uuid, std::make_unique<FixtureDouble>(FixtureDouble{TagIndexDouble(uuid)}))
                .first->second->getTagIndex();
        }

        FixtureDouble *getFixture(std::uint64_t uuid)
        {
            const auto it = m_fixtures.find(uuid);
            if (it == m_fixtures.end()) {
                THROWF(InputException) << "Prefix: " << uuid << " not found";
            }
            return it->second.get();
        }

    private:
        std::map<std::uint64_t, std::unique_ptr<FixtureDouble>> m_fixtures;
    };

    template <typename T> void put(Bytes &bytes, T value) { serial::write(bytes, value); }

    inline void append(Bytes &bytes, const Bytes &more) { bytes.insert(bytes.end(), more.begin(), more.end()); }

    struct LeafRecord
    {
        std::uint64_t uuid;
        std::int8_t direction;
        Path path;
        std::uint64_t index_type = FT_PostingList<UniqueAddress>::getSerialTypeId();
        std::uint64_t key_type = 10;
        std::uint64_t index_key_type = 14;
        std::uint32_t count = 0xFFFFFFFF; // the path's length

        Bytes bytes() const
        {
            Bytes out;
            put(out, std::uint16_t(1));
            put(out, index_type);
            put(out, key_type);
            put(out, index_key_type);
            put(out, uuid);
            put(out, direction);
            put(out, count == 0xFFFFFFFF ? static_cast<std::uint32_t>(path.size()) : count);
            for (const std::uint64_t tag : path) {
                put(out, tag);
            }
            return out;
        }
    };

    // kind 3, 4 or 5 over the children; the flag is the unique-keys flag of an AND and the ORX
    // flag of a union, and is not written for an AND-NOT.
    inline Bytes composite(std::uint16_t kind, std::int8_t direction, std::uint8_t flag, const std::vector<Bytes> &children,
                           std::uint64_t key_type = 10)
    {
        Bytes out;
        put(out, kind);
        put(out, key_type);
        if (kind == 3) {
            put(out, flag);
            put(out, direction);
        } else {
            put(out, direction);
            if (kind == 4) {
                put(out, flag);
            }
        }
        if (kind == 5) {
            put(out, static_cast<std::uint64_t>(children.size()));
        } else {
            put(out, static_cast<std::uint32_t>(children.size()));
        }
        for (const Bytes &child : children) {
            append(out, child);
        }
        return out;
    }

    inline Bytes fixedRecord(std::int8_t direction, const std::vector<std::uint64_t> &keys, std::uint64_t key_type = 10)
    {
        Bytes out;
        put(out, std::uint16_t(6));
        put(out, key_type);
        put(out, direction);
        put(out, static_cast<std::uint32_t>(keys.size()));
        for (const std::uint64_t key : keys) {
            put(out, key);
        }
        return out;
    }

}
