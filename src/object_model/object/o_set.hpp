// object_model::o_set: an embedded set, the payload of an EMBEDDED_SET item: count, items-block
// and buckets-block sizes (packed u32 each), every element once as an item in writing order,
// then the hash index and the collision buckets of EmbeddedHashIndex, so that membership is
// tested in the stored bytes. Written in place from an unordered set of elements, measure
// first: the destination holds exactly measure(elements) bytes.
// An overlay of alignment 1 with no fields; not thread-safe. A stored set is read only after
// its bounded safeSizeOf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include <core/serialization/bounded_buf.hpp>
#include <object_model/object/EmbeddedHashIndex.hpp>
#include <object_model/object/o_tuple_item.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_set : public hvk::detail::OverlayPlacement<o_set>
    {
    public:
        using Element = o_tuple_item::Element;
        using HashIndexEntry = EmbeddedHashIndex::Entry;
        using const_iterator = o_tuple_item::const_iterator;

        static constexpr const char *c_unsupported = "Unsupported set item kind";
        static const HashLayoutNames c_names;

        struct ElementHash
        {
            std::size_t operator()(const Element &element) const { return elementHash(element); }
        };
        struct ElementEqual
        {
            bool operator()(const Element &a, const Element &b) const { return elementsEqual(a, b); }
        };
        using ElementSet = std::unordered_set<Element, ElementHash, ElementEqual>;

        // The bytes a slot's bucket grows by when an item joins it.
        static std::uint64_t bucketGrowth(const EmbeddedHashIndex::SlotSums &slot, std::uint32_t item_size,
                                          std::uint32_t unused);

        static std::uint64_t measure(const ElementSet &elements);
        // Requires: memory of measure(elements) bytes.
        explicit o_set(const ElementSet &elements);

        static std::uint64_t safeSizeOf(const const_bounded_buf_t &buf, unsigned depth = 0)
        {
            return EmbeddedHashIndex::safeSizeOf(buf, depth, false, c_unsupported);
        }
        template <Foundation::BoundedBuf Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            return safeSizeOf(const_bounded_buf_t(buf.handler(), buf.begin(), buf.end()));
        }
        std::uint64_t sizeOf() const;

        std::uint32_t size() const;
        bool empty() const { return size() == 0; }
        std::uint64_t elementsByteSize() const { return view().records_size; }
        const_iterator begin() const { return const_iterator(beginOfItems()); }
        const_iterator end() const { return const_iterator(beginOfHashIndex()); }
        // Requires: i < size().
        const o_tuple_item &item(std::uint32_t i) const;

        const std::uint8_t *beginOfItems() const { return view().records; }
        const std::uint8_t *beginOfHashIndex() const { return reinterpret_cast<const std::uint8_t *>(view().entries); }
        const std::uint8_t *beginOfBuckets() const { return view().buckets; }

        bool contains(const Element &element) const;
        bool contains(const o_tuple_item &probe) const;

        static std::uint64_t hashIndexCapacity(std::uint64_t count)
        {
            return EmbeddedHashIndex::hashIndexCapacity(count);
        }
        static std::uint32_t elementHash(const Element &element)
        {
            return EmbeddedHashIndex::elementHash(element, c_unsupported);
        }
        static std::uint32_t itemHash(const o_tuple_item &item) { return EmbeddedHashIndex::itemHash(item, c_unsupported); }
        static bool elementsEqual(const Element &a, const Element &b)
        {
            return EmbeddedHashIndex::elementsEqual(a, b, c_unsupported);
        }
        static bool itemEqualsElement(const o_tuple_item &item, const Element &element)
        {
            return EmbeddedHashIndex::itemEqualsElement(item, element, c_unsupported);
        }
        static Element elementFromItem(const o_tuple_item &item)
        {
            return EmbeddedHashIndex::elementFromItem(item, c_unsupported);
        }

    private:
        EmbeddedHashIndex::View view() const
        {
            return EmbeddedHashIndex::view(reinterpret_cast<const std::uint8_t *>(this));
        }
    };
#pragma pack(pop)

}
