// FT_IndexKeyTraits<K>: how an inverted index compares, hashes and reads the passive marker of
// its keys: tags (TagAddress), two-part tag keys (num_pack<u64, 2>, whose second part is a tag)
// and plain u64 values. Keys order by their own operator<, so a tag with the passive marker and
// the same tag without it are one key; the hash takes the normalised words, so they hash alike.
// Stateless; thread-safe.
#pragma once

#include <cstdint>

#include <core/collections/full_text/TagAddress.hpp>
#include <core/collections/full_text/num_pack.hpp>

namespace hvk
{

    template <typename K> struct FT_IndexKeyTraits;

    template <typename K> struct FT_IndexKeyOrder
    {
        static bool less(const K &a, const K &b) { return a < b; }
        static bool equal(const K &a, const K &b) { return !(a < b) && !(b < a); }
    };

    template <> struct FT_IndexKeyTraits<TagAddress> : FT_IndexKeyOrder<TagAddress>
    {
        static std::uint64_t words(TagAddress key) { return key.normalised(); }
        static bool isPassive(TagAddress key) { return key.isPassive(); }
    };

    template <> struct FT_IndexKeyTraits<num_pack<std::uint64_t, 2>> : FT_IndexKeyOrder<num_pack<std::uint64_t, 2>>
    {
        static std::uint64_t words(const num_pack<std::uint64_t, 2> &key)
        {
            return key.m_values[0] ^ TagAddress(key.m_values[1]).normalised();
        }
        static bool isPassive(const num_pack<std::uint64_t, 2> &key) { return TagAddress(key.m_values[1]).isPassive(); }
    };

    template <> struct FT_IndexKeyTraits<std::uint64_t> : FT_IndexKeyOrder<std::uint64_t>
    {
        static std::uint64_t words(std::uint64_t key) { return key; }
        static bool isPassive(std::uint64_t) { return false; }
    };

}
