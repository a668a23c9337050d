/*
 * Creates and opens the heap records behind string and bytes values. Creation returns a bare
 * address already registered as owned, while opening returns a handle whose record has been
 * checked.
 */
#include <object_model/value/MemberRecords.hpp>

#include <core/vspace/mptr.hpp>

namespace hvk::object_model
{

    Address createStringRecord(Memspace &memspace, std::string_view text, AccessFlags access_mode)
    {
        // The temporary handle lives until the full return expression ends, so ownRecord runs
        // while the new record is still open.
        return ownRecord(memspace, StringRecord(memspace, text, access_mode).getAddress());
    }

    Address createBytesRecord(Memspace &memspace, const void *bytes, std::uint32_t size, AccessFlags access_mode)
    {
        return ownRecord(memspace, BytesRecord(memspace, bytes, size, access_mode).getAddress());
    }

    namespace
    {
        // safeConstRef bounds the walk by the allocation's size.
        template <typename RecordT> RecordT openVerified(Memspace &memspace, Address address, AccessFlags access_mode)
        {
            // The same handle is checked and then returned, so a failed check raises before a
            // caller can read through it.
            RecordT record(mptr(memspace, address, access_mode));
            record.safeConstRef();
            return record;
        }
    }

    StringRecord openStringRecord(Memspace &memspace, Address address, AccessFlags access_mode)
    {
        return openVerified<StringRecord>(memspace, address, access_mode);
    }

    BytesRecord openBytesRecord(Memspace &memspace, Address address, AccessFlags access_mode)
    {
        return openVerified<BytesRecord>(memspace, address, access_mode);
    }

}
