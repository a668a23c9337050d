// FT_KeyTraits<KeyT, KeyStorageT>: how query iterators order, copy and hand out their keys.
// Scalar keys (UniqueAddress, u64) are held as they are passed and order by their unsigned
// 64-bit value. A composite key is held in a CP_Vector (its length is the key's width) and
// passed as a pointer to its first element; a bare pointer takes the width of the held key it
// is compared with or copied into. Composite keys order element by element from the last
// element towards the first; when one key runs out first it is the lesser.
// Stateless; every function works on the caller's values only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <core/memory/Address.hpp>

namespace hvk
{

    // One composite key, its elements in order.
    template <typename T> using CP_Vector = std::vector<T>;

    constexpr std::uint64_t keyValue(std::uint64_t key) { return key; }
    constexpr std::uint64_t keyValue(UniqueAddress key) { return key.getValue(); }

    template <typename KeyT, typename KeyStorageT> struct FT_KeyTraits;

    template <typename K> struct FT_KeyTraits<K, K>
    {
        static K get(const K &stored) { return stored; }
        static void set(K &stored, K key) { stored = key; }
        static bool less(K a, K b) { return keyValue(a) < keyValue(b); }
        static bool equal(K a, K b) { return keyValue(a) == keyValue(b); }
        // Two passed keys; the shape (width) is that of a held key.
        static bool less(K a, K b, const K &) { return less(a, b); }
        // The bytes of one key at out.
        static void writeKey(void *out, K key) { std::memcpy(out, &key, sizeof(K)); }
        static void writeStored(void *out, const K &stored) { writeKey(out, stored); }
    };

    template <typename T> struct FT_KeyTraits<const T *, CP_Vector<T>>
    {
        using Stored = CP_Vector<T>;

        static const T *get(const Stored &stored) { return stored.data(); }
        // Copies as many elements as stored already holds.
        static void set(Stored &stored, const T *key) { std::copy_n(key, stored.size(), stored.begin()); }

        static bool less(const Stored &a, const Stored &b) { return compare(a.data(), a.size(), b.data(), b.size()) < 0; }
        static bool equal(const Stored &a, const Stored &b) { return compare(a.data(), a.size(), b.data(), b.size()) == 0; }
        static bool less(const Stored &a, const T *b) { return compare(a.data(), a.size(), b, a.size()) < 0; }
        static bool less(const T *a, const Stored &b) { return compare(a, b.size(), b.data(), b.size()) < 0; }
        static bool equal(const Stored &a, const T *b) { return compare(a.data(), a.size(), b, a.size()) == 0; }
        static bool less(const T *a, const T *b, const Stored &shape)
        {
            return compare(a, shape.size(), b, shape.size()) < 0;
        }

        // The pointer itself; a union hands out the whole vector instead.
        static void writeKey(void *out, const T *key) { std::memcpy(out, &key, sizeof(key)); }
        // Requires: out points to a Stored.
        static void writeStored(void *out, const Stored &stored) { *static_cast<Stored *>(out) = stored; }

        static int compare(const T *a, std::size_t na, const T *b, std::size_t nb)
        {
            for (std::size_t i = 1; i <= na && i <= nb; ++i) {
                const std::uint64_t x = keyValue(a[na - i]);
                const std::uint64_t y = keyValue(b[nb - i]);
                if (x != y) {
                    return x < y ? -1 : 1;
                }
            }
            return na == nb ? 0 : (na < nb ? -1 : 1);
        }
    };

}
