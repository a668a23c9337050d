// The records that member values own: the string record of a STRING_REF or CALLABLE value (an
// o_base_string: packed length, then the UTF-8 bytes) and the o_binary blob of a BYTES or
// HVK_SERIALIZED value. Each record belongs to the one value that holds its address: it is
// made when the value is created and freed when the value is released, never shared. The
// allocator learns so (ownRecord), and gives the space of a record made since the last commit
// back at once.
// Reads verify the record against its allocation, so a value naming no live record raises
// BadAddressException instead of reading past it.
// Free functions; callers hold the API lock, and a fixture lock to create or free.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <core/collections/pools/o_base_string.hpp>
#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/serialization/binary.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk::object_model
{

    using StringRecord = v_object<o_base_string<false>>;
    using BytesRecord = v_object<o_binary>;

    // A new string record of all the text's bytes; its address.
    Address createStringRecord(Memspace &memspace, std::string_view text, AccessFlags access_mode = {});

    // A new blob of the bytes; its address.
    Address createBytesRecord(Memspace &memspace, const void *bytes, std::uint32_t size,
                              AccessFlags access_mode = {});

    // The record at the address, verified against its allocation. The views into it stay
    // valid while the handle lives.
    StringRecord openStringRecord(Memspace &memspace, Address address, AccessFlags access_mode = {});
    BytesRecord openBytesRecord(Memspace &memspace, Address address, AccessFlags access_mode = {});

    inline std::string_view textOf(const StringRecord &record)
    {
        return std::string_view(record->data(), record->size());
    }

    // The address of a record just made for one value (either kind, or an o_long_weak_ref).
    inline Address ownRecord(Memspace &memspace, Address address)
    {
        memspace.getAllocator().trackOwned(address);
        return address;
    }

    // Frees the record a value owns.
    inline void freeMemberRecord(Memspace &memspace, Address address) { memspace.getAllocator().freeOwned(address); }

}
