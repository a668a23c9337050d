/*
 * Defines the shared statics: a handler that throws on each call, and two flags that reset() turns
 * off again.
 */
#include "Settings.hpp"

namespace hvk
{

    const OverflowHandler Settings::m_decode_error = []() {
        THROWF(IOException) << "Data decoding error: corrupt data detected";
    };
    bool Settings::m_data_masking_enabled = false;
    bool Settings::m_data_filter_enabled = false;

    void Settings::reset()
    {
        m_data_masking_enabled = false;
        m_data_filter_enabled = false;
    }

}
