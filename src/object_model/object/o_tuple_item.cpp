/*
 * Measures, writes, steps over and bounds-checks single tagged values. Writing takes two passes:
 * measure gives the byte count the caller reserves, then write puts down the kind byte and
 * arrangePayload the rest, so both must agree on the size of each kind. Reading also has two
 * paths: safeSizeOf tests stored lengths against a buffer and descends into nested layouts, while
 * advancePayload believes them and belongs after such a walk. A kind that can be written needs a
 * matching branch in all four.
 */
#include "o_tuple_item.hpp"

#include <cstring>

#include <core/exception/ThrowIt.hpp>
#include <core/serialization/packed_int.hpp>
#include <core/serialization/unaligned.hpp>
#include <object_model/object/o_dict.hpp>
#include <object_model/object/o_embedded_object.hpp>
#include <object_model/object/o_set.hpp>
#include <object_model/object/o_tuple.hpp>

namespace hvk::object_model
{

    namespace
    {
        using packed_t = o_packed_int<std::uint32_t>;

        constexpr std::uint64_t c_max_u32 = 0xFFFFFFFFu;

        // Lengths are stored in 32 bits. Without this test a size of 4294967296 would be cast to 0
        // and the item would read back as empty.
        std::uint32_t checkedLength(std::uint64_t length)
        {
            if (length > c_max_u32) [[unlikely]] {
                THROWF_COLD(InputException, "Embedded value exceeds uint32 range");
            }
            return static_cast<std::uint32_t>(length);
        }

        // Items are packed back to back, so the length can sit at any address and needs an
        // unaligned load.
        std::uint32_t storedLength(const std::uint8_t *at) { return loadUnaligned<std::uint32_t>(at, 0); }

        // 8-byte scalars: INT64, PTIME64, FP_NUMERIC64 and kinds 7 to 12.
        bool isWordKind(StorageClass kind)
        {
            // The range test relies on DATE through DECIMAL being consecutive enumerators; a kind
            // inserted between them would be taken for an 8-byte scalar.
            return kind == StorageClass::INT64 || kind == StorageClass::PTIME64 || kind == StorageClass::FP_NUMERIC64 ||
                   (kind >= StorageClass::DATE && kind <= StorageClass::DECIMAL);
        }

        // Both kinds are read alike, but only EMBEDDED_STRING can be written: measure and
        // arrangePayload throw for STRING_REF.
        bool isStringKind(StorageClass kind)
        {
            return kind == StorageClass::STRING_REF || kind == StorageClass::EMBEDDED_STRING;
        }

        bool isBlobKind(StorageClass kind)
        {
            // BYTES is accepted for reading only. Nested layouts share the u32 length prefix, so
            // they can be skipped without being parsed.
            return kind == StorageClass::BYTES || kind == StorageClass::EMBEDDED_BYTES || isEmbeddedLayoutKind(kind);
        }

        // The nested layout of the kind within its buffer, at the depth.
        std::uint64_t nestedSafeSize(StorageClass kind, const const_bounded_buf_t &buf, unsigned depth)
        {
            switch (kind) {
            case StorageClass::EMBEDDED_TUPLE:
                return o_tuple<false>::safeSizeOf(buf, depth);
            case StorageClass::EMBEDDED_SET:
                return o_set::safeSizeOf(buf, depth);
            case StorageClass::EMBEDDED_DICT:
                return o_dict::safeSizeOf(buf, depth);
            // Takes EMBEDDED_OBJECT; safeSizeOf calls this only after isEmbeddedLayoutKind has
            // ruled out other kinds.
            default:
                return o_embedded_object::safeSizeOf(buf, depth);
            }
        }
    }

    void throwUnsupportedItemKind() { THROWF_COLD(InternalException, "Unsupported tuple item kind"); }

    // Looks for the byte with a clear high bit, requiring each byte before reading it, and decodes
    // only once the end is found. With offset 1 and bytes 0x81 0x00 there, the second byte ends
    // the scan, the value is 128 and offset becomes 3.
    std::uint32_t readPackedWithin(const const_bounded_buf_t &buf, std::uint64_t &offset)
    {
        for (unsigned i = 0; i < packed_t::c_max_bytes; ++i) {
            buf.require(offset + i + 1);
            if ((buf.begin()[offset + i] & 0x80) == 0) {
                const std::uint32_t value = packed_t::__const_ref(buf.begin() + offset).value();
                offset += i + 1;
                return value;
            }
        }
        buf.overflow();
    }

    std::uint64_t o_tuple_item::measure(const Element &element)
    {
        const StorageClass kind = element.kind();
        if (kind == StorageClass::NONE) {
            return 1;
        }
        if (isWordKind(kind)) {
            return 9;
        }
        switch (kind) {
        case StorageClass::BOOLEAN:
            return 2;
        case StorageClass::PACKED_INT32:
            return 1 + packed_t::measure(static_cast<std::uint32_t>(element.uint64Value()));
        case StorageClass::EMBEDDED_STRING:
            // A 200-byte text needs a two-byte packed length, so the item takes 1 + 2 + 200 = 203
            // bytes.
            return 1 + packed_t::measure(checkedLength(element.bytesSize())) + element.bytesSize();
        case StorageClass::EMBEDDED_BYTES:
        case StorageClass::EMBEDDED_TUPLE:
        case StorageClass::EMBEDDED_SET:
        case StorageClass::EMBEDDED_DICT:
        case StorageClass::EMBEDDED_OBJECT:
            // One kind byte and four length bytes, added in 64 bits because a length near the u32
            // maximum would wrap.
            return 5 + std::uint64_t(checkedLength(element.bytesSize()));
        default:
            throwUnsupportedItemKind();
        }
    }

    o_tuple_item::o_tuple_item(const Element &element) { write(reinterpret_cast<std::uint8_t *>(this), element); }

    std::uint8_t *o_tuple_item::write(std::uint8_t *destination, const Element &element)
    {
        *destination = static_cast<std::uint8_t>(element.kind());
        return arrangePayload(element, destination + 1);
    }

    std::uint8_t *o_tuple_item::arrangePayload(const Element &element, std::uint8_t *cursor)
    {
        const StorageClass kind = element.kind();
        if (kind == StorageClass::NONE) {
            return cursor;
        }
        if (isWordKind(kind)) {
            // Integers and doubles are both held as raw bits in the element, so one store serves
            // every word kind.
            storeUnaligned(cursor, 0, element.uint64Value());
            return cursor + 8;
        }
        switch (kind) {
        case StorageClass::BOOLEAN:
            *cursor = element.boolValue() ? 1 : 0;
            return cursor + 1;
        case StorageClass::PACKED_INT32:
            // The write moves the cursor past the encoding, so the cursor returned is already the
            // end of the payload.
            packed_t::write(cursor, static_cast<std::uint32_t>(element.uint64Value()), cursor + packed_t::c_max_bytes);
            return cursor;
        case StorageClass::EMBEDDED_STRING: {
            const std::uint32_t length = checkedLength(element.bytesSize());
            packed_t::write(cursor, length, cursor + packed_t::c_max_bytes);
            // An empty text may have a null data pointer, which memcpy must not be given even for
            // zero bytes.
            if (length > 0) {
                std::memcpy(cursor, element.bytesData(), length);
            }
            return cursor + length;
        }
        case StorageClass::EMBEDDED_BYTES:
        case StorageClass::EMBEDDED_TUPLE:
        case StorageClass::EMBEDDED_SET:
        case StorageClass::EMBEDDED_DICT:
        case StorageClass::EMBEDDED_OBJECT: {
            const std::uint32_t length = checkedLength(element.bytesSize());
            storeUnaligned(cursor, 0, length);
            // A deferred element has no data to copy. Its writer must fill exactly length bytes,
            // since the cursor advances by the announced length and not by what was written.
            if (element.isDeferred()) {
                element.writer()(cursor + 4, element.source(), element.collector());
            } else if (length > 0) {
                std::memcpy(cursor + 4, element.bytesData(), length);
            }
            return cursor + 4 + length;
        }
        default:
            throwUnsupportedItemKind();
        }
    }

    const std::uint8_t *o_tuple_item::advancePayload(StorageClass kind, const std::uint8_t *cursor)
    {
        if (kind == StorageClass::NONE) {
            return cursor;
        }
        if (isWordKind(kind)) {
            return cursor + 8;
        }
        if (kind == StorageClass::BOOLEAN) {
            return cursor + 1;
        }
        if (kind == StorageClass::PACKED_INT32) {
            return cursor + packed_t::safeSizeOf(cursor);
        }
        if (isStringKind(kind)) {
            return cursor + packed_t::safeSizeOf(cursor) + packed_t::__const_ref(cursor).value();
        }
        if (isBlobKind(kind)) {
            // A stored length of 10 moves the cursor by 14.
            return cursor + 4 + storedLength(cursor);
        }
        throwUnsupportedItemKind();
    }

    std::uint64_t o_tuple_item::safeSizeOf(const const_bounded_buf_t &buf, unsigned depth)
    {
        buf.require(1);
        const auto kind = static_cast<StorageClass>(*buf.begin());
        std::uint64_t size = 1;
        if (kind == StorageClass::NONE) {
            return size;
        } else if (isWordKind(kind)) {
            size = 9;
        } else if (kind == StorageClass::BOOLEAN) {
            size = 2;
        } else if (kind == StorageClass::PACKED_INT32) {
            // The value is not needed; the call is made to move size from 1 to the end of the
            // encoding.
            readPackedWithin(buf, size);
        } else if (isStringKind(kind)) {
            const std::uint32_t length = readPackedWithin(buf, size);
            size += length;
        } else if (isBlobKind(kind)) {
            buf.require(5);
            const std::uint32_t length = storedLength(buf.begin() + 1);
            size = 5 + std::uint64_t(length);
            // Must come before the nested buffer is built, or its end could lie beyond the outer
            // one.
            buf.require(size);
            if (isEmbeddedLayoutKind(kind)) {
                // Bounds the recursion: a nested layout found at depth 256 is refused before
                // descending.
                if (depth >= c_max_embedded_depth) {
                    buf.overflow();
                }
                const const_bounded_buf_t nested(buf.handler(), buf.begin() + 5, buf.begin() + size);
                // The walk must account for the whole stored length; 18 bytes walked against 20
                // stored is a fault.
                if (nestedSafeSize(kind, nested, depth + 1) != length) {
                    buf.overflow();
                }
            }
        } else {
            buf.overflow();
        }
        // For scalars and strings this is the check that covers the whole payload.
        buf.require(size);
        return size;
    }

    // The view points into the item's own bytes, so it lasts only as long as they do.
    std::string_view o_tuple_item::stringValue() const
    {
        const std::uint8_t *length = payload();
        return std::string_view(reinterpret_cast<const char *>(length + packed_t::safeSizeOf(length)),
                                packed_t::__const_ref(length).value());
    }

    std::uint32_t o_tuple_item::blobSize() const { return storedLength(payload()); }

}
