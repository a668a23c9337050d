// AccessOptions: the flags every mapping request carries from the persistent handles down to
// the page locks, the page cache, the cache recycler and the storage read.
// AccessType: whether a storage, prefix or memspace is open read-only or read-write.
// Plain values; the table of text forms is built once, safely under concurrent first use.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include <core/utils/FlagSet.hpp>

namespace hvk
{

    enum class AccessOptions : std::uint16_t
    {
        // Fill the lock from the storage when it is built.
        read = 0x1,
        // The mapping is for modification at the current state.
        write = 0x2,
        // The range is new: nothing is read, diffs are taken against zeros.
        create = 0x4,
        // Keep the lock in the recycler's small second list.
        no_cache = 0x8,
        // The lock belongs to an open atomic section: it is not queued for writing.
        no_flush = 0x10,
        // The lock keeps no copy-on-write copy of its bytes.
        unique = 0x20,
        // A dirty lock is not queued in the dirty cache.
        no_cow = 0x40,
    };

    using AccessFlags = FlagSet<AccessOptions>;

    // Writes the text form of the lowest set bit ("read", "write", ...); nothing for 0.
    // InternalException "Invalid value for hvk::AccessOptions: N" for a bit above no_cow.
    std::ostream &operator<<(std::ostream &os, AccessOptions option);
    // Reads one line and matches it, ignoring case, against the text forms;
    // InputException "Unrecognized flag: " + the line when none matches.
    std::istream &operator>>(std::istream &is, AccessOptions &option);

    enum class AccessType : std::uint8_t
    {
        READ_ONLY = 1,
        READ_WRITE = 2,
    };

    // 'r' changes nothing, 'w' makes the result read-write, starting from read-only;
    // InternalException "Invalid access type: " + the text for any other character.
    AccessType parseAccessType(const std::string &text);

}
