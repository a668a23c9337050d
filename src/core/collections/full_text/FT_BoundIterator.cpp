/*
 * Emits the one explicit instantiation behind each extern template declaration in the header, for
 * unsigned and signed keys.
 */
#include "FT_BoundIterator.hpp"

namespace hvk
{

    template class FT_IndexIterator<FT_BlockIndex<std::uint64_t>, UniqueAddress, std::uint64_t>;
    template class FT_IndexIterator<FT_BlockIndex<std::int64_t>, UniqueAddress, std::uint64_t>;
    template class FT_BoundIterator<std::uint64_t>;
    template class FT_BoundIterator<std::int64_t>;

}
