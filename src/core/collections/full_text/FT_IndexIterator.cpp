/*
 * Instantiates the index leaf for fixed combinations of set, key and index key, so each member is
 * compiled for them here.
 */
#include "FT_IndexIterator.hpp"

#include <core/collections/full_text/FT_PostingList.hpp>
#include <core/collections/full_text/TagAddress.hpp>
#include <core/collections/full_text/num_pack.hpp>

namespace hvk
{

    // The header declares no extern template for the posting-list leaves, so other units may
    // instantiate them implicitly too.
    template class FT_IndexIterator<FT_PostingList<UniqueAddress>, UniqueAddress, std::uint64_t>;
    template class FT_IndexIterator<FT_PostingList<UniqueAddress>, UniqueAddress, TagAddress>;
    template class FT_IndexIterator<FT_PostingList<UniqueAddress>, UniqueAddress, num_pack<std::uint64_t, 2>>;
    template class FT_IndexIterator<FT_PostingList<std::uint64_t>, std::uint64_t, std::uint64_t>;
    template class FT_IndexIterator<FT_PostingList<std::uint64_t>, std::uint64_t, num_pack<std::uint64_t, 2>>;
    // Pairs with an extern template in the header, as does the next; dropping either can leave its
    // users with unresolved symbols.
    template class FT_IndexIterator<v_bindex<UniqueAddress, unsigned long long>, UniqueAddress, std::uint64_t>;
    template class FT_IndexIterator<FT_MemoryIndex<UniqueAddress>, UniqueAddress, std::uint64_t>;

}
