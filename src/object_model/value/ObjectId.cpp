#include "ObjectId.hpp"

#include <cstring>

#include <core/exception/ThrowIt.hpp>
#include <core/serialization/bounded_buf.hpp>
#include <core/serialization/packed_int.hpp>
#include <core/utils/base32.hpp>

namespace hvk::object_model
{

    namespace
    {

        using packed_address_t = o_packed_int<std::uint64_t>;
        using packed_class_t = o_packed_int<std::uint32_t>;

        // UUID, the longest packed address and the two-byte form of a class.
        constexpr std::size_t MAX_BYTES = sizeof(std::uint64_t) + packed_address_t::c_max_bytes + 2;
        // Texts this long or longer are no id; the shorter ones decode to at most 23 bytes.
        constexpr std::size_t MAX_TEXT = 36;
        constexpr std::size_t DECODE_CAPACITY = (MAX_TEXT * 5 + 7) / 8;
        constexpr std::size_t MIN_DECODED = 10;

        const OverflowHandler invalid_uuid = []() { THROWF(InputException) << "Invalid UUID"; };

        // The packed integer at the buffer's begin, which then moves past it. One that runs past
        // the end, or whose encoding is longer than T's longest or holds more bits than T does,
        // calls the buffer's handler.
        template <typename T> T readPacked(const_bounded_buf_t &buf)
        {
            using packed_t = o_packed_int<T>;
            // Payload bits of the first byte of a longest encoding that still fit T.
            constexpr unsigned first_bits = 8 * sizeof(T) - 7 * (packed_t::c_max_bytes - 1);
            const std::uint8_t *const begin = buf.begin();
            std::size_t size = 0;
            do {
                if (size == packed_t::c_max_bytes) {
                    buf.overflow();
                }
                buf.require(++size);
            } while (begin[size - 1] & 0x80);
            if (size == packed_t::c_max_bytes && (begin[0] & 0x7F) >> first_bits != 0) {
                buf.overflow();
            }
            buf.advance(size);
            return packed_t::__const_ref(begin).value();
        }

    }

    std::size_t ObjectId::toBase32(char *out) const
    {
        std::uint8_t bytes[MAX_BYTES];
        std::memcpy(bytes, &m_fixture_uuid, sizeof(m_fixture_uuid));
        std::uint8_t *cursor = bytes + sizeof(m_fixture_uuid);
        const std::uint8_t *const end = bytes + MAX_BYTES;
        packed_address_t::write(cursor, m_address.getValue(), end);
        packed_class_t::write(cursor, static_cast<std::uint32_t>(m_storage_class), end);
        return base32_encode(bytes, static_cast<std::uint64_t>(cursor - bytes), out);
    }

    std::string ObjectId::toUUIDString() const
    {
        char text[TEXT_CAPACITY];
        const std::size_t length = toBase32(text);
        return std::string(text, length);
    }

    ObjectId ObjectId::tryFromBase32(const char *text)
    {
        if (!text || strnlen(text, MAX_TEXT + 1) > MAX_TEXT) {
            return {};
        }
        std::uint8_t bytes[DECODE_CAPACITY];
        const std::size_t decoded = base32_decode(text, bytes, DECODE_CAPACITY);
        if (decoded < MIN_DECODED) {
            return {};
        }
        const_bounded_buf_t buf(invalid_uuid, bytes, bytes + decoded);
        ObjectId id;
        id.m_fixture_uuid = buf.read<std::uint64_t>();
        id.m_address = UniqueAddress::fromValue(readPacked<std::uint64_t>(buf));
        const std::uint32_t storage_class = readPacked<std::uint32_t>(buf);
        // a class code beyond one byte names no object
        if (buf.size() > 1 || storage_class > 0xFF) {
            return {};
        }
        id.m_storage_class = static_cast<StorageClass>(storage_class);
        return id;
    }

    ObjectId ObjectId::fromBase32(const char *text)
    {
        const ObjectId id = tryFromBase32(text);
        if (!id) {
            THROWF(InputException) << "Invalid UUID: " << (text ? text : "");
        }
        return id;
    }

}
