#include "safe_buf_t.hpp"

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    // A static of the library: it exists before any handle can be built and lives until exit.
    // The throw site is the lambda's call operator, so the exception records "operator()".
    const OverflowHandler safe_buf_t::m_bad_address = []() {
        // the one throw site of a failed safe read
        THROWF(BadAddressException) << "Invalid address access";
    };

}
