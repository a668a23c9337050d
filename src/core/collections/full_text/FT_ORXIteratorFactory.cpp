/*
 * Instantiates the union factory here once, for every file including the header.
 */
#include "FT_ORXIteratorFactory.hpp"

namespace hvk
{

    // Dropping a line that the header still declares extern can break linking.
    template class FT_OR_ORXIteratorFactory<std::uint64_t>;
    template class FT_OR_ORXIteratorFactory<UniqueAddress>;
    template class FT_OR_ORXIteratorFactory<const std::uint64_t *, CP_Vector<std::uint64_t>>;
    template class FT_OR_ORXIteratorFactory<const UniqueAddress *, CP_Vector<UniqueAddress>>;

}
