#include "string_utils.hpp"

namespace hvk
{

    std::string toString(int value) { return std::to_string(value); }

}
