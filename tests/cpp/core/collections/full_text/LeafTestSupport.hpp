// Leaves over object addresses for the index-leaf, bound and reader tests: addresses from plain
// numbers, the null-block b-index (object addresses in a b-index of their own) filled in a test
// memspace, and the keys an address iterator yields through its steps.
#pragma once

#include <cstdint>
#include <vector>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/FT_IndexIterator.hpp>
#include <core/memory/Address.hpp>

#include "QueryTestSupport.hpp"

namespace hvk::testing
{

    using AddressIterator = FT_Iterator<UniqueAddress>;
    using NullBlock = v_bindex<UniqueAddress, unsigned long long>;

    inline UniqueAddress ua(std::uint64_t value) { return UniqueAddress::fromValue(value); }

    inline NullBlock nullBlock(Memspace &memspace, const Keys &keys)
    {
        NullBlock block(memspace);
        for (const std::uint64_t key : keys) {
            block.insert(ua(key));
        }
        return block;
    }

    // Every key through operator++ (direction > 0) or operator-- until the end.
    inline Keys walkAddresses(AddressIterator &it, int direction)
    {
        Keys keys;
        while (!it.isEnd()) {
            keys.push_back(it.getKey().getValue());
            if (direction > 0) {
                ++it;
            } else {
                --it;
            }
        }
        return keys;
    }

}
