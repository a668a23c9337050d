// o_sorted_sequence<T, N, Comp>: the stored record of a fixed sorted sequence: exactly N items
// (N = 2, 3 or 4) in ascending order under Comp, end to end, with no header: N * sizeof(T)
// bytes. Nothing in it tells its length or type; the owner that stores its address records N.
// Items lie at any byte and are read and written by byte copy.
// Not thread-safe: guarded by whoever maps the record.
// Invariant: the items are in non-decreasing order (they are expected to be distinct).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

#include <core/collections/b_index/SortedArray.hpp>
#include <core/serialization/base.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <typename T, std::size_t N, typename Comp = std::less<T>>
    class o_sorted_sequence : public o_fixed<o_sorted_sequence<T, N, Comp>>
    {
        static_assert(N >= 2 && N <= 4, "a sequence holds 2, 3 or 4 items");
        static_assert(std::is_trivially_copyable_v<T>, "items are copied byte-wise");

        using items_type = std::array<T, N>;
        static_assert(sizeof(items_type) == N * sizeof(T));

    public:
        // Copies the N items at first and sorts them (equivalent items in no defined order);
        // last is not read. Requires: N items at first.
        o_sorted_sequence(const T *first, const T *)
        {
            std::array<std::uint8_t, N * sizeof(T)> bytes;
            std::memcpy(bytes.data(), static_cast<const void *>(first), bytes.size());
            auto items = std::bit_cast<items_type>(bytes);
            std::sort(items.begin(), items.end(), Comp());
            std::memcpy(m_items, items.data(), sizeof(m_items));
        }

        const T *begin() const { return reinterpret_cast<const T *>(m_items); }
        const T *end() const { return begin() + N; }

        // Requires: index < N.
        T item(std::size_t index) const { return SortedArray<T, Comp>::itemAt(begin() + index); }
        void setItem(std::size_t index, const T &item)
        {
            std::memcpy(m_items + index * sizeof(T), static_cast<const void *>(&item), sizeof(T));
        }

        // The index of the item equivalent to key, or N when none is: the lower bound by
        // halving (at most three probes), then one equivalence test.
        template <typename KeyT> std::size_t indexOf(const KeyT &key) const
        {
            const Comp comp{};
            std::size_t at = 0;
            std::size_t count = N;
            while (count > 0) {
                const std::size_t half = count / 2;
                if (comp(item(at + half), key)) {
                    at += half + 1;
                    count -= half + 1;
                } else {
                    count = half;
                }
            }
            return at < N && !comp(key, item(at)) ? at : N;
        }

    private:
        std::uint8_t m_items[N * sizeof(T)];
    };
#pragma pack(pop)

    static_assert(sizeof(o_sorted_sequence<std::uint64_t, 3>) == 24);

}
