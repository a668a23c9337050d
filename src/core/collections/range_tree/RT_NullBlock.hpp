// RT_NullBlock: the b-index of the objects a range tree holds without a key (UniqueAddress in
// address order), with the leaf that queries read it through. A handle like any v_bindex; the
// range tree owns the persistent block. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/FT_IndexIterator.hpp>
#include <core/memory/Address.hpp>

namespace hvk
{

    class RT_NullBlock : public v_bindex<UniqueAddress, unsigned long long>
    {
    public:
        using base_t = v_bindex<UniqueAddress, unsigned long long>;
        using leaf_t = FT_IndexIterator<base_t, UniqueAddress, std::uint64_t>;
        using base_t::base_t;

        // The whole block, greatest address first, over a copy of this handle.
        std::unique_ptr<leaf_t> makeIterator() const { return std::make_unique<leaf_t>(base_t(*this), -1); }
    };

}
