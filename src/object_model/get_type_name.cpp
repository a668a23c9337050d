/*
 * Wraps the C++ ABI demangler and copies its result into a std::string.
 */
#include <object_model/get_type_name.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace hvk::object_model
{

    std::string demangleTypeName(const char *mangled)
    {
        int status = 0;
        // The demangler allocates with malloc, so std::free must release the buffer.
        const std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
        if (status != 0 || !demangled) {
            return mangled;
        }
        return demangled.get();
    }

}
