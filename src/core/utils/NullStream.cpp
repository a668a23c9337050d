/*
 * Defines the shared discarding stream, its buffer first so that it outlives the stream.
 */
#include "NullStream.hpp"

namespace hvk::utils
{

    NullBuffer nullBuffer;
    std::ostream nullStream(&nullBuffer);

}
