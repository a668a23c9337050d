/*
 * Emits the definitions the header declares extern, for both key types.
 */
#include "FT_FixedKeyIterator.hpp"

namespace hvk
{

    template class FT_FixedKeyIterator<std::uint64_t>;
    template class FT_FixedKeyIterator<UniqueAddress>;

}
