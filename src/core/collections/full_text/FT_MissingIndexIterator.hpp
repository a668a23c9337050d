// FT_MissingIndexIterator<KeyT, IndexKeyT>: the stand-in leaf for a tag path that has no posting
// list yet. It yields nothing (it is at its end from construction to destruction) but keeps the
// path, its direction and its prefix's UUID, so that its query stores as an index leaf and,
// restored later, finds the posting list if the tags have one by then.
// Any two missing-index leaves compare 0.0, whatever their tags. Copies take new uids.
// Immutable after construction; not thread-safe (as every query iterator).
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_Iterator.hpp>
#include <core/collections/full_text/FT_PostingList.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/serialization/type_id.hpp>

namespace hvk
{

    template <typename KeyT, typename IndexKeyT> class FT_MissingIndexIterator : public FT_Iterator<KeyT>
    {
    public:
        using base_t = FT_Iterator<KeyT>;
        using self_t = FT_MissingIndexIterator<KeyT, IndexKeyT>;

        FT_MissingIndexIterator(std::uint64_t prefix_uuid, int direction, std::vector<IndexKeyT> &&tags)
            : m_prefix_uuid(prefix_uuid), m_direction(direction), m_tags(std::move(tags))
        {
        }

        bool isEnd() override { return true; }
        void next(void *) override {}
        const std::type_info &typeId() const override { return typeid(self_t); }

        std::ostream &dump(std::ostream &os) const override
        {
            return os << "FTMissingIndex@" << static_cast<const void *>(this);
        }

        void getSignature(std::vector<std::uint8_t> &out) const override { serial::getSignature(*this, out); }

        double compareToImpl(const FT_IteratorBase &other) const override
        {
            return other.typeId() == typeid(self_t) ? 0.0 : 1.0;
        }

        using base_t::getKey;

        KeyT getKey() override
        {
            THROWF(InputException) << "Missing index iterator has no key";
            __builtin_unreachable();
        }
        void operator++() override {}
        void operator--() override {}
        bool join(KeyT, int) override { return false; }
        void joinBound(KeyT) override {}
        std::pair<KeyT, bool> peek(KeyT) const override { return {KeyT{}, false}; }
        bool isNextKeyDuplicated() const override { return false; }

        std::unique_ptr<base_t> beginTyped(int direction) const override
        {
            return std::make_unique<self_t>(m_prefix_uuid, direction, std::vector<IndexKeyT>(m_tags));
        }

        bool limitBy(KeyT) override { return false; }
        void stop() override {}

        std::uint16_t getSerialTypeId() const override { return static_cast<std::uint16_t>(FT_Kind::INDEX); }

        // The index leaf's record: the posting lists' index type id, the key and index key type
        // ids, the prefix UUID, the direction, the count of tags (u32) and the tags.
        // InternalException "Missing index iterator is missing index keys" without tags.
        void serializeFTIterator(std::vector<std::uint8_t> &out) const override
        {
            if (m_tags.empty()) {
                THROWF(InternalException) << "Missing index iterator is missing index keys";
            }
            serial::write(out, FT_PostingList<KeyT>::getSerialTypeId());
            serial::write(out, serial::typeId<KeyT>());
            serial::write(out, serial::typeId<IndexKeyT>());
            serial::write(out, m_prefix_uuid);
            writeDirection(out, m_direction);
            serial::write(out, static_cast<std::uint32_t>(m_tags.size()));
            for (const IndexKeyT &tag : m_tags) {
                serial::write(out, tag);
            }
        }

        std::uint64_t getPrefixUUID() const { return m_prefix_uuid; }
        const std::vector<IndexKeyT> &getTags() const { return m_tags; }

    private:
        const std::uint64_t m_prefix_uuid;
        const int m_direction;
        const std::vector<IndexKeyT> m_tags;
    };

}
