// empty_index<AddrT>: form 0 of a morphing index, the index of no item. It owns no storage
// and reads none: its address is the null address and reopening it needs only the memspace.
// Every lookup fails, nothing can be inserted or erased (the morphing rules build another form
// instead), and its joinable iterator (bindex::iterator::empty_joinable_const) starts at its
// end. It depends on the address type alone, so indexes of one address type share it.
// Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/Memspace.hpp>

namespace hvk
{

    template <typename AddrT> class empty_index
    {
    public:
        explicit empty_index(Memspace &) {}

        static constexpr std::size_t size() { return 0; }
        static constexpr bool empty() { return true; }
        static constexpr std::uint64_t getStorageSize() { return 0; }
        static AddrT getAddress() { return AddrT(); }

        template <typename T> static bool findExisting(const T &) { return false; }
        template <typename T> static bool findOne(T &) { return false; }
        template <typename T> static bool updateExisting(const T &, T *) { return false; }
        template <typename T> static std::size_t copyAll(T *) { return 0; }

        template <typename T> void insert(const T &)
        {
            THROWF(InternalException) << "Cannot insert to immutable collection";
        }

        template <typename T> void erase(const T &)
        {
            THROWF(InternalException) << "Erase operation not permitted on empty_index";
        }

        // Nothing is stored: nothing to free or to forget.
        static void destroy() {}
        static void commit() {}
    };

}
