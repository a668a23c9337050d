#include "Settings.hpp"

namespace hvk
{

    const OverflowHandler Settings::m_decode_error = []() {
        THROWF(IOException) << "Data decoding error: corrupt data detected";
    };

}
