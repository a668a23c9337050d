// IttyIndex<T, AddrT, Cmp>: form 1 of a morphing index, the index of exactly one item, held by
// value in memory. It owns no storage: its address value is the item's own bytes, so the
// owner's stored pair (address value, form 1) carries the item and reopening rebuilds it from
// those bytes. Lookups test the item for equivalence under Cmp; updateExisting replaces it
// (changing the address value, which the owner stores again); inserts and erases are refused,
// the morphing rules build another form instead. Its joinable iterator reads the held item in
// place, so it is valid while this object lives.
// Not thread-safe: one thread at a time, under the owner's locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

#include <core/collections/vector/joinable_const_iterator.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/Memspace.hpp>

namespace hvk
{

    template <typename T, typename AddrT, typename Cmp = std::less<T>> class IttyIndex
    {
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_copyable_v<AddrT>);
        static_assert(sizeof(AddrT) == sizeof(T), "an address value carries exactly one item");

    public:
        using const_iterator = joinable_const_iterator<T, Cmp>;

        IttyIndex(Memspace &, const T &item) : m_item(item) {}

        // The one item at begin. Requires: [begin, end) holds exactly one item.
        IttyIndex(Memspace &, const T *begin, const T *) : m_item(*begin) {}

        // The item whose bytes the address value carries.
        explicit IttyIndex(const std::pair<Memspace *, AddrT> &ptr)
        {
            std::memcpy(static_cast<void *>(&m_item), &ptr.second, sizeof(T));
        }

        static constexpr std::size_t size() { return 1; }
        static constexpr bool empty() { return false; }
        static constexpr std::uint64_t getStorageSize() { return 0; }

        AddrT getAddress() const
        {
            AddrT address;
            std::memcpy(static_cast<void *>(&address), &m_item, sizeof(T));
            return address;
        }

        bool findExisting(const T &key) const { return equivalent(key); }

        // Copies the held item into item when it is equivalent.
        bool findOne(T &item) const
        {
            if (!equivalent(item)) {
                return false;
            }
            item = m_item;
            return true;
        }

        // Replaces the held item by the equivalent item, after copying it to *old when given.
        bool updateExisting(const T &item, T *old)
        {
            if (!equivalent(item)) {
                return false;
            }
            if (old) {
                *old = m_item;
            }
            m_item = item;
            return true;
        }

        std::size_t copyAll(T *out) const
        {
            *out = m_item;
            return 1;
        }

        // On the item in either direction, without a limit.
        const_iterator beginJoin(std::int32_t direction) const { return const_iterator(&m_item, &m_item + 1, direction); }

        void insert(const T &)
        {
            THROWF(InternalException) << "Cannot insert to immutable collection";
        }

        void erase(const T &)
        {
            THROWF(InternalException) << "Erase operation not permitted on itty_index";
        }

        // Nothing is stored: nothing to free or to forget.
        static void destroy() {}
        static void commit() {}

    private:
        bool equivalent(const T &key) const
        {
            const Cmp less{};
            return !less(key, m_item) && !less(m_item, key);
        }

        T m_item;
    };

}
