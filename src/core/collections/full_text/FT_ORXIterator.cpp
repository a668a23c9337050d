/*
 * Instantiates the union here for the four key types that its header declares extern template.
 */
#include "FT_ORXIterator.hpp"

namespace hvk
{

    template class FT_JoinORXIterator<std::uint64_t>;
    template class FT_JoinORXIterator<UniqueAddress>;
    template class FT_JoinORXIterator<const std::uint64_t *, CP_Vector<std::uint64_t>>;
    template class FT_JoinORXIterator<const UniqueAddress *, CP_Vector<UniqueAddress>>;

}
