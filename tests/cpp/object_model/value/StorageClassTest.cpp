/*
 * Streams storage class codes and compares the printed names; a code without an enumerator prints
 * ERROR! and does not fail.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <object_model/value/StorageClass.hpp>

namespace hvk::object_model
{

    TEST(StorageClassTest, PrintsTheEnumeratorNameOrErrorForACodeWithoutOne)
    {
        // The codes sit at the edges of the gaps, such as 18 and 19, or 245 and 246, where a name
        // table shifted by one would show.
        const std::pair<int, std::string> cases[] = {
            {0, "UNDEFINED"},      {13, "OBJECT_REF"}, {18, "STR64"},   {19, "ERROR!"},
            {20, "ERROR!"},        {21, "HVK_CLASS"},  {32, "ERROR!"},  {33, "HVK_WEAK_SET"},
            {34, "ERROR!"},        {245, "ERROR!"},    {246, "EMBEDDED_OBJECT_REF"},
            {254, "OBJECT_LONG_WEAK_REF"}, {255, "INVALID"},
        };
        for (const auto &[code, name] : cases) {
            std::ostringstream out;
            out << StorageClass(code);
            EXPECT_EQ(out.str(), name) << code;
        }
    }

}
