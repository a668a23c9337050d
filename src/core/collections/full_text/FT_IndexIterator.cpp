#include "FT_IndexIterator.hpp"

namespace hvk
{

    template class FT_IndexIterator<v_bindex<UniqueAddress, unsigned long long>, UniqueAddress, std::uint64_t>;
    template class FT_IndexIterator<FT_MemoryIndex<UniqueAddress>, UniqueAddress, std::uint64_t>;

}
