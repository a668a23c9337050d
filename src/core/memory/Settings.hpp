// Settings: process-wide values read on hot paths: the handler raised when stored bytes fail
// to decode, and whether any data masking or data filtering is configured.
// The flags are written by the workspace and read by the bindings, both under the API mutex.
#pragma once

#include <core/serialization/bounded_buf.hpp>

namespace hvk
{

    struct Settings
    {
        // Overflow handler of every bounded buffer over stored bytes: throws IOException
        // "Data decoding error: corrupt data detected".
        static const OverflowHandler m_decode_error;
        static bool m_data_masking_enabled;
        static bool m_data_filter_enabled;

        // Clears both flags; the decode handler stays.
        static void reset();
    };

}
