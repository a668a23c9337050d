/*
 * Compiles the AND join once for each key type and mode that the header declares extern; removing
 * a line here while its extern declaration stays leaves users with unresolved symbols at link
 * time.
 */
#include "FT_ANDIterator.hpp"

namespace hvk
{

    template class FT_JoinANDIterator<std::uint64_t, false>;
    template class FT_JoinANDIterator<std::uint64_t, true>;
    template class FT_JoinANDIterator<UniqueAddress, false>;
    template class FT_JoinANDIterator<UniqueAddress, true>;
    // With pointer keys, the join key and the key saved by detach are held as a CP_Vector, not as
    // the bare pointer.
    template class FT_JoinANDIterator<const std::uint64_t *, false, CP_Vector<std::uint64_t>>;
    template class FT_JoinANDIterator<const std::uint64_t *, true, CP_Vector<std::uint64_t>>;
    template class FT_JoinANDIterator<const UniqueAddress *, false, CP_Vector<UniqueAddress>>;
    template class FT_JoinANDIterator<const UniqueAddress *, true, CP_Vector<UniqueAddress>>;

}
