// The head (o_object_base) of a stored memo record, mapped for reading over the record's whole
// allocation. A record across a page boundary is written through one range over all its bytes,
// which hands its newest bytes to the pages only when it is flushed (at the latest on commit):
// a mapping of the head alone would read the older bytes of the first page.
// Free functions; callers hold the API lock.
#pragma once

#include <cstdint>
#include <optional>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/object/o_object_base.hpp>

namespace hvk::object_model
{

    template <std::uint8_t REALM> using MemoRecordHead = v_object<o_object_base, 0, REALM>;

    // The head of the record at the address, mapped over the size bytes of its allocation.
    // Requires: a live allocation of that size, at least a head's.
    template <std::uint8_t REALM>
    MemoRecordHead<REALM> mapMemoRecordHead(Memspace &memspace, Address address, std::uint64_t size,
                                            AccessFlags access = {})
    {
        MemoRecordHead<REALM> head(mptr(memspace, address, access));
        head.assureInitialized(static_cast<std::uint32_t>(size));
        return head;
    }

    // The head of the live record of the realm at the address, its allocation's size in size;
    // none when the address is no live allocation of the realm. BadAddressException "Invalid
    // address access" for an allocation too small for a head.
    template <std::uint8_t REALM>
    std::optional<MemoRecordHead<REALM>> tryOpenMemoRecordHead(Memspace &memspace, Address address,
                                                               std::uint64_t &size, AccessFlags access = {})
    {
        if (!isLiveAllocation(memspace, address, REALM, size)) {
            return std::nullopt;
        }
        if (size < sizeof(o_object_base)) {
            THROWF(BadAddressException) << "Invalid address access";
        }
        return mapMemoRecordHead<REALM>(memspace, address, size, access);
    }

    // The same; BadAddressException "Invalid address access" for no live allocation either.
    template <std::uint8_t REALM>
    MemoRecordHead<REALM> openMemoRecordHead(Memspace &memspace, Address address, AccessFlags access = {})
    {
        std::uint64_t size = 0;
        std::optional<MemoRecordHead<REALM>> head = tryOpenMemoRecordHead<REALM>(memspace, address, size, access);
        if (!head) {
            THROWF(BadAddressException) << "Invalid address access";
        }
        return std::move(*head);
    }

}
