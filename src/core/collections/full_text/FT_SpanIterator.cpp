/*
 * Holds the span iterator's only explicit instantiations, matching the header's extern template
 * declarations.
 */
#include "FT_SpanIterator.hpp"

namespace hvk
{

    template class FT_SpanIterator<std::uint64_t>;
    template class FT_SpanIterator<UniqueAddress>;

}
