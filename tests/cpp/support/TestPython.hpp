// testPython: the path of the Python the build was configured with (the project's virtual
// environment), which the tests embed and start as a child. Kept out of the compile lines of
// the other tests so that they do not depend on where the tree lies.
#pragma once

namespace hvk::test
{

    const char *testPython() noexcept;

}
