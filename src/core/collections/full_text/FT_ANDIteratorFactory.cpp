/*
 * Emits the AND factory's code once for each key form that the header declares extern, so
 * including units can link to it.
 */
#include "FT_ANDIteratorFactory.hpp"

namespace hvk
{

    template class FT_ANDIteratorFactory<std::uint64_t, false>;
    template class FT_ANDIteratorFactory<std::uint64_t, true>;
    template class FT_ANDIteratorFactory<UniqueAddress, false>;
    template class FT_ANDIteratorFactory<UniqueAddress, true>;
    // Pointer keys must name their storage, since KeyStorageT would otherwise default to the
    // pointer type.
    template class FT_ANDIteratorFactory<const std::uint64_t *, false, CP_Vector<std::uint64_t>>;
    template class FT_ANDIteratorFactory<const std::uint64_t *, true, CP_Vector<std::uint64_t>>;
    template class FT_ANDIteratorFactory<const UniqueAddress *, false, CP_Vector<UniqueAddress>>;
    template class FT_ANDIteratorFactory<const UniqueAddress *, true, CP_Vector<UniqueAddress>>;

}
