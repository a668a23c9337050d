/*
 * Checks that Settings::reset() lowers both flags and leaves a decode handler that throws an
 * IOException.
 */
#include <gtest/gtest.h>

#include <core/memory/Settings.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    TEST(SettingsTest, ResetClearsFlagsAndKeepsTheDecodeHandler)
    {
        // Raised first, so that a reset doing nothing would fail.
        Settings::m_data_masking_enabled = true;
        Settings::m_data_filter_enabled = true;
        Settings::reset();
        EXPECT_FALSE(Settings::m_data_masking_enabled);
        EXPECT_FALSE(Settings::m_data_filter_enabled);
        testing::expectError<IOException>([] { Settings::m_decode_error(); },
                                          "Data decoding error: corrupt data detected");
    }

}
