// mptr: how an existing record is named, a memspace, an address inside it and the access
// options to open it with; the argument of every opening constructor. A plain value; the
// memspace is not owned and must outlive every handle opened from it.
#pragma once

#include <cstdint>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>

namespace hvk
{

    struct mptr
    {
        Memspace *m_memspace = nullptr;
        Address m_address = 0;
        AccessFlags m_access_mode = {};

        mptr() = default;
        mptr(Memspace &memspace, Address address, AccessFlags access_mode = {})
            : m_memspace(&memspace), m_address(address), m_access_mode(access_mode)
        {
        }

        Memspace &getMemspace() const { return *m_memspace; }
        std::uint64_t getPageSize() const { return m_memspace->getPageSize(); }
    };

}
