// object_model::ObjectId: the name of one stored object across the prefixes of a workspace: the
// UUID of its prefix, its unique address there and its storage class (OBJECT_REF for memo
// objects and expired references, HVK_CLASS for classes). Its text form, shown to users as the
// object's UUID, is the base32 text (no padding) of the bytes: the UUID (u64 little-endian), the
// unique address as a packed u64, the storage class as a packed integer; at most 32 characters.
// An id is null when any of its three fields is 0; ids order by (UUID, address, class).
// A plain value; thread-safe to read.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include <core/memory/Address.hpp>
#include <object_model/value/StorageClass.hpp>

namespace hvk::object_model
{

    struct ObjectId
    {
        // Room for the longest text and its NUL.
        static constexpr std::size_t TEXT_CAPACITY = 33;

        std::uint64_t m_fixture_uuid = 0;
        UniqueAddress m_address;
        StorageClass m_storage_class = StorageClass::UNDEFINED;

        // Writes the text, NUL-terminated, and returns its length.
        // Requires: out has room for TEXT_CAPACITY characters.
        std::size_t toBase32(char *out) const;
        std::string toUUIDString() const;

        // The id the NUL-terminated text names, or a null id when the text is none: 37 characters
        // or more, fewer than 10 decoded bytes (decoding stops at the first character outside the
        // alphabet), or more than one byte left after the storage class. A packed integer that
        // runs past the decoded bytes (or is longer than its type allows) raises InputException
        // "Invalid UUID". The fields themselves are not checked.
        static ObjectId tryFromBase32(const char *text);
        // tryFromBase32; InputException "Invalid UUID: " + text for a null result.
        static ObjectId fromBase32(const char *text);

        bool operator!() const
        {
            return m_fixture_uuid == 0 || m_address.getValue() == 0 || m_storage_class == StorageClass::UNDEFINED;
        }

        bool operator==(const ObjectId &) const = default;
        std::strong_ordering operator<=>(const ObjectId &) const = default;
    };

}
