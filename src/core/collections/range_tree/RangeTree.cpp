/*
 * Instantiates RangeTree here for both key types, which the header declares extern.
 */
#include "RangeTree.hpp"

namespace hvk
{

    template class RangeTree<std::int64_t>;
    template class RangeTree<std::uint64_t>;

}
