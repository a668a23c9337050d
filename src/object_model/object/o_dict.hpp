// object_model::o_dict: an embedded dict (the payload of an EMBEDDED_DICT item, and the field
// map of an embedded object): count, pairs-block and buckets-block sizes (packed u32 each),
// every pair once as a key item followed by its value item in writing order, then the hash index
// over the keys and the collision buckets of EmbeddedHashIndex (an o_dict_bucket each), so that
// a key is looked up in the stored bytes. Written in place from an unordered map of elements,
// measure first. o_dict_pair and o_dict_bucket are the stored pair and bucket.
// Overlays of alignment 1 with no fields; not thread-safe. A stored dict is read only after its
// bounded safeSizeOf.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

#include <core/serialization/bounded_buf.hpp>
#include <object_model/object/EmbeddedHashIndex.hpp>
#include <object_model/object/o_tuple.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_dict_pair : public hvk::detail::OverlayPlacement<o_dict_pair>
    {
    public:
        using Element = o_tuple_item::Element;

        // Pairs back to back.
        class const_iterator
        {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = o_dict_pair;
            using difference_type = std::ptrdiff_t;
            using pointer = const o_dict_pair *;
            using reference = const o_dict_pair &;

            const_iterator() = default;
            explicit const_iterator(const std::uint8_t *at) : m_at(at) {}

            const o_dict_pair &operator*() const { return o_dict_pair::__const_ref(m_at); }
            const o_dict_pair *operator->() const { return &**this; }
            const_iterator &operator++()
            {
                m_at += (**this).sizeOf();
                return *this;
            }
            const_iterator operator++(int)
            {
                const const_iterator before = *this;
                ++*this;
                return before;
            }
            bool operator==(const const_iterator &other) const { return m_at == other.m_at; }

        private:
            const std::uint8_t *m_at = nullptr;
        };

        static std::uint64_t measure(const Element &key, const Element &value)
        {
            return o_tuple_item::measure(key) + o_tuple_item::measure(value);
        }
        o_dict_pair(const Element &key, const Element &value);
        // The same at the destination; returns the end of the pair.
        static std::uint8_t *write(std::uint8_t *destination, const Element &key, const Element &value)
        {
            return o_tuple_item::write(o_tuple_item::write(destination, key), value);
        }

        const o_tuple_item &key() const { return o_tuple_item::__const_ref(this); }
        const o_tuple_item &value() const
        {
            return o_tuple_item::__const_ref(reinterpret_cast<const std::uint8_t *>(this) + key().sizeOf());
        }
        std::uint64_t sizeOf() const { return key().sizeOf() + value().sizeOf(); }
    };

    class o_dict_bucket : public hvk::detail::OverlayPlacement<o_dict_bucket>
    {
    public:
        using Element = o_tuple_item::Element;

        // InternalException "Dict bucket key/value count mismatch" when the spans differ in length.
        static std::uint64_t measure(std::span<const Element> keys, std::span<const Element> values);
        o_dict_bucket(std::span<const Element> keys, std::span<const Element> values);
        static std::uint64_t measureForBytes(std::uint32_t count, std::uint32_t keys_bytes, std::uint32_t values_bytes)
        {
            return o_tuple<true>::Builder::measure(count, keys_bytes) +
                   o_tuple<true>::Builder::measure(count, values_bytes);
        }
        // How much a slot's bucket grows when a pair of these sizes joins its count pairs;
        // InternalException "Dict bucket growth exceeds uint32 range".
        static std::uint64_t measureGrowth(std::uint32_t count, std::uint32_t keys_bytes, std::uint32_t values_bytes,
                                           std::uint32_t key_size, std::uint32_t value_size);

        const o_tuple<true> &keys() const { return o_tuple<true>::__const_ref(this); }
        const o_tuple<true> &values() const
        {
            return o_tuple<true>::__const_ref(reinterpret_cast<const std::uint8_t *>(this) + keys().sizeOf());
        }
        std::uint64_t sizeOf() const { return keys().sizeOf() + values().sizeOf(); }
    };

    class o_dict : public hvk::detail::OverlayPlacement<o_dict>
    {
    public:
        using Element = o_tuple_item::Element;
        using HashIndexEntry = EmbeddedHashIndex::Entry;
        using const_iterator = o_dict_pair::const_iterator;

        static constexpr const char *c_unsupported = "Unsupported dict item kind";
        static const HashLayoutNames c_names;

        struct ElementHash
        {
            std::size_t operator()(const Element &element) const
            {
                return EmbeddedHashIndex::elementHash(element, c_unsupported);
            }
        };
        struct ElementEqual
        {
            bool operator()(const Element &a, const Element &b) const
            {
                return EmbeddedHashIndex::elementsEqual(a, b, c_unsupported);
            }
        };
        using ElementMap = std::unordered_map<Element, Element, ElementHash, ElementEqual>;

        // The bytes a slot's bucket grows by when a pair joins it.
        static std::uint64_t bucketGrowth(const EmbeddedHashIndex::SlotSums &slot, std::uint32_t key_size,
                                          std::uint32_t value_size)
        {
            return o_dict_bucket::measureGrowth(slot.count, slot.keys, slot.values, key_size, value_size);
        }

        static std::uint64_t measure(const ElementMap &pairs);
        // Requires: memory of measure(pairs) bytes.
        explicit o_dict(const ElementMap &pairs);

        static std::uint64_t safeSizeOf(const const_bounded_buf_t &buf, unsigned depth = 0)
        {
            return EmbeddedHashIndex::safeSizeOf(buf, depth, true, c_unsupported);
        }
        template <Foundation::BoundedBuf Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            return safeSizeOf(const_bounded_buf_t(buf.handler(), buf.begin(), buf.end()));
        }
        std::uint64_t sizeOf() const;

        std::uint32_t size() const;
        bool empty() const { return size() == 0; }
        std::uint64_t pairsByteSize() const { return view().records_size; }
        const_iterator begin() const { return const_iterator(beginOfPairs()); }
        const_iterator end() const { return const_iterator(beginOfHashIndex()); }

        const std::uint8_t *beginOfPairs() const { return view().records; }
        const std::uint8_t *beginOfHashIndex() const { return reinterpret_cast<const std::uint8_t *>(view().entries); }
        const std::uint8_t *beginOfBuckets() const { return view().buckets; }

        // The value item of the key equal to the element (the bucket's copy for a slot of
        // several keys), or null.
        const o_tuple_item *get(const Element &key) const;
        const o_tuple_item *get(const o_tuple_item &probe) const;
        bool contains(const Element &key) const { return get(key) != nullptr; }

    private:
        EmbeddedHashIndex::View view() const
        {
            return EmbeddedHashIndex::view(reinterpret_cast<const std::uint8_t *>(this));
        }
    };
#pragma pack(pop)

}
