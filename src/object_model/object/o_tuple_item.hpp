// object_model::o_tuple_item: one value stored inside the bytes of an immutable record (an item
// of an embedded tuple, set, dict or field map): a StorageClass kind byte, then a payload whose
// form the kind decides (8-byte scalars, a bool byte, a packed u32, a packed-length string, or a
// u32-length blob holding bytes or a nested tuple, set, dict or object layout).
// o_tuple_item::Element is the in-memory value an item is written from; it owns nothing it
// points to, and a deferred element carries a writer that puts its nested layout in place.
// Overlays of alignment 1 with no fields; not thread-safe. Raw reads trust the stored lengths:
// stored bytes are walked first by safeSizeOf over a bounded buffer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <core/serialization/base.hpp>
#include <core/serialization/bounded_buf.hpp>
#include <object_model/value/StorageClass.hpp>

namespace hvk::object_model
{

    class EmbeddedObjectOffsetCollector;

    // Writes a nested layout of exactly the measured size at the destination from the source,
    // recording nested embedded objects in the collector when there is one.
    using EmbeddedWriter = void (*)(std::uint8_t *destination, const void *source,
                                    EmbeddedObjectOffsetCollector *collector);

    // Nested layouts deeper than this are refused by the writers and read as corrupt.
    inline constexpr unsigned c_max_embedded_depth = 256;

    // InternalException "Unsupported tuple item kind".
    [[noreturn]] void throwUnsupportedItemKind();

    // The packed u32 at the buffer's begin + offset, which moves past it; an encoding cut by the
    // end or longer than 5 bytes calls the buffer's handler.
    std::uint32_t readPackedWithin(const const_bounded_buf_t &buf, std::uint64_t &offset);

    // The u32 length of a nested layout: 249 to 252.
    constexpr bool isEmbeddedLayoutKind(StorageClass kind)
    {
        return kind >= StorageClass::EMBEDDED_TUPLE && kind <= StorageClass::EMBEDDED_OBJECT;
    }

    class o_tuple_item : public hvk::detail::OverlayPlacement<o_tuple_item>
    {
    public:
        class Element
        {
        public:
            Element() = default;

            static Element none() { return Element(StorageClass::NONE, 0); }
            static Element boolean(bool value) { return Element(StorageClass::BOOLEAN, value ? 1 : 0); }
            // PACKED_INT32 for 0..4294967295, else INT64.
            static Element integer(std::int64_t value)
            {
                const auto bits = static_cast<std::uint64_t>(value);
                return Element((bits >> 32) == 0 ? StorageClass::PACKED_INT32 : StorageClass::INT64, bits);
            }
            static Element floating(double value)
            {
                return Element(StorageClass::FP_NUMERIC64, std::bit_cast<std::uint64_t>(value));
            }
            static Element string(std::string_view text)
            {
                return Element(StorageClass::EMBEDDED_STRING, text.data(), text.size());
            }
            static Element bytes(const void *data, std::uint64_t size)
            {
                return Element(StorageClass::EMBEDDED_BYTES, data, size);
            }
            static Element bytes(const std::vector<std::uint8_t> &data) { return bytes(data.data(), data.size()); }
            static Element timestamp(std::uint64_t value) { return Element(StorageClass::PTIME64, value); }
            static Element date(std::uint64_t value) { return Element(StorageClass::DATE, value); }
            static Element datetime(std::uint64_t value) { return Element(StorageClass::DATETIME, value); }
            static Element datetimeTz(std::uint64_t value) { return Element(StorageClass::DATETIME_TZ, value); }
            static Element time(std::uint64_t value) { return Element(StorageClass::TIME, value); }
            static Element timeTz(std::uint64_t value) { return Element(StorageClass::TIME_TZ, value); }
            static Element decimal(std::uint64_t value) { return Element(StorageClass::DECIMAL, value); }
            // A nested layout that already exists.
            static Element embeddedTuple(const void *data, std::uint64_t size)
            {
                return Element(StorageClass::EMBEDDED_TUPLE, data, size);
            }
            static Element embeddedSet(const void *data, std::uint64_t size)
            {
                return Element(StorageClass::EMBEDDED_SET, data, size);
            }
            static Element embeddedDict(const void *data, std::uint64_t size)
            {
                return Element(StorageClass::EMBEDDED_DICT, data, size);
            }
            static Element embeddedObject(const void *data, std::uint64_t size)
            {
                return Element(StorageClass::EMBEDDED_OBJECT, data, size);
            }
            // Deferred: a nested layout of the measured size that the writer puts in place.
            static Element embeddedTuple(std::uint64_t size, EmbeddedWriter writer, const void *source,
                                         EmbeddedObjectOffsetCollector *collector)
            {
                return Element(StorageClass::EMBEDDED_TUPLE, size, writer, source, collector);
            }
            static Element embeddedSet(std::uint64_t size, EmbeddedWriter writer, const void *source,
                                       EmbeddedObjectOffsetCollector *collector)
            {
                return Element(StorageClass::EMBEDDED_SET, size, writer, source, collector);
            }
            static Element embeddedDict(std::uint64_t size, EmbeddedWriter writer, const void *source,
                                        EmbeddedObjectOffsetCollector *collector)
            {
                return Element(StorageClass::EMBEDDED_DICT, size, writer, source, collector);
            }
            static Element embeddedObject(std::uint64_t size, EmbeddedWriter writer, const void *source,
                                          EmbeddedObjectOffsetCollector *collector)
            {
                return Element(StorageClass::EMBEDDED_OBJECT, size, writer, source, collector);
            }

            StorageClass kind() const { return m_kind; }
            std::int64_t intValue() const { return static_cast<std::int64_t>(m_bits); }
            std::uint64_t uint64Value() const { return m_bits; }
            double doubleValue() const { return std::bit_cast<double>(m_bits); }
            bool boolValue() const { return m_bits != 0; }
            std::string stringValue() const { return std::string(reinterpret_cast<const char *>(m_data), m_size); }
            // Null for a deferred element.
            const std::uint8_t *bytesData() const { return m_data; }
            // The measured size for a deferred element.
            std::uint64_t bytesSize() const { return m_size; }

            bool isDeferred() const { return m_writer != nullptr; }
            EmbeddedWriter writer() const { return m_writer; }
            const void *source() const { return m_source; }
            EmbeddedObjectOffsetCollector *collector() const { return m_collector; }

        private:
            Element(StorageClass kind, std::uint64_t bits) : m_kind(kind), m_bits(bits) {}
            Element(StorageClass kind, const void *data, std::uint64_t size)
                : m_kind(kind), m_data(static_cast<const std::uint8_t *>(data)), m_size(size)
            {
            }
            Element(StorageClass kind, std::uint64_t size, EmbeddedWriter writer, const void *source,
                    EmbeddedObjectOffsetCollector *collector)
                : m_kind(kind), m_size(size), m_writer(writer), m_source(source), m_collector(collector)
            {
            }

            StorageClass m_kind = StorageClass::NONE;
            std::uint64_t m_bits = 0;
            const std::uint8_t *m_data = nullptr;
            std::uint64_t m_size = 0;
            EmbeddedWriter m_writer = nullptr;
            const void *m_source = nullptr;
            EmbeddedObjectOffsetCollector *m_collector = nullptr;
        };

        // Items back to back, from a pointer to the current one.
        class const_iterator
        {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = o_tuple_item;
            using difference_type = std::ptrdiff_t;
            using pointer = const o_tuple_item *;
            using reference = const o_tuple_item &;

            const_iterator() = default;
            explicit const_iterator(const std::uint8_t *at) : m_at(at) {}

            const o_tuple_item &operator*() const { return o_tuple_item::__const_ref(m_at); }
            const o_tuple_item *operator->() const { return &**this; }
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

            const std::uint8_t *position() const { return m_at; }

        private:
            const std::uint8_t *m_at = nullptr;
        };

        // The item's bytes; "Unsupported tuple item kind" for a kind the table lacks, and
        // InputException "Embedded value exceeds uint32 range" for a string or blob past 4 GiB.
        static std::uint64_t measure(const Element &element);
        // Writes the kind and the payload; a deferred element's writer runs 4 bytes after the
        // length. Requires: memory of measure(element) bytes.
        explicit o_tuple_item(const Element &element);
        // The same at the destination; returns the end of the item, without walking it again.
        static std::uint8_t *write(std::uint8_t *destination, const Element &element);
        // Writes the payload of the element at the cursor; returns the end of it.
        static std::uint8_t *arrangePayload(const Element &element, std::uint8_t *cursor);

        // From the kind and the lengths stored in the item.
        std::uint64_t sizeOf() const
        {
            if (itemKind() == StorageClass::PACKED_INT32) {
                const std::uint8_t *cursor = payload();
                decodePacked(cursor);
                return static_cast<std::uint64_t>(cursor - start());
            }
            return static_cast<std::uint64_t>(advancePayload(itemKind(), payload()) - start());
        }
        // The cursor at a payload of the kind moved past it.
        static const std::uint8_t *advancePayload(StorageClass kind, const std::uint8_t *cursor);

        // The item's bytes within the buffer; a nested layout is walked at depth + 1 and must
        // fill its stored length exactly. An unknown kind, a length or a nested item past the
        // end, or nesting beyond c_max_embedded_depth calls the buffer's handler.
        static std::uint64_t safeSizeOf(const const_bounded_buf_t &buf, unsigned depth = 0);
        template <Foundation::BoundedBuf Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            return safeSizeOf(const_bounded_buf_t(buf.handler(), buf.begin(), buf.end()));
        }

        StorageClass itemKind() const { return static_cast<StorageClass>(*start()); }
        const std::uint8_t *payload() const { return start() + 1; }

        // Payload readers, each for the kinds it names.
        bool boolValue() const { return *payload() != 0; }
        // INT64 as stored, PACKED_INT32 as its unsigned 32-bit value.
        std::int64_t intValue() const
        {
            if (itemKind() != StorageClass::PACKED_INT32) {
                return static_cast<std::int64_t>(uint64Value());
            }
            const std::uint8_t *cursor = payload();
            return decodePacked(cursor);
        }
        // PTIME64, FP_NUMERIC64 bits and kinds 7 to 12.
        std::uint64_t uint64Value() const
        {
            std::uint64_t value;
            std::memcpy(&value, payload(), sizeof(value));
            return value;
        }
        double doubleValue() const { return std::bit_cast<double>(uint64Value()); }
        // Strings (2, 247): the text; bytes (23, 248) and nested layouts (249-252): the bytes
        // after the u32 length.
        std::string_view stringValue() const;
        const std::uint8_t *blobData() const { return payload() + 4; }
        std::uint32_t blobSize() const;

        // The packed u32 at the cursor, which moves past it; trusts the bytes (at most 5 of them
        // once a bounded walk passed them).
        static std::uint32_t decodePacked(const std::uint8_t *&cursor)
        {
            std::uint32_t value = 0;
            for (;;) {
                const std::uint8_t byte = *cursor++;
                value = (value << 7) | (byte & 0x7F);
                if ((byte & 0x80) == 0) {
                    return value;
                }
            }
        }

    private:
        const std::uint8_t *start() const { return reinterpret_cast<const std::uint8_t *>(this); }
    };

    static_assert(alignof(o_tuple_item) == 1);

}
