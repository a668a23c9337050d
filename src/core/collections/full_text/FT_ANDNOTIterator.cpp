/*
 * Emits the difference iterator's code for both key types declared extern.
 */
#include "FT_ANDNOTIterator.hpp"

namespace hvk
{

    template class FT_ANDNOTIterator<std::uint64_t>;
    template class FT_ANDNOTIterator<UniqueAddress>;

}
