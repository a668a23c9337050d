// hvk_ptr<T>: the stored address of a persistent structure T owned by the record that holds
// the field (0 while no T has been created). Eight bytes in the record, turned into a working
// handle on demand by giving it the memspace of the containing record; it owns nothing in
// memory and carries no size, realm or type tag.
// T: a structure with a creating constructor (Memspace &, args...), an opening constructor
// from an mptr whose further arguments all have defaults, and getAddress().
// A plain value of alignment 1, so it may lie at any byte of a record; not thread-safe: the
// caller serialises access to the containing record (create writes into it, so the caller
// must hold its bytes mapped for writing).
// Invariant: the address is set only by a creation that succeeded, and never changes from
// non-zero to another value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/vspace/mptr.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <typename T> class hvk_ptr
    {
    public:
        hvk_ptr() = default;
        explicit hvk_ptr(Address address) : m_address(address) {}

        // Creates a new T in the memspace from the arguments and keeps only its address; the
        // temporary handle goes. A failed creation propagates.
        template <typename... Args>
        hvk_ptr(Memspace &memspace, Args &&...args) : m_address(T(memspace, std::forward<Args>(args)...).getAddress())
        {
        }

        // Creates a new T as the constructor does, stores its address and returns its handle.
        // InternalException "recreating of the v_object is not supported" when an address is
        // stored already (nothing is created then).
        template <typename... Args> T create(Memspace &memspace, Args &&...args)
        {
            if (m_address != 0) {
                THROWF(InternalException) << "recreating of the v_object is not supported";
            }
            T result(memspace, std::forward<Args>(args)...);
            m_address = result.getAddress();
            return result;
        }

        // Opens the stored structure; the handle maps its record on first use, and every call
        // gives an independent handle. InternalException "Use of the uninitialized v_object"
        // when no address is stored.
        T operator()(Memspace &memspace) const
        {
            if (m_address == 0) {
                THROWF_COLD(InternalException, "Use of the uninitialized v_object");
            }
            return T(mptr(memspace, getAddress()));
        }

        Address getAddress() const { return Address(m_address); }

        friend bool operator==(const hvk_ptr &lhs, const hvk_ptr &rhs) { return lhs.m_address == rhs.m_address; }
        friend bool operator<(const hvk_ptr &lhs, const hvk_ptr &rhs) { return lhs.m_address < rhs.m_address; }

    private:
        std::uint64_t m_address = 0;
    };
#pragma pack(pop)

    // The layout is the same for every target type.
    static_assert(sizeof(hvk_ptr<void>) == 8 && alignof(hvk_ptr<void>) == 1);
    static_assert(std::is_trivially_copyable_v<hvk_ptr<void>>);

}

template <typename T> struct std::hash<hvk::hvk_ptr<T>>
{
    std::size_t operator()(const hvk::hvk_ptr<T> &ptr) const noexcept
    {
        return std::hash<std::uint64_t>()(ptr.getAddress());
    }
};
