/*
 * Generates the member code of the inverted index for five key and item pairings, then of the
 * batch operation over each of those indexes.
 */
#include "FT_BaseIndex.hpp"

#include <core/collections/full_text/TagAddress.hpp>
#include <core/collections/full_text/num_pack.hpp>

namespace hvk
{

    // Matches the header's extern declarations: a pairing declared there but not instantiated here
    // can fail to link.
    template class FT_BaseIndex<TagAddress, UniqueAddress>;
    template class FT_BaseIndex<num_pack<std::uint64_t, 2>, UniqueAddress>;
    template class FT_BaseIndex<std::uint64_t, UniqueAddress>;
    template class FT_BaseIndex<std::uint64_t, std::uint64_t>;
    template class FT_BaseIndex<num_pack<std::uint64_t, 2>, std::uint64_t>;
    // No extern declaration covers these, so other units may instantiate them too.
    template class FT_BatchOperation<FT_BaseIndex<TagAddress, UniqueAddress>>;
    template class FT_BatchOperation<FT_BaseIndex<num_pack<std::uint64_t, 2>, UniqueAddress>>;
    template class FT_BatchOperation<FT_BaseIndex<std::uint64_t, UniqueAddress>>;
    template class FT_BatchOperation<FT_BaseIndex<std::uint64_t, std::uint64_t>>;
    template class FT_BatchOperation<FT_BaseIndex<num_pack<std::uint64_t, 2>, std::uint64_t>>;

}
