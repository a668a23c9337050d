// PermissionException: the bindings' refusal of an access that a data filter does not allow.
// A standard runtime error, outside the system's exception tree, so that it reaches Python as
// PermissionError with its text.
#pragma once

#include <stdexcept>

namespace hvk::python
{

    class PermissionException : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

}
