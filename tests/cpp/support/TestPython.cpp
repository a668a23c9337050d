/*
 * Returns the HALVEK_TEST_PYTHON macro, which must be defined when this source compiles.
 */
#include "support/TestPython.hpp"

namespace hvk::test
{

    const char *testPython() noexcept { return HALVEK_TEST_PYTHON; }

}
