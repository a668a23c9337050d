// Settings: process-wide values read on hot paths. Built when the module loads and only
// read afterwards.
#pragma once

#include <core/serialization/bounded_buf.hpp>

namespace hvk
{

    struct Settings
    {
        // Overflow handler of every bounded buffer over stored bytes: throws IOException
        // "Data decoding error: corrupt data detected".
        static const OverflowHandler m_decode_error;
    };

}
